// Float layouts on top of std::to_chars: the shortest round-trip digits are
// taken once in scientific form, then laid out by each form's rules.
#include "core/text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace korvane::text {
namespace {

// d1 d2 ... dn (no trailing zeros) times 10^e, e the exponent of d1.
struct Digits {
  // Room for the significant digits of a shortest scientific form, which has at most 17 for a
  // double and 9 for a float.
  char d[32];
  int n = 0;
  int e = 0;
};

// Reads the shortest scientific text ("d.ddde±xx") once: the characters before 'e' are copied
// without the point, trailing zeros are dropped (one digit always stays), and the exponent is
// parsed. For example, 150 gives "1.5e+02", so d = "15", n = 2, e = 2.
template <class F>
Digits shortest_digits(F v) {  // v finite and > 0
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  Digits out;
  const char* p = buf;
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') out.d[out.n++] = *p;
  }
  while (out.n > 1 && out.d[out.n - 1] == '0') --out.n;
  int exp = 0;
  // std::from_chars accepts a leading '-' but not a '+', so a '+' after 'e' is skipped first.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), r.ptr, exp);
  out.e = exp;
  return out;
}

// Fixed notation; `point_zero` adds ".0" to whole numbers.
void append_fixed(std::string& out, const Digits& g, bool point_zero) {
  const int n = g.n;
  const int e = g.e;
  // Whole numbers: all digits, then e - n + 1 zeros; 150 ({"15", e 2}) gives "15" + "0" = "150",
  // then ".0" if asked.
  if (e >= n - 1) {
    out.append(g.d, n);
    out.append(static_cast<std::size_t>(e - n + 1), '0');
    if (point_zero) out += ".0";
  } else if (e >= 0) {
    out.append(g.d, e + 1);
    out += '.';
    out.append(g.d + e + 1, n - e - 1);
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out.append(g.d, n);
  }
}

// First digit, then the rest after a point only if there is more than one digit, then the exponent
// without leading zeros; 1e13 gives "1e+13" when `plus` is set and "1e13" when it is not.
void append_exponent(std::string& out, const Digits& g, bool plus) {
  out += g.d[0];
  if (g.n > 1) {
    out += '.';
    out.append(g.d + 1, g.n - 1);
  }
  out += 'e';
  if (g.e < 0) {
    out += '-';
  } else if (plus) {
    out += '+';
  }
  char buf[8];
  auto r = std::to_chars(buf, buf + sizeof buf, std::abs(g.e));
  out.append(buf, r.ptr);
}

template <class F>
void json_number(std::string& out, F v, int lo, int hi) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  // Checked before the zero test so that negative zero prints "-0.0"; non-finite values have
  // already returned, so "null" never gets a sign.
  if (std::signbit(v)) out += '-';
  if (v == 0) {
    out += "0.0";
    return;
  }
  Digits g = shortest_digits(std::fabs(v));
  // The choice rests on the exponent of the first digit, not on the magnitude: with -5..15
  // (64-bit), 1e-5 is "0.00001" and 1e16 is "1e+16".
  if (g.e >= lo && g.e <= hi) {
    append_fixed(out, g, true);
  } else {
    append_exponent(out, g, true);
  }
}

// For the human forms, NaN is tested first and always prints "NaN" with no sign, whatever its sign
// bit.
bool non_finite(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return true;
  }
  return false;
}

template <class F>
void plain_number(std::string& out, F v) {
  if (non_finite(out, v)) return;
  if (std::signbit(v)) out += '-';
  if (v == 0) {
    out += '0';
    return;
  }
  append_fixed(out, shortest_digits(std::fabs(v)), false);
}

template <class F>
void list_number(std::string& out, F v) {
  if (non_finite(out, v)) return;
  if (std::signbit(v)) out += '-';
  if (v == 0) {
    out += "0.0";
    return;
  }
  const F a = std::fabs(v);
  const Digits g = shortest_digits(a);
  // Unlike the JSON forms, the choice rests on the magnitude, compared in the value's own width:
  // 0.0001 stays fixed ("0.0001"), and 0.00005 becomes "5e-5".
  if (a < F(1e-4) || a >= F(1e16)) {
    append_exponent(out, g, false);
  } else {
    append_fixed(out, g, true);
  }
}

template <class F>
void list_of(std::string& out, std::span<const F> values) {
  out += '[';
  bool first = true;
  // The separator goes before every item but the first, so an empty span gives "[]" and one value
  // gives "[x]".
  for (F v : values) {
    if (!first) out += ", ";
    first = false;
    list_number(out, v);
  }
  out += ']';
}

}  // namespace

void append_json_f32(std::string& out, float v) { json_number(out, v, -6, 12); }
void append_json_f64(std::string& out, double v) { json_number(out, v, -5, 15); }
void append_plain(std::string& out, double v) { plain_number(out, v); }
void append_plain(std::string& out, float v) { plain_number(out, v); }
void append_list_item(std::string& out, double v) { list_number(out, v); }
void append_list_item(std::string& out, float v) { list_number(out, v); }
void append_list(std::string& out, std::span<const float> values) { list_of(out, values); }
void append_list(std::string& out, std::span<const double> values) { list_of(out, values); }

// The casts at the call sites pick one overload of the overloaded append functions, which could
// not otherwise be passed as an argument.
template <class F, class V>
static std::string make(F f, V v) {
  std::string s;
  f(s, v);
  return s;
}

std::string json_f32(float v) { return make(static_cast<void (*)(std::string&, float)>(append_json_f32), v); }
std::string json_f64(double v) { return make(static_cast<void (*)(std::string&, double)>(append_json_f64), v); }
std::string plain(double v) { return make(static_cast<void (*)(std::string&, double)>(append_plain), v); }
std::string plain(float v) { return make(static_cast<void (*)(std::string&, float)>(append_plain), v); }
std::string list_item(double v) { return make(static_cast<void (*)(std::string&, double)>(append_list_item), v); }
std::string list_item(float v) { return make(static_cast<void (*)(std::string&, float)>(append_list_item), v); }
std::string list(std::span<const float> values) {
  std::string s;
  append_list(s, values);
  return s;
}
std::string list(std::span<const double> values) {
  std::string s;
  append_list(s, values);
  return s;
}

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

std::string quoted(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

}  // namespace korvane::text
