/*
 * Parses the text of a listen address into a sockaddr_storage and formats it back. parse handles
 * the bracketed IPv6 form, with an optional numeric scope, and the plain IPv4 form. Both require
 * an all-digit port of at most 65535 and leave address parsing to IpAddress. The accessors read
 * the stored family to decide whether the storage holds a sockaddr_in or a sockaddr_in6.
 */
#include "hspo/address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "core/net.hpp"

namespace korvane::hspo {

namespace {

// A decimal number of at most `max`, digits only, the whole text.
template <class T>
std::optional<T> parse_decimal(std::string_view text, T max) {
  // Accepts digits only, so "", "+80" and " 80" fail. A value that overflows uint64_t fails
  // through from_chars, and "65536" fails against 65535.
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return std::nullopt;
  return static_cast<T>(v);
}


}  // namespace

std::optional<ListenAddr> ListenAddr::parse(std::string_view text) {
  ListenAddr out;
  // "[fe80::1%2]:5000" splits into host "fe80::1", scope 2 and port 5000.
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // Requires ':' straight after ']', so "[::1]" and "[::1]5000" fail. "[::1]:" fails because the
    // port is empty.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    std::string_view host = text.substr(1, close - 1);
    const auto port = parse_decimal<std::uint16_t>(text.substr(close + 2), 65535);
    if (!port) return std::nullopt;
    std::uint32_t scope = 0;
    if (const auto pct = host.find('%'); pct != std::string_view::npos) {
      const auto s = parse_decimal<std::uint32_t>(host.substr(pct + 1), UINT32_MAX);
      if (!s) return std::nullopt;
      scope = *s;
      host = host.substr(0, pct);
    }
    const auto ip = IpAddress::parse(host);
    // A bracketed IPv4 address is refused.
    if (!ip || !ip->is_v6()) return std::nullopt;
    ip->sockaddr_for(*port, out.storage_);
    // Set after sockaddr_for fills the storage, so that the fill does not overwrite it.
    reinterpret_cast<sockaddr_in6&>(out.storage_).sin6_scope_id = scope;
    return out;
  }
  // Splits at the last colon. A bare "::1:80" splits there too, then fails the IPv6 check below.
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_decimal<std::uint16_t>(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  const auto ip = IpAddress::parse(text.substr(0, colon));
  if (!ip || ip->is_v6()) return std::nullopt;
  ip->sockaddr_for(*port, out.storage_);
  return out;
}

std::optional<ListenAddr> ListenAddr::from_sockaddr(const sockaddr_storage& sa) noexcept {
  // Any other family is refused, so family() always returns one of these two.
  if (sa.ss_family != AF_INET && sa.ss_family != AF_INET6) return std::nullopt;
  ListenAddr out;
  out.storage_ = sa;
  return out;
}

socklen_t ListenAddr::length() const noexcept {
  return family() == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

std::uint16_t ListenAddr::port() const noexcept {
  if (family() == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(storage_).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in&>(storage_).sin_port);
}

std::string ListenAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family() == AF_INET6) {
    const auto& s6 = reinterpret_cast<const sockaddr_in6&>(storage_);
    ::inet_ntop(AF_INET6, &s6.sin6_addr, buf, sizeof buf);
    // The scope is shown only when nonzero, so "[fe80::1%0]:1" formats back as "[fe80::1]:1".
    if (s6.sin6_scope_id != 0) return fmt::format("[{}%{}]:{}", buf, s6.sin6_scope_id, port());
    return fmt::format("[{}]:{}", buf, port());
  }
  const auto& s4 = reinterpret_cast<const sockaddr_in&>(storage_);
  ::inet_ntop(AF_INET, &s4.sin_addr, buf, sizeof buf);
  return fmt::format("{}:{}", buf, port());
}

}  // namespace korvane::hspo
