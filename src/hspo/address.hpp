// The socket address the position output's broker listens on, with its
// standard text form. Host names are never resolved.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvane::hspo {

// The address the broker binds.
class ListenAddr {
 public:
  // "a.b.c.d:port" or "[ipv6]:port" / "[ipv6%scope]:port", the whole text;
  // port 0 to 65535 in decimal.
  static std::optional<ListenAddr> parse(std::string_view text);
  // From a bound socket's own address (for tests that bind port 0).
  static std::optional<ListenAddr> from_sockaddr(const sockaddr_storage& sa) noexcept;

  int family() const noexcept { return storage_.ss_family; }
  const sockaddr* sockaddr_ptr() const noexcept { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t length() const noexcept;
  std::uint16_t port() const noexcept;
  // "0.0.0.0:5000", "[::1]:5000", "[fe80::1%2]:5000".
  std::string text() const;

 private:
  sockaddr_storage storage_{};
};

}  // namespace korvane::hspo
