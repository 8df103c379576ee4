#include "stmo/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvane::stmo {

namespace {

// The wildcard socket address of `family` on `port`.
struct Wildcard {
  sockaddr_storage storage{};
  socklen_t len = 0;

  Wildcard(int family, std::uint16_t port)
      : len(IpAddress::unspecified(family == AF_INET6).sockaddr_for(port, storage)) {}
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Binds a test socket on the wildcard of `family`, `port` (a TCP one also
// listens) and asks for its address; closes it again.
bool test_bind(int family, int type, std::uint16_t port) {
  OwnedFd fd(::socket(family, type | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  if (type == SOCK_STREAM) {
    // As a listener is normally opened, so that a recently closed connection
    // on the port does not count as a conflict.
    const int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  const Wildcard addr(family, port);
  if (::bind(fd.get(), addr.get(), addr.len) != 0) return false;
  if (type == SOCK_STREAM && ::listen(fd.get(), 128) != 0) return false;
  sockaddr_storage local{};
  socklen_t len = sizeof local;
  return ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &len) == 0;
}

bool family_available(int family) {
  OwnedFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() >= 0) return true;
  return errno != EAFNOSUPPORT && errno != EPROTONOSUPPORT;
}

}  // namespace

LocalFamilies LocalFamilies::probe() { return {family_available(AF_INET), family_available(AF_INET6)}; }

std::uint16_t choose_local_port(const LocalFamilies& families) {
  struct Test {
    int family;
    int type;
    bool wanted;
  };
  // A family the machine lacks is skipped rather than failing every port.
  const Test tests[] = {
      {AF_INET6, SOCK_STREAM, families.ipv6},
      {AF_INET, SOCK_STREAM, families.ipv4},
      {AF_INET6, SOCK_DGRAM, families.ipv6},
      {AF_INET, SOCK_DGRAM, families.ipv4},
  };
  for (std::uint32_t p = kFirstLocalPort; p <= kLastLocalPort; ++p) {
    const auto port = static_cast<std::uint16_t>(p);
    bool free = true;
    for (const Test& t : tests) {
      if (t.wanted && !test_bind(t.family, t.type, port)) {
        free = false;
        break;
      }
    }
    if (free) return port;
  }
  return kFallbackLocalPort;
}

std::expected<OwnedFd, OsError> open_connected_udp(const IpAddress& remote, std::uint16_t local_port,
                                                   std::uint16_t remote_port) {
  OwnedFd fd(::socket(remote.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(OsError::last());
  const Wildcard local(remote.family(), local_port);
  if (::bind(fd.get(), local.get(), local.len) != 0) return std::unexpected(OsError::last());
  sockaddr_storage peer;
  const socklen_t peer_len = remote.sockaddr_for(remote_port, peer);
  while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&peer), peer_len) != 0) {
    if (errno != EINTR) return std::unexpected(OsError::last());
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(OsError::last());
  return fd;
}

}  // namespace korvane::stmo
