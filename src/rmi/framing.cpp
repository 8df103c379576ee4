/*
 * Implements the RMI framing helpers. The writer appends CR LF to compact JSON. The reader checks
 * the whole read for UTF-8 and then splits it at CR LF into a VariadicString, which display and
 * debug render for messages. is_blank_line walks a line one code point at a time and tests each
 * against a fixed set of Unicode white-space points.
 */
#include "rmi/framing.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "json/sink.hpp"

namespace korvane::rmi {

namespace {

std::string quoted_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) out += ", ";
    text::append_quoted(out, texts[i]);
  }
  out += "]";
  return out;
}

// Decodes one UTF-8 code point at `i` (the text is known to be valid).
char32_t next_code_point(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  // The lead byte sets the count of continuation bytes: 0xC3 0xA9 gives (0x03 << 6) | 0x29 = 0xE9.
  // The loop also stops at the end of the string, so a short sequence never reads past it.
  int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
  char32_t cp = extra == 0 ? c : extra == 1 ? (c & 0x1F) : extra == 2 ? (c & 0x0F) : (c & 0x07);
  ++i;
  for (; extra > 0 && i < s.size(); --extra, ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

}  // namespace

std::string VariadicString::display() const {
  struct V {
    std::string operator()(const None&) const { return "<empty>"; }
    std::string operator()(const Single& s) const { return s.text; }
    std::string operator()(const Multiple& m) const { return quoted_list(m.texts); }
  };
  return std::visit(V{}, value);
}

std::string VariadicString::debug() const {
  struct V {
    std::string operator()(const None&) const { return "None"; }
    std::string operator()(const Single& s) const { return "Single(" + text::quoted(s.text) + ")"; }
    std::string operator()(const Multiple& m) const { return "Multiple(" + quoted_list(m.texts) + ")"; }
  };
  return std::visit(V{}, value);
}

RmiResult<std::string> rmi_string_writer(json::Value object) {
  std::string line = json::to_compact(object);
  line += "\r\n";
  return line;
}

RmiResult<VariadicString> rmi_string_reader(std::string_view bytes) {
  if (auto bad = Utf8Error::check(bytes)) return std::unexpected(RmiError(RmiError::StringParse{*bad}));
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    // For example, "a\r\n\r\nb" yields "a", an empty piece that is dropped, and "b", which gives
    // Multiple. "a\r\n" alone gives Single("a").
    const std::size_t end = bytes.find("\r\n", start);
    // When no terminator is left, substr with npos takes the rest of the bytes as the last piece.
    const std::string_view piece = bytes.substr(start, end == std::string_view::npos ? end : end - start);
    if (!piece.empty()) lines.emplace_back(piece);
    if (end == std::string_view::npos) break;
    start = end + 2;
  }
  // A read of only CR LF pairs, or of no bytes at all, gives None.
  if (lines.empty()) return VariadicString{VariadicString::None{}};
  if (lines.size() == 1) return VariadicString{VariadicString::Single{std::move(lines.front())}};
  return VariadicString{VariadicString::Multiple{std::move(lines)}};
}

bool is_blank_line(std::string_view line) {
  for (std::size_t i = 0; i < line.size();)
    if (!is_unicode_space(next_code_point(line, i))) return false;
  // An empty line counts as blank.
  return true;
}

}  // namespace korvane::rmi
