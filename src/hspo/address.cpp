#include "hspo/address.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

namespace korvane::hspo {

namespace {

constexpr std::array<std::uint8_t, 12> kMappedPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// A decimal number of at most `max`, digits only, the whole text.
template <class T>
std::optional<T> parse_decimal(std::string_view text, T max) {
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return std::nullopt;
  return static_cast<T>(v);
}

bool parse_v4(std::string_view text, in_addr& out) {
  const std::string s(text);
  return ::inet_pton(AF_INET, s.c_str(), &out) == 1;
}

bool parse_v6(std::string_view text, in6_addr& out) {
  const std::string s(text);
  return ::inet_pton(AF_INET6, s.c_str(), &out) == 1;
}

}  // namespace

IpAddr IpAddr::v4(std::array<std::uint8_t, 4> octets) noexcept {
  IpAddr a;
  std::copy(octets.begin(), octets.end(), a.bytes_.begin());
  return a;
}

IpAddr IpAddr::v6(std::array<std::uint8_t, 16> octets) noexcept {
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), octets.begin())) {
    return v4({octets[12], octets[13], octets[14], octets[15]});
  }
  IpAddr a;
  a.bytes_ = octets;
  a.v6_ = true;
  return a;
}

std::optional<IpAddr> IpAddr::from_packed(std::span<const std::uint8_t> bytes) noexcept {
  if (bytes.size() == 4) return v4({bytes[0], bytes[1], bytes[2], bytes[3]});
  if (bytes.size() == 16) {
    std::array<std::uint8_t, 16> o{};
    std::copy(bytes.begin(), bytes.end(), o.begin());
    return v6(o);
  }
  return std::nullopt;
}

std::optional<IpAddr> IpAddr::parse(std::string_view text) {
  in_addr a4{};
  if (parse_v4(text, a4)) return from_packed({reinterpret_cast<const std::uint8_t*>(&a4), 4});
  in6_addr a6{};
  if (parse_v6(text, a6)) return from_packed({reinterpret_cast<const std::uint8_t*>(&a6), 16});
  return std::nullopt;
}

std::optional<IpAddr> IpAddr::from_sockaddr(const sockaddr_storage& sa) noexcept {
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

std::string IpAddr::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6_ ? AF_INET6 : AF_INET, bytes_.data(), buf, sizeof buf);
  return buf;
}

std::size_t IpAddr::hash() const noexcept {
  // FNV-1a over the family and the bytes in use.
  std::uint64_t h = 1469598103934665603ull ^ (v6_ ? 6u : 4u);
  const std::size_t n = v6_ ? 16 : 4;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ bytes_[i]) * 1099511628211ull;
  return static_cast<std::size_t>(h);
}

std::optional<ListenAddr> ListenAddr::parse(std::string_view text) {
  ListenAddr out;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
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
    auto& s6 = reinterpret_cast<sockaddr_in6&>(out.storage_);
    if (!parse_v6(host, s6.sin6_addr)) return std::nullopt;
    s6.sin6_family = AF_INET6;
    s6.sin6_port = htons(*port);
    s6.sin6_scope_id = scope;
    return out;
  }
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto port = parse_decimal<std::uint16_t>(text.substr(colon + 1), 65535);
  if (!port) return std::nullopt;
  auto& s4 = reinterpret_cast<sockaddr_in&>(out.storage_);
  if (!parse_v4(text.substr(0, colon), s4.sin_addr)) return std::nullopt;
  s4.sin_family = AF_INET;
  s4.sin_port = htons(*port);
  return out;
}

std::optional<ListenAddr> ListenAddr::from_sockaddr(const sockaddr_storage& sa) noexcept {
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
    if (s6.sin6_scope_id != 0) return fmt::format("[{}%{}]:{}", buf, s6.sin6_scope_id, port());
    return fmt::format("[{}]:{}", buf, port());
  }
  const auto& s4 = reinterpret_cast<const sockaddr_in&>(storage_);
  ::inet_ntop(AF_INET, &s4.sin_addr, buf, sizeof buf);
  return fmt::format("{}:{}", buf, port());
}

}  // namespace korvane::hspo
