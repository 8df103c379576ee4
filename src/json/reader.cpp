// The JSON reader. Where an error is reported follows one rule: a fault found
// by looking at the next character is reported at that character (one past the
// current index), a fault found in a character already taken is reported at
// the current index; the column is the number of bytes before that index on its
// line.
#include "json/reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

namespace korvane::json {
namespace {

std::uint32_t clamp32(std::size_t v) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Bytes that end a run of plain string characters: the closing quote, an
// escape, and the control characters a string may not hold.
constexpr auto ends_run = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    const unsigned c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int len;
    unsigned lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (end - p < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int k = 2; k < len; ++k) {
      if (p[k] < 0x80 || p[k] > 0xBF) return false;
    }
    p += len;
  }
  return true;
}

void push_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text), room_(text.size() / 2) {}

  Result<void> value(Value& out);
  std::size_t index() const { return i_; }

 private:
  std::unexpected<Error> at(Code code, std::size_t index) const {
    const Position p = position_of(s_, index);
    return std::unexpected(Error{code, std::string(code_text(code)), p.line, p.column, Error::no_offset});
  }
  // A fault in a character already taken.
  std::unexpected<Error> error(Code code) const { return at(code, i_); }
  // A fault seen in the next character.
  std::unexpected<Error> peek_error(Code code) const { return at(code, std::min(s_.size(), i_ + 1)); }

  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void skip_blanks() {
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
  }

  Result<void> ident(std::string_view rest);
  Result<void> number(Value& out, bool positive);
  Result<void> decimal_tail(bool& zero_significand, bool& exp_overflow, bool& negative_exp);
  Result<void> exponent(bool zero_significand, bool& exp_overflow, bool& negative_exp);
  Result<void> float_value(Value& out, std::size_t begin, bool positive, bool zero_significand, bool exp_overflow);
  Result<void> string(std::string& out);
  Result<void> escape(std::string& out);
  Result<std::uint16_t> hex4();
  Result<void> array(Value& out);
  Result<void> object(Value& out);
  bool take_room();

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = max_depth_budget;
  std::size_t room_;  // entries that may still be reserved ahead
};

Result<void> Parser::value(Value& out) {
  skip_blanks();
  if (eof()) return peek_error(Code::EofWhileParsingValue);
  const std::size_t begin = i_;
  Result<void> r;
  switch (peek()) {
    case 'n':
      ++i_;
      r = ident("ull");
      out = Value::null();
      break;
    case 't':
      ++i_;
      r = ident("rue");
      out = Value::boolean(true);
      break;
    case 'f':
      ++i_;
      r = ident("alse");
      out = Value::boolean(false);
      break;
    case '-':
      ++i_;
      r = number(out, false);
      break;
    case '"': {
      ++i_;
      std::string str;
      r = string(str);
      out = Value::string(std::move(str));
      break;
    }
    case '[':
    case '{': {
      if (--depth_ == 0) return peek_error(Code::RecursionLimitExceeded);
      const bool is_array = peek() == '[';
      ++i_;
      r = is_array ? array(out) : object(out);
      ++depth_;
      break;
    }
    default:
      if (is_digit(peek())) {
        r = number(out, true);
      } else {
        return peek_error(Code::ExpectedSomeValue);
      }
  }
  if (!r) return r;
  out.set_span(clamp32(begin), clamp32(i_));
  return {};
}

Result<void> Parser::ident(std::string_view rest) {
  for (char expected : rest) {
    if (eof()) return error(Code::EofWhileParsingValue);
    if (s_[i_++] != expected) return error(Code::ExpectedSomeIdent);
  }
  return {};
}

// An integer stays an integer while it fits (u64, or i64 when negative);
// fractions, exponents, "-0" and longer integers become doubles, parsed from
// the literal's own digits so that the double is the correctly rounded one.
Result<void> Parser::number(Value& out, bool positive) {
  const std::size_t begin = positive ? i_ : i_ - 1;
  if (eof()) return error(Code::EofWhileParsingValue);
  const char first = s_[i_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  if (first == '0') {
    if (!eof() && is_digit(peek())) return peek_error(Code::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (!eof() && is_digit(peek())) {
      const auto digit = static_cast<std::uint64_t>(peek() - '0');
      if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++i_;
    }
  } else {
    return error(Code::InvalidNumber);
  }
  bool zero_significand = significand == 0 && !overflow;
  const bool has_tail = !eof() && (peek() == '.' || peek() == 'e' || peek() == 'E');
  if (!has_tail && !overflow) {
    if (positive) {
      out = Value::from_u64(significand);
    } else if (significand == 0) {
      out = Value::from_f64(-0.0);
    } else if (significand <= (std::uint64_t{1} << 63)) {
      out = Value::from_i64(static_cast<std::int64_t>(0 - significand));
    } else {
      return float_value(out, begin, positive, false, false);
    }
    return {};
  }
  bool exp_overflow = false;
  bool negative_exp = false;
  if (auto r = decimal_tail(zero_significand, exp_overflow, negative_exp); !r) return r;
  return float_value(out, begin, positive, zero_significand, exp_overflow);
}

// After the integer part: an optional fraction (at least one digit) and an
// optional exponent.
Result<void> Parser::decimal_tail(bool& zero_significand, bool& exp_overflow, bool& negative_exp) {
  if (!eof() && peek() == '.') {
    ++i_;
    std::size_t digits = 0;
    while (!eof() && is_digit(peek())) {
      if (peek() != '0') zero_significand = false;
      ++i_;
      ++digits;
    }
    if (digits == 0) {
      return eof() ? peek_error(Code::EofWhileParsingValue) : peek_error(Code::InvalidNumber);
    }
  }
  if (!eof() && (peek() == 'e' || peek() == 'E')) return exponent(zero_significand, exp_overflow, negative_exp);
  return {};
}

Result<void> Parser::exponent(bool zero_significand, bool& exp_overflow, bool& negative_exp) {
  ++i_;  // 'e' or 'E'
  if (!eof() && (peek() == '+' || peek() == '-')) {
    negative_exp = peek() == '-';
    ++i_;
  }
  if (eof()) return error(Code::EofWhileParsingValue);
  const char c = s_[i_++];
  if (!is_digit(c)) return error(Code::InvalidNumber);
  std::int64_t exp = c - '0';
  while (!eof() && is_digit(peek())) {
    ++i_;
    exp = exp * 10 + (s_[i_ - 1] - '0');
    if (exp > std::numeric_limits<std::int32_t>::max()) {
      // An exponent beyond 32 bits: out of range upwards, zero downwards.
      if (!zero_significand && !negative_exp) return error(Code::NumberOutOfRange);
      while (!eof() && is_digit(peek())) ++i_;
      exp_overflow = true;
      return {};
    }
  }
  return {};
}

Result<void> Parser::float_value(Value& out, std::size_t begin, bool positive, bool zero_significand,
                                 bool exp_overflow) {
  if (exp_overflow || zero_significand) {
    out = Value::from_f64(positive ? 0.0 : -0.0);
    return {};
  }
  double v = 0.0;
  const char* first = s_.data() + begin;
  const char* last = s_.data() + i_;
  const auto r = std::from_chars(first, last, v);
  if (r.ec == std::errc::result_out_of_range) {
    // Tell overflow from underflow by the decimal exponent of the first
    // significant digit: from_chars reports both the same way.
    std::int64_t int_digits = 0, lead_zeros = 0, exp = 0;
    bool seen_nonzero = false, in_fraction = false;
    const char* p = first + (positive ? 0 : 1);
    for (; p < last && *p != 'e' && *p != 'E'; ++p) {
      if (*p == '.') {
        in_fraction = true;
        continue;
      }
      if (!in_fraction) ++int_digits;
      if (*p != '0') seen_nonzero = true;
      if (!seen_nonzero) ++lead_zeros;
    }
    if (p < last) {
      ++p;
      const bool neg = *p == '-';
      if (*p == '+' || *p == '-') ++p;
      std::from_chars(p, last, exp);
      if (neg) exp = -exp;
    }
    if (int_digits - lead_zeros - 1 + exp >= 0) return error(Code::NumberOutOfRange);
    v = positive ? 0.0 : -0.0;
  } else if (r.ec != std::errc() || std::isinf(v)) {
    return error(Code::NumberOutOfRange);
  }
  out = Value::from_f64(v);
  return {};
}

Result<void> Parser::string(std::string& out) {
  std::size_t start = i_;
  bool high = false;
  for (;;) {
    unsigned seen = 0;
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (ends_run[c]) break;
      seen |= c;
      ++i_;
    }
    high |= (seen & 0x80) != 0;
    if (eof()) return error(Code::EofWhileParsingString);
    const char c = s_[i_];
    if (c == '"') {
      out.append(s_.data() + start, i_ - start);
      ++i_;
      if (high && !valid_utf8(out)) return error(Code::InvalidUnicodeCodePoint);
      return {};
    }
    if (c == '\\') {
      out.append(s_.data() + start, i_ - start);
      ++i_;
      if (auto r = escape(out); !r) return r;
      start = i_;
      continue;
    }
    ++i_;
    return error(Code::ControlCharacterWhileParsingString);
  }
}

Result<std::uint16_t> Parser::hex4() {
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    return error(Code::EofWhileParsingString);
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int d = hex_digit(s_[i_ + k]);
    ok &= d >= 0;
    v = v * 16 + (d < 0 ? 0 : d);
  }
  i_ += 4;
  if (!ok) return error(Code::InvalidEscape);
  return static_cast<std::uint16_t>(v);
}

Result<void> Parser::escape(std::string& out) {
  if (eof()) return error(Code::EofWhileParsingString);
  switch (s_[i_++]) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return error(Code::InvalidEscape);
  }
  auto n = hex4();
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n >= 0xDC00 && *n <= 0xDFFF) return error(Code::LoneLeadingSurrogateInHexEscape);
  if (*n < 0xD800 || *n > 0xDBFF) {
    push_utf8(out, *n);
    return {};
  }
  // A leading surrogate must be followed by a trailing one as \uXXXX.
  for (char expected : {'\\', 'u'}) {
    if (eof()) return error(Code::EofWhileParsingString);
    if (s_[i_++] != expected) return error(Code::UnexpectedEndOfHexEscape);
  }
  auto n2 = hex4();
  if (!n2) return std::unexpected(std::move(n2.error()));
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return error(Code::LoneLeadingSurrogateInHexEscape);
  push_utf8(out, ((static_cast<std::uint32_t>(*n - 0xD800) << 10) | (*n2 - 0xDC00u)) + 0x10000u);
  return {};
}

// Replies hold a handful of entries per object: room for that many up front
// spares the early regrowths of the entry vector. The room given out in one
// text is bounded by its length (an entry takes at least two bytes), so a text
// of many tiny arrays or objects cannot make it reserve far more than it holds.
constexpr std::size_t initial_entries = 16;

bool Parser::take_room() {
  if (room_ < initial_entries) return false;
  room_ -= initial_entries;
  return true;
}

Result<void> Parser::array(Value& out) {
  out = Value::array();
  bool first = true;
  for (;;) {
    skip_blanks();
    if (eof()) return peek_error(Code::EofWhileParsingList);
    char c = peek();
    if (c == ']') break;
    if (!first) {
      if (c != ',') return peek_error(Code::ExpectedListCommaOrEnd);
      ++i_;
      skip_blanks();
      if (eof()) return peek_error(Code::EofWhileParsingValue);
      c = peek();
    }
    if (first && take_room()) out.items().reserve(initial_entries);
    first = false;
    if (c == ']') return peek_error(Code::TrailingComma);
    if (auto r = value(out.push(Value{})); !r) return r;
  }
  ++i_;
  return {};
}

Result<void> Parser::object(Value& out) {
  out = Value::object();
  bool first = true;
  for (;;) {
    skip_blanks();
    if (eof()) return peek_error(Code::EofWhileParsingObject);
    char c = peek();
    if (c == '}') break;
    if (!first) {
      if (c != ',') return peek_error(Code::ExpectedObjectCommaOrEnd);
      ++i_;
      skip_blanks();
      if (eof()) return peek_error(Code::EofWhileParsingValue);
      c = peek();
    }
    if (first && take_room()) out.members().reserve(initial_entries);
    first = false;
    if (c == '}') return peek_error(Code::TrailingComma);
    if (c != '"') return peek_error(Code::KeyMustBeAString);
    ++i_;
    Member& m = out.members().emplace_back();
    if (auto r = string(m.key); !r) return r;
    skip_blanks();
    if (eof()) return peek_error(Code::EofWhileParsingObject);
    if (peek() != ':') return peek_error(Code::ExpectedColon);
    m.colon = clamp32(i_);
    ++i_;
    if (auto r = value(m.value); !r) return r;
  }
  ++i_;
  return {};
}

}  // namespace

Result<Prefix> read_prefix(std::string_view text) {
  Parser p(text);
  Prefix out;
  if (auto r = p.value(out.value); !r) return std::unexpected(std::move(r.error()));
  out.end = p.index();
  return out;
}

Result<void> expect_end(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i == text.size()) return {};
  const Position p = position_of(text, i + 1);
  return std::unexpected(Error{Code::TrailingCharacters, std::string(code_text(Code::TrailingCharacters)), p.line,
                               p.column, Error::no_offset});
}

Result<Value> read(std::string_view text) {
  auto prefix = read_prefix(text);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  if (auto end = expect_end(text, prefix->end); !end) return std::unexpected(std::move(end.error()));
  return std::move(prefix->value);
}

}  // namespace korvane::json
