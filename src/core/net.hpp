// A controller's IP address, as every driver names it: parsed from its text
// or from the 4 or 16 bytes of its packed form, printed in the standard
// forms, and turned into the socket address to connect to. Host names are
// never resolved.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/fd.hpp"
#include "core/os_error.hpp"

namespace korvane {

// What the drivers say of a text that is no IP address.
inline constexpr std::string_view kInvalidIpSyntax = "invalid IP address syntax";

// An IPv4 or IPv6 address without a port.
class IpAddress {
 public:
  static IpAddress v4(std::array<std::uint8_t, 4> bytes) noexcept;
  static IpAddress v6(std::array<std::uint8_t, 16> bytes) noexcept;
  // The wildcard address of a family (0.0.0.0 or ::).
  static IpAddress unspecified(bool v6) noexcept;
  // 4 or 16 bytes; nullopt for any other length.
  static std::optional<IpAddress> from_packed(std::span<const std::uint8_t> bytes) noexcept;
  // Dotted decimal first, then the IPv6 text forms, the whole text and
  // nothing else (an embedded NUL is no end of the text).
  static std::optional<IpAddress> parse(std::string_view text);
  // The address of a socket address; nullopt for another family.
  static std::optional<IpAddress> from_sockaddr(const sockaddr_storage& sa) noexcept;

  bool is_v6() const noexcept { return v6_; }
  int family() const noexcept { return v6_ ? AF_INET6 : AF_INET; }
  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as the IPv4 address it
  // maps; any other address as it is.
  IpAddress unmapped() const noexcept;
  // Dotted decimal, or the compressed IPv6 form.
  std::string text() const;
  // The socket address of this address and `port`, and its length.
  socklen_t sockaddr_for(std::uint16_t port, sockaddr_storage& out) const noexcept;

  friend bool operator==(const IpAddress&, const IpAddress&) = default;
  std::size_t hash() const noexcept;

 private:
  std::array<std::uint8_t, 16> bytes_{};  // IPv4 in the first four
  bool v6_ = false;
};

struct IpAddressHash {
  std::size_t operator()(const IpAddress& a) const noexcept { return a.hash(); }
};

// A non-blocking, close-on-exec TCP socket whose connection to
// `address`:`port` has been started; the connection completes later (the
// socket turns writable). An interrupted connect goes on in the background as
// one in progress does, so both count as started.
std::expected<OwnedFd, OsError> start_tcp_connect(const IpAddress& address, std::uint16_t port);

}  // namespace korvane
