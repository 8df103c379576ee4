// UTF-8 scanning shared by every reader of controller text: one step over a
// sequence (strict: no overlong forms, no surrogates, nothing above
// U+10FFFF), and the lossy decoding of fixed-width text fields, so a corrupted
// or cut name still reads as text instead of failing the whole value.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace korvane::text {

// The sequence that starts at bytes[at]: when valid, its length; otherwise
// the length of its longest well-formed start (at least 1), and whether the
// bytes ended inside it.
struct Utf8Step {
  std::size_t length;
  bool valid;
  bool truncated;
};
Utf8Step utf8_step(std::span<const std::uint8_t> bytes, std::size_t at);

// The bytes as UTF-8, each invalid sequence (as utf8_step finds it) replaced
// by U+FFFD, as Python's bytes.decode("utf-8", "replace") does.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace korvane::text
