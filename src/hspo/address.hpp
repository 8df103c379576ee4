// Addresses of the position output: the controller addresses receivers route
// by, and the socket address the broker listens on, with their standard text
// forms. Host names are never resolved.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane::hspo {

// An IPv4 or IPv6 address. An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is
// held as the IPv4 address it maps: a broker listening on an IPv6 wildcard
// sees its IPv4 senders in that form, and a receiver named by the IPv4
// address must still get their packets.
class IpAddr {
 public:
  static IpAddr v4(std::array<std::uint8_t, 4> octets) noexcept;
  static IpAddr v6(std::array<std::uint8_t, 16> octets) noexcept;
  // 4 or 16 bytes; nullopt for any other length.
  static std::optional<IpAddr> from_packed(std::span<const std::uint8_t> bytes) noexcept;
  // Dotted-decimal IPv4 or textual IPv6, the whole text and nothing else.
  static std::optional<IpAddr> parse(std::string_view text);
  // The address of a received datagram; nullopt for another family.
  static std::optional<IpAddr> from_sockaddr(const sockaddr_storage& sa) noexcept;

  bool is_v6() const noexcept { return v6_; }
  // "192.0.2.10", "2001:db8::1".
  std::string text() const;

  friend bool operator==(const IpAddr&, const IpAddr&) = default;
  std::size_t hash() const noexcept;

 private:
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 in the first four
  bool v6_ = false;
};

struct IpAddrHash {
  std::size_t operator()(const IpAddr& a) const noexcept { return a.hash(); }
};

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
