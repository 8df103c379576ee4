// The Stream Motion driver's UDP socket: the choice of a free local port, and
// the connected non-blocking socket the streaming thread then owns.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <expected>
#include <optional>

#include "core/fd.hpp"
#include "core/net.hpp"
#include "core/os_error.hpp"

namespace korvane::stmo {

inline constexpr std::uint16_t kControllerPort = 60015;
inline constexpr std::uint16_t kFirstLocalPort = 57000;
inline constexpr std::uint16_t kLastLocalPort = 59999;
inline constexpr std::uint16_t kFallbackLocalPort = 60000;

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
