#include "core/utf8.hpp"

namespace korvane::text {

Utf8Step utf8_step(std::span<const std::uint8_t> bytes, std::size_t at) {
  const std::uint8_t c = bytes[at];
  if (c < 0x80) return {1, true, false};
  std::size_t width = 0;
  std::uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    width = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    width = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    width = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false, false};
  }
  // The bad sequence ends at the first byte that cannot continue it.
  for (std::size_t k = 1; k < width; ++k) {
    if (at + k >= bytes.size()) return {k, false, true};
    const std::uint8_t b = bytes[at + k];
    const std::uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) return {k, false, false};
  }
  return {width, true, false};
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Utf8Step step = utf8_step(bytes, i);
    if (step.valid) out.append(reinterpret_cast<const char*>(bytes.data() + i), step.length);
    else out += kReplacement;
    i += step.length;
  }
  return out;
}

}  // namespace korvane::text
