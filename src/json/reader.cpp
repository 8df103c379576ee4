// The JSON reader. Where an error is reported follows one rule: a fault found
// by looking at the next character is reported at that character (one past the
// current index), a fault found in a character already taken is reported at
// the current index; the column is the number of bytes before that index on its
// line.
#include "json/reader.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

namespace korvane::json {
namespace {

std::uint32_t clamp32(std::size_t v) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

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

constexpr std::uint64_t ones = 0x0101010101010101u;
constexpr std::uint64_t highs = 0x8080808080808080u;

// What the scan of a number literal learned, for its conversion.
struct Literal {
  std::uint64_t significand = 0;  // the digits, point left out, while they fit
  bool overflow = false;          // more digits than 64 bits hold
  bool zero = true;               // every digit is 0
  std::int64_t scale = 0;         // minus the number of digits after the point
  std::int64_t exp = 0;           // the written exponent
  bool exp_overflow = false;      // an exponent beyond 32 bits (the value is 0)

  void add_digit(char c) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Below 10^18 another digit always fits; only longer literals pay for the
    // exact test.
    if (significand < 1000000000000000000u) {
      significand = significand * 10 + digit;
      return;
    }
    if (!overflow && significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
    if (!overflow) significand = significand * 10 + digit;
  }
};

// The value of eight decimal digits, given as bytes 0..9 with the first in
// the lowest byte.
std::uint32_t eight_digits(std::uint64_t d) {
  d = d * 10 + (d >> 8);  // pairs
  d = (((d & 0x000000FF000000FFu) * (100 + (1000000ull << 32))) +
       (((d >> 16) & 0x000000FF000000FFu) * (1 + (10000ull << 32)))) >>
      32;
  return static_cast<std::uint32_t>(d);
}

// Powers of ten that fit in 64 bits.
constexpr auto powers_of_ten = [] {
  std::array<std::uint64_t, 20> t{};
  std::uint64_t p = 1;
  for (std::uint64_t& v : t) {
    v = p;
    p *= 10;
  }
  return t;
}();

// Powers of ten that are exact doubles.
constexpr auto exact_powers = [] {
  std::array<double, 23> t{};
  double p = 1.0;
  for (double& v : t) {
    v = p;
    p *= 10.0;
  }
  return t;
}();

// Takes the digits from index i on into sig (wrapping: the caller counts
// them and does not use a significand of more than 19 significant digits) and
// returns the index after them; `zeros` counts those taken while sig was 0.
// Eight at a time where eight digits follow: the long fractions of floats
// widened from 32 bits are common in replies.
[[gnu::always_inline]] inline std::size_t take_digits(const char* text, std::size_t size, std::size_t i,
                                                      std::uint64_t& sig, std::size_t& zeros) {
  while (size - i >= 8) {
    std::uint64_t w;
    std::memcpy(&w, text + i, 8);
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    const std::uint64_t d = w - ones * '0';
    // Every byte a digit: none below '0' (no borrow into its high bit) and
    // none above '9' (adding 6 carries nothing into bit 4).
    if (((d | (d + ones * 6)) & (ones * 0xF0)) != 0) break;
    if (sig == 0) {
      const std::uint64_t nonzero = (d + ones * 0x7F) & highs;
      zeros += nonzero == 0 ? 8 : static_cast<std::size_t>(std::countr_zero(nonzero)) / 8;
    }
    sig = sig * 100000000u + eight_digits(d);
    i += 8;
  }
  for (; i < size && is_digit(text[i]); ++i) {
    if (sig == 0 && text[i] == '0') ++zeros;
    sig = sig * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  return i;
}

// 128 by 64 bits, the quotient known to fit in 64 bits (high < den): one
// instruction where there is one.
std::uint64_t divide(std::uint64_t high, std::uint64_t low, std::uint64_t den, std::uint64_t& rem) {
#if defined(__x86_64__)
  std::uint64_t q;
  __asm__("divq %[den]" : "=a"(q), "=d"(rem) : [den] "r"(den), "a"(low), "d"(high));
  return q;
#else
  const unsigned __int128 num = (static_cast<unsigned __int128>(high) << 64) | low;
  rem = static_cast<std::uint64_t>(num % den);
  return static_cast<std::uint64_t>(num / den);
#endif
}

// sig / 10^k correctly rounded, for a sig above 2^53: by a division whose
// quotient keeps 63 or 64 bits and whose remainder tells a tie from a value
// just above it. False for k > 19 and where the result would not be a normal
// double.
bool quotient(std::uint64_t sig, std::size_t k, double& out) {
  if (k >= powers_of_ten.size()) return false;
  const int sig_shift = std::countl_zero(sig);
  const int den_shift = std::countl_zero(powers_of_ten[k]);
  const std::uint64_t den = powers_of_ten[k] << den_shift;  // top bit set
  // (sig << sig_shift) * 2^63 / den: the high word is below 2^63 <= den.
  const std::uint64_t top = sig << sig_shift;
  std::uint64_t rem = 0;
  const std::uint64_t q = divide(top >> 1, top << 63, den, rem);
  // The value is q * 2^(den_shift - 63 - sig_shift), plus less than one unit.
  int shift = (64 - std::countl_zero(q)) - 53;
  std::uint64_t m = q >> shift;
  const std::uint64_t rest = q & ((std::uint64_t{1} << shift) - 1);
  const std::uint64_t half = std::uint64_t{1} << (shift - 1);
  if (rest > half || (rest == half && (rem != 0 || (m & 1) != 0))) ++m;
  if (m == (std::uint64_t{1} << 53)) {
    m >>= 1;
    ++shift;
  }
  const int biased = shift + den_shift - 63 - sig_shift + 52 + 1023;
  if (biased <= 0 || biased >= 2047) return false;
  out = std::bit_cast<double>((static_cast<std::uint64_t>(biased) << 52) | (m & ((std::uint64_t{1} << 52) - 1)));
  return true;
}

// Eight bytes at a time, the first in the lowest bits: a mask whose lowest
// set bit marks the first byte that ends a run (a quote, a backslash or a
// control character). Bits above it may be false hits (a borrow runs upwards),
// the lowest never is.
std::uint64_t run_ends(std::uint64_t w) {
  const auto zero_bytes = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  return zero_bytes(w ^ (ones * '"')) | zero_bytes(w ^ (ones * '\\')) | ((w - ones * 0x20) & ~w & highs);
}

std::uint64_t load_word(const char* p, std::size_t left) {
  std::uint64_t w = 0;  // past the end: zero bytes, which read as a stop
  if (left >= 8) {
    std::memcpy(&w, p, 8);
  } else {
    for (std::size_t k = 0; k < left; ++k) w |= std::uint64_t{static_cast<unsigned char>(p[k])} << (8 * k);
    return w;
  }
  if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
  return w;
}

// Replies hold a handful of entries per object: room for that many up front
// spares the early regrowths of the entry vector. The room given out in one
// text is bounded by its length (an entry takes at least two bytes), so a text
// of many tiny arrays or objects cannot make it reserve far more than it holds.
constexpr std::size_t initial_entries = 11;

}  // namespace

// The parse itself. Each step returns whether it succeeded; a failing step
// notes its code and byte index once, and only the caller that gives up builds
// the error (so a successful read never constructs one). Values are built in
// place in the slot they end up in: every slot handed to `value` is null.
class detail::Parser {
 public:
  explicit Parser(std::string_view text) : s_(text), room_(text.size() / 2) {}

  bool value(Value& out);
  bool member_value(Value& out);
  std::size_t index() const { return i_; }
  Error error() const {
    const Position p = position_of(s_, where_);
    return Error{code_, std::string(code_text(code_)), p.line, p.column, Error::no_offset};
  }

 private:
  bool fail_at(Code code, std::size_t index) {
    code_ = code;
    where_ = index;
    return false;
  }
  // A fault in a character already taken.
  bool fail(Code code) { return fail_at(code, i_); }
  // A fault seen in the next character.
  bool fail_next(Code code) { return fail_at(code, std::min(s_.size(), i_ + 1)); }

  bool eof() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void skip_blanks() {
    while (i_ < s_.size() && is_blank(s_[i_])) ++i_;
  }

  bool ident(std::string_view rest);
  bool number(Value& out, bool positive);
  bool number_in_full(Value& out, bool positive);
  std::size_t digits(std::size_t i, Literal& lit, bool fraction) const;
  bool decimal_tail(Literal& lit);
  bool exponent(Literal& lit);
  bool float_value(Value& out, std::size_t begin, bool positive, const Literal& lit);
  bool string(std::string& out);
  bool escape(std::string& out);
  bool hex4(std::uint16_t& out);
  bool array(Value::Array& items);
  bool object(Value::Object& members);
  bool take_room();

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = max_depth_budget;
  std::size_t room_;  // entries that may still be reserved ahead
  Code code_ = Code::Data;
  std::size_t where_ = 0;
};

bool detail::Parser::value(Value& out) {
  skip_blanks();
  if (eof()) return fail_next(Code::EofWhileParsingValue);
  const std::size_t begin = i_;
  switch (peek()) {
    case 'n':
      ++i_;
      if (!ident("ull")) return false;
      break;
    case 't':
      ++i_;
      if (!ident("rue")) return false;
      out.emplace<bool>(true);
      break;
    case 'f':
      ++i_;
      if (!ident("alse")) return false;
      out.emplace<bool>(false);
      break;
    case '-':
      ++i_;
      if (!number(out, false)) return false;
      break;
    case '"':
      ++i_;
      if (!string(out.emplace<std::string>())) return false;
      break;
    case '[':
    case '{': {
      if (--depth_ == 0) return fail_next(Code::RecursionLimitExceeded);
      const bool is_array = peek() == '[';
      ++i_;
      const bool ok = is_array ? array(out.emplace<Value::Array>()) : object(out.emplace<Value::Object>());
      if (!ok) return false;
      ++depth_;
      break;
    }
    default:
      if (!is_digit(peek())) return fail_next(Code::ExpectedSomeValue);
      if (!number(out, true)) return false;
  }
  out.set_span(clamp32(begin), clamp32(i_));
  return true;
}

// An entry's value: numbers and strings, most of a reply, read here without
// the call into `value`; the rest through it.
[[gnu::always_inline]] inline bool detail::Parser::member_value(Value& out) {
  if (i_ < s_.size()) {
    const std::size_t begin = i_;
    const char c = s_[i_];
    bool ok;
    if (is_digit(c)) {
      ok = number(out, true);
    } else if (c == '-') {
      ++i_;
      ok = number(out, false);
    } else if (c == '"') {
      ++i_;
      ok = string(out.emplace<std::string>());
    } else {
      return value(out);
    }
    if (!ok) return false;
    out.set_span(clamp32(begin), clamp32(i_));
    return true;
  }
  return value(out);
}

bool detail::Parser::ident(std::string_view rest) {
  for (char expected : rest) {
    if (eof()) return fail(Code::EofWhileParsingValue);
    if (s_[i_++] != expected) return fail(Code::ExpectedSomeIdent);
  }
  return true;
}

// An integer stays an integer while it fits (u64, or i64 when negative);
// fractions, exponents, "-0" and longer integers become doubles, correctly
// rounded: exactly from the scanned digits when they and the power of ten are
// exact doubles, else parsed again from the literal's own text.
[[gnu::always_inline]] inline bool detail::Parser::number(Value& out, bool positive) {
  // The common shapes first, in one pass: an integer, or digits with a
  // fraction, at most 19 digits in all and no exponent. Anything else (and
  // every error) is read again from the start by the full rules below.
  const char* text = s_.data();
  const std::size_t size = s_.size();
  const std::size_t start = i_;
  std::size_t i = start;
  std::uint64_t sig = 0;
  std::size_t zeros = 0;  // digits taken while the significand was 0: they do not grow it
  i = take_digits(text, size, i, sig, zeros);
  const std::size_t int_digits = i - start;
  if (int_digits != 0 && int_digits <= 19 && (text[start] != '0' || int_digits == 1)) {
    const bool integer = i == size || (text[i] != '.' && text[i] != 'e' && text[i] != 'E');
    if (integer && (positive || sig <= (std::uint64_t{1} << 63))) {
      i_ = i;
      if (positive) {
        out.emplace<std::uint64_t>(sig);
      } else if (sig == 0) {
        out.emplace<double>(-0.0);
      } else {
        out.emplace<std::int64_t>(static_cast<std::int64_t>(0 - sig));
      }
      return true;
    }
    if (!integer && text[i] == '.') {
      const std::size_t frac_start = ++i;
      i = take_digits(text, size, i, sig, zeros);
      const std::size_t frac_digits = i - frac_start;
      if (frac_digits != 0 && int_digits + frac_digits - zeros <= 19 &&
          (i == size || (text[i] != 'e' && text[i] != 'E'))) {
        i_ = i;
        double v = 0.0;
        if (sig <= (std::uint64_t{1} << 53) && frac_digits < exact_powers.size()) {
          v = static_cast<double>(sig) / exact_powers[frac_digits];  // exact operands: one rounding
          out.emplace<double>(positive ? v : -v);
          return true;
        }
        if (quotient(sig, frac_digits, v)) {
          out.emplace<double>(positive ? v : -v);
          return true;
        }
        Literal lit;
        lit.zero = false;
        lit.overflow = true;  // take the text path
        return float_value(out, positive ? start : start - 1, positive, lit);
      }
    }
  }
  i_ = start;
  return number_in_full(out, positive);
}

bool detail::Parser::number_in_full(Value& out, bool positive) {
  const std::size_t begin = positive ? i_ : i_ - 1;
  if (eof()) return fail(Code::EofWhileParsingValue);
  const char first = s_[i_++];
  Literal lit;
  if (first == '0') {
    if (!eof() && is_digit(peek())) return fail_next(Code::InvalidNumber);
  } else if (first >= '1' && first <= '9') {
    lit.significand = static_cast<std::uint64_t>(first - '0');
    i_ = digits(i_, lit, false);
  } else {
    return fail(Code::InvalidNumber);
  }
  lit.zero = lit.significand == 0 && !lit.overflow;
  const bool has_tail = !eof() && (peek() == '.' || peek() == 'e' || peek() == 'E');
  if (!has_tail && !lit.overflow) {
    if (positive) {
      out.emplace<std::uint64_t>(lit.significand);
    } else if (lit.significand == 0) {
      out.emplace<double>(-0.0);
    } else if (lit.significand <= (std::uint64_t{1} << 63)) {
      out.emplace<std::int64_t>(static_cast<std::int64_t>(0 - lit.significand));
    } else {
      return float_value(out, begin, positive, lit);
    }
    return true;
  }
  if (!decimal_tail(lit)) return false;
  return float_value(out, begin, positive, lit);
}

// Takes the digits from index i on into the literal and returns the index
// after them; in a fraction each digit also moves the point.
std::size_t detail::Parser::digits(std::size_t i, Literal& lit, bool fraction) const {
  const char* text = s_.data();
  const std::size_t size = s_.size();
  // Eight digits at a time while the significand has room for them: the
  // long fractions of floats widened from 32 bits are the common case.
  while (size - i >= 8 && lit.significand < 100000000000u) {
    std::uint64_t w;
    std::memcpy(&w, text + i, 8);
    if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
    const std::uint64_t d = w - ones * '0';
    // Every byte a digit: no byte below '0' (no borrow into its high bit)
    // and none above '9' (adding 6 carries nothing into bit 4).
    if (((d | (d + ones * 6)) & (ones * 0xF0)) != 0) break;
    const std::uint32_t eight = eight_digits(d);
    lit.significand = lit.significand * 100000000u + eight;
    if (fraction) {
      if (eight != 0) lit.zero = false;
      lit.scale -= 8;
    }
    i += 8;
  }
  for (; i < size && is_digit(text[i]); ++i) {
    lit.add_digit(text[i]);
    if (fraction) {
      if (text[i] != '0') lit.zero = false;
      --lit.scale;
    }
  }
  return i;
}

// After the integer part: an optional fraction (at least one digit) and an
// optional exponent.
bool detail::Parser::decimal_tail(Literal& lit) {
  if (!eof() && peek() == '.') {
    const std::size_t begin = ++i_;
    i_ = digits(i_, lit, true);
    if (i_ == begin) return fail_next(eof() ? Code::EofWhileParsingValue : Code::InvalidNumber);
  }
  if (!eof() && (peek() == 'e' || peek() == 'E')) return exponent(lit);
  return true;
}

bool detail::Parser::exponent(Literal& lit) {
  ++i_;  // 'e' or 'E'
  bool negative = false;
  if (!eof() && (peek() == '+' || peek() == '-')) {
    negative = peek() == '-';
    ++i_;
  }
  if (eof()) return fail(Code::EofWhileParsingValue);
  const char c = s_[i_++];
  if (!is_digit(c)) return fail(Code::InvalidNumber);
  std::int64_t exp = c - '0';
  while (!eof() && is_digit(peek())) {
    ++i_;
    exp = exp * 10 + (s_[i_ - 1] - '0');
    if (exp > std::numeric_limits<std::int32_t>::max()) {
      // An exponent beyond 32 bits: out of range upwards, zero downwards.
      if (!lit.zero && !negative) return fail(Code::NumberOutOfRange);
      while (!eof() && is_digit(peek())) ++i_;
      lit.exp_overflow = true;
      return true;
    }
  }
  lit.exp = negative ? -exp : exp;
  return true;
}

bool detail::Parser::float_value(Value& out, std::size_t begin, bool positive, const Literal& lit) {
  if (lit.exp_overflow || lit.zero) {
    out.emplace<double>(positive ? 0.0 : -0.0);
    return true;
  }
  // Both the digits and the power of ten are exact doubles, so the one
  // multiplication or division rounds correctly: most replies' numbers end
  // here without a second pass over their text.
  const std::int64_t e = lit.exp + lit.scale;
  if (!lit.overflow && lit.significand <= (std::uint64_t{1} << 53) && e >= -22 && e <= 22) {
    const auto sig = static_cast<double>(lit.significand);
    const double v = e < 0 ? sig / exact_powers[static_cast<std::size_t>(-e)]
                           : sig * exact_powers[static_cast<std::size_t>(e)];
    out.emplace<double>(positive ? v : -v);
    return true;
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
    if (int_digits - lead_zeros - 1 + exp >= 0) return fail(Code::NumberOutOfRange);
    v = positive ? 0.0 : -0.0;
  } else if (r.ec != std::errc() || std::isinf(v)) {
    return fail(Code::NumberOutOfRange);
  }
  out.emplace<double>(v);
  return true;
}

[[gnu::always_inline]] inline bool detail::Parser::string(std::string& out) {
  const char* text = s_.data();
  const std::size_t size = s_.size();
  std::size_t start = i_;
  std::uint64_t seen = 0;  // the string's plain runs, or-ed (a high bit: not ASCII)
  for (;;) {
    // Find the end of the plain run.
    std::size_t i = i_;
    for (;;) {
      const std::size_t left = size - i;
      const std::uint64_t w = load_word(text + i, left);
      const std::uint64_t stops = run_ends(w);
      if (stops == 0) {
        seen |= w;
        i += 8;
        continue;
      }
      // The bytes after the stop are or-ed in too: a high byte there only
      // costs a needless check of the string.
      seen |= w;
      i += std::min<std::size_t>(static_cast<unsigned>(std::countr_zero(stops)) / 8, left);
      break;
    }
    i_ = i;
    if (eof()) return fail(Code::EofWhileParsingString);
    const char c = text[i];
    if (c == '"') {
      out.append(text + start, i - start);
      ++i_;
      if ((seen & highs) != 0 && !valid_utf8(out)) return fail(Code::InvalidUnicodeCodePoint);
      return true;
    }
    if (c == '\\') {
      out.append(text + start, i - start);
      ++i_;
      if (!escape(out)) return false;
      start = i_;
      continue;
    }
    ++i_;
    return fail(Code::ControlCharacterWhileParsingString);
  }
}

bool detail::Parser::hex4(std::uint16_t& out) {
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    return fail(Code::EofWhileParsingString);
  }
  int v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const int d = hex_digit(s_[i_ + k]);
    ok &= d >= 0;
    v = v * 16 + (d < 0 ? 0 : d);
  }
  i_ += 4;
  if (!ok) return fail(Code::InvalidEscape);
  out = static_cast<std::uint16_t>(v);
  return true;
}

bool detail::Parser::escape(std::string& out) {
  if (eof()) return fail(Code::EofWhileParsingString);
  switch (s_[i_++]) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return fail(Code::InvalidEscape);
  }
  std::uint16_t n = 0;
  if (!hex4(n)) return false;
  if (n >= 0xDC00 && n <= 0xDFFF) return fail(Code::LoneLeadingSurrogateInHexEscape);
  if (n < 0xD800 || n > 0xDBFF) {
    push_utf8(out, n);
    return true;
  }
  // A leading surrogate must be followed by a trailing one as \uXXXX.
  for (char expected : {'\\', 'u'}) {
    if (eof()) return fail(Code::EofWhileParsingString);
    if (s_[i_++] != expected) return fail(Code::UnexpectedEndOfHexEscape);
  }
  std::uint16_t n2 = 0;
  if (!hex4(n2)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return fail(Code::LoneLeadingSurrogateInHexEscape);
  push_utf8(out, ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000u);
  return true;
}

bool detail::Parser::take_room() {
  if (room_ < initial_entries) return false;
  room_ -= initial_entries;
  return true;
}

bool detail::Parser::array(Value::Array& items) {
  bool first = true;
  for (;;) {
    skip_blanks();
    if (eof()) return fail_next(Code::EofWhileParsingList);
    char c = peek();
    if (c == ']') break;
    if (!first) {
      if (c != ',') return fail_next(Code::ExpectedListCommaOrEnd);
      ++i_;
      skip_blanks();
      if (eof()) return fail_next(Code::EofWhileParsingValue);
      c = peek();
    }
    if (first && take_room()) items.reserve(initial_entries);
    first = false;
    if (c == ']') return fail_next(Code::TrailingComma);
    if (!value(items.emplace_back())) return false;
  }
  ++i_;
  return true;
}

bool detail::Parser::object(Value::Object& members) {
  bool first = true;
  for (;;) {
    skip_blanks();
    if (eof()) return fail_next(Code::EofWhileParsingObject);
    char c = peek();
    if (c == '}') break;
    if (!first) {
      if (c != ',') return fail_next(Code::ExpectedObjectCommaOrEnd);
      ++i_;
      skip_blanks();
      if (eof()) return fail_next(Code::EofWhileParsingValue);
      c = peek();
    }
    if (first && take_room()) members.reserve(initial_entries);
    first = false;
    if (c == '}') return fail_next(Code::TrailingComma);
    if (c != '"') return fail_next(Code::KeyMustBeAString);
    ++i_;
    Member& m = members.emplace_back();
    if (!string(m.key)) return false;
    skip_blanks();
    if (eof()) return fail_next(Code::EofWhileParsingObject);
    if (peek() != ':') return fail_next(Code::ExpectedColon);
    m.colon = clamp32(i_);
    ++i_;
    if (!member_value(m.value)) return false;
  }
  ++i_;
  return true;
}

Result<Prefix> read_prefix(std::string_view text) {
  detail::Parser p(text);
  Prefix out;
  if (!p.value(out.value)) return std::unexpected(p.error());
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
  // Read straight into the result, returned as it is (one object on every
  // path, so it is built in the caller's place).
  Result<Value> out{std::in_place};
  detail::Parser p(text);
  if (!p.value(*out)) {
    out = std::unexpected(p.error());
  } else if (auto end = expect_end(text, p.index()); !end) {
    out = std::unexpected(std::move(end.error()));
  }
  return out;
}

}  // namespace korvane::json
