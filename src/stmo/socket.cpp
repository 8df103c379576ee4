#include "stmo/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvane::stmo {

namespace {

// A socket address of `family` holding `addr` (16 bytes for IPv6, the first 4
// for IPv4; nullptr: the wildcard) and `port`.
struct SockAddr {
  sockaddr_storage storage{};
  socklen_t len = 0;

  SockAddr(int family, const std::uint8_t* addr, std::uint16_t port) {
    if (family == AF_INET6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      a->sin6_addr = in6addr_any;
      if (addr != nullptr) std::memcpy(&a->sin6_addr, addr, 16);
      len = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&storage);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      a->sin_addr.s_addr = htonl(INADDR_ANY);
      if (addr != nullptr) std::memcpy(&a->sin_addr, addr, 4);
      len = sizeof(sockaddr_in);
    }
  }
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
  const SockAddr addr(family, nullptr, port);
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

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  const std::string s(text);
  IpAddress a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::from_packed(std::string_view packed) {
  IpAddress a;
  if (packed.size() == 4) {
    a.family = AF_INET;
  } else if (packed.size() == 16) {
    a.family = AF_INET6;
  } else {
    return std::nullopt;
  }
  std::memcpy(a.bytes.data(), packed.data(), packed.size());
  return a;
}

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, bytes.data(), buf, sizeof buf);
  return buf;
}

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
  OwnedFd fd(::socket(remote.family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(OsError::last());
  const SockAddr local(remote.family, nullptr, local_port);
  if (::bind(fd.get(), local.get(), local.len) != 0) return std::unexpected(OsError::last());
  const SockAddr peer(remote.family, remote.bytes.data(), remote_port);
  while (::connect(fd.get(), peer.get(), peer.len) != 0) {
    if (errno != EINTR) return std::unexpected(OsError::last());
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(OsError::last());
  return fd;
}

}  // namespace korvane::stmo
