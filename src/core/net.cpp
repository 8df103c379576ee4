/*
 * Implements IpAddress as a 16-byte array plus a family flag, where an IPv4 address fills only the
 * first four bytes and the rest stay zero from construction. Addresses come in from fixed arrays,
 * packed spans, text through inet_pton or socket addresses, and go out as text through inet_ntop
 * or as a socket address. start_tcp_connect joins the two: it builds the socket address from an
 * IpAddress and starts a non-blocking connect on a new socket.
 */
#include "core/net.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvane {

namespace {

// The first twelve bytes of an IPv4-mapped IPv6 address: ten zeros, then two 0xff bytes, as in
// ::ffff:a.b.c.d.
constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

IpAddress IpAddress::v4(std::array<std::uint8_t, 4> bytes) noexcept {
  IpAddress a;
  // Only four bytes are written; the other twelve stay zero, so the defaulted operator== sees
  // equal IPv4 addresses as equal.
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
  return a;
}

IpAddress IpAddress::v6(std::array<std::uint8_t, 16> bytes) noexcept {
  IpAddress a;
  a.bytes_ = bytes;
  a.v6_ = true;
  return a;
}

IpAddress IpAddress::unspecified(bool v6) noexcept {
  IpAddress a;
  a.v6_ = v6;
  return a;
}

std::optional<IpAddress> IpAddress::from_packed(std::span<const std::uint8_t> bytes) noexcept {
  // Any other length, such as 5 bytes or an empty span, is no address.
  if (bytes.size() != 4 && bytes.size() != 16) return std::nullopt;
  IpAddress a;
  a.v6_ = bytes.size() == 16;
  std::copy(bytes.begin(), bytes.end(), a.bytes_.begin());
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // inet_pton reads a terminated string: a NUL inside the text would cut it.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // The copy supplies the terminating NUL that inet_pton needs.
  const std::string s(text);
  IpAddress a;
  if (::inet_pton(AF_INET, s.c_str(), a.bytes_.data()) == 1) return a;
  if (::inet_pton(AF_INET6, s.c_str(), a.bytes_.data()) == 1) {
    a.v6_ = true;
    return a;
  }
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::from_sockaddr(const sockaddr_storage& sa) noexcept {
  if (sa.ss_family == AF_INET) {
    const auto& s4 = reinterpret_cast<const sockaddr_in&>(sa);
    return from_packed({reinterpret_cast<const std::uint8_t*>(&s4.sin_addr), 4});
  }
  if (sa.ss_family == AF_INET6) {
    const auto& s6 = reinterpret_cast<const sockaddr_in6&>(sa);
    return from_packed({reinterpret_cast<const std::uint8_t*>(&s6.sin6_addr), 16});
  }
  return std::nullopt;
}

IpAddress IpAddress::unmapped() const noexcept {
  if (!v6_ || !std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), bytes_.begin())) return *this;
  return v4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

std::string IpAddress::text() const {
  // Sized for the longest IPv6 text with its NUL; zeroed, so a failed inet_ntop yields an empty
  // string.
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family(), bytes_.data(), buf, sizeof buf);
  return buf;
}

socklen_t IpAddress::sockaddr_for(std::uint16_t port, sockaddr_storage& out) const noexcept {
  // Zeroing clears the fields not set below, such as the IPv6 flow and scope fields.
  std::memset(&out, 0, sizeof out);
  if (v6_) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    std::memcpy(&a->sin6_addr, bytes_.data(), 16);
    return sizeof(sockaddr_in6);
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&out);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  std::memcpy(&a->sin_addr, bytes_.data(), 4);
  return sizeof(sockaddr_in);
}

std::size_t IpAddress::hash() const noexcept {
  // FNV-1a over the family and the bytes in use.
  std::uint64_t h = 1469598103934665603ull ^ (v6_ ? 6u : 4u);
  const std::size_t n = v6_ ? 16 : 4;
  // Hashing only the bytes in use stays consistent with operator==, since the unused IPv4 bytes
  // are always zero.
  for (std::size_t i = 0; i < n; ++i) h = (h ^ bytes_[i]) * 1099511628211ull;
  return static_cast<std::size_t>(h);
}

std::expected<OwnedFd, OsError> start_tcp_connect(const IpAddress& address, std::uint16_t port) {
  sockaddr_storage sa;
  const socklen_t len = address.sockaddr_for(port, sa);
  // The socket's family follows the address; OwnedFd closes it on the error returns below.
  OwnedFd fd(::socket(sa.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(OsError::last());
  // Calling connect again after EINTR would only report the connection as
  // under way (EALREADY); the first writable event tells how it ended.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), len) != 0 && errno != EINPROGRESS &&
      errno != EINTR)
    return std::unexpected(OsError::last());
  return fd;
}

}  // namespace korvane
