// The Stream Motion driver's UDP socket: the controller's address, the choice
// of a free local port, and the connected non-blocking socket the streaming
// thread then owns.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/fd.hpp"
#include "core/os_error.hpp"

namespace korvane::stmo {

inline constexpr std::uint16_t kControllerPort = 60015;
inline constexpr std::uint16_t kFirstLocalPort = 57000;
inline constexpr std::uint16_t kLastLocalPort = 59999;
inline constexpr std::uint16_t kFallbackLocalPort = 60000;

// An IPv4 or IPv6 address without a port.
struct IpAddress {
  int family = AF_INET;  // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> bytes{};

  // Dotted decimal or IPv6 text; nullopt for anything else.
  static std::optional<IpAddress> parse(std::string_view text);
  // From the 4 or 16 bytes of a packed address; nullopt for another length.
  static std::optional<IpAddress> from_packed(std::string_view packed);
  // Dotted decimal, or the compressed IPv6 form.
  std::string text() const;
};

// Which address families this machine can open sockets of.
struct LocalFamilies {
  bool ipv4 = true;
  bool ipv6 = true;
  static LocalFamilies probe();
};

// The first port of 57000..59999 on which a TCP listener and a UDP socket can
// be bound on the wildcard address of every family the machine has (IPv6
// first, then IPv4); 60000 when none can.
std::uint16_t choose_local_port(const LocalFamilies& families = LocalFamilies::probe());

// A UDP socket of the remote's family bound to that family's wildcard address
// on `local_port`, connected to `remote`:`remote_port`, non-blocking and
// close-on-exec.
std::expected<OwnedFd, OsError> open_connected_udp(const IpAddress& remote, std::uint16_t local_port,
                                                   std::uint16_t remote_port = kControllerPort);

}  // namespace korvane::stmo
