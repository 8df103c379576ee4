// Fuzzes the JSON reader and the float layouts. Invariants: an accepted text,
// written compactly and indented, reads back to an equal value (kinds, key
// order, repeated keys and float bits kept); a refused text carries a position
// inside the text; every number read, as a 64-bit and as a 32-bit value, reads
// back unchanged from each of its text layouts; the record and tag readers
// never fail on anything but data errors.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/sink.hpp"

using namespace korvane;
using namespace korvane::json;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::array<std::string_view, 3> names{"FRC_Initialize", "FRC_Abort", "FRC_Reset"};
constexpr std::array<Field, 3> fields{{{"ErrorID"}, {"Count", true}, {"ErrorData"}}};

// The line and column of an error lie inside the text: at most one past the
// last byte of its line.
void check_position(std::string_view text, const Error& e) {
  check(e.line >= 1 && !e.message.empty());
  std::size_t start = 0;
  for (std::size_t line = 1; line < e.line; ++line) {
    const std::size_t nl = text.find('\n', start);
    check(nl != std::string_view::npos);
    start = nl + 1;
  }
  const std::size_t nl = text.find('\n', start);
  const std::size_t length = (nl == std::string_view::npos ? text.size() : nl) - start;
  check(e.column <= length + 1);
}

template <class F>
bool same(F a, F b) {
  return std::bit_cast<std::conditional_t<sizeof(F) == 4, std::uint32_t, std::uint64_t>>(a) ==
         std::bit_cast<std::conditional_t<sizeof(F) == 4, std::uint32_t, std::uint64_t>>(b);
}

// A layout's text reads back to the value (NaN and the infinities have their
// own words and are left out here).
template <class F>
void check_reads_back(const std::string& s, F v) {
  if (!std::isfinite(v)) return;
  F back{};
  const auto r = std::from_chars(s.data(), s.data() + s.size(), back);
  check(r.ec == std::errc() && r.ptr == s.data() + s.size() && same(back, v));
}

template <class F>
void check_layouts(F v) {
  check_reads_back(text::plain(v), v);
  check_reads_back(text::list_item(v), v);
  // The single-value form never has an exponent.
  check(text::plain(v).find('e') == std::string::npos);
}

void check_numbers(const Value& v) {
  switch (v.kind()) {
    case Kind::UInt:
    case Kind::Int:
    case Kind::Float: {
      const double d = v.number();
      const auto f = static_cast<float>(std::clamp(d, -3.4e38, 3.4e38));
      check_layouts(d);
      check_layouts(f);
      check_reads_back(text::json_f64(d), d);
      check_reads_back(text::json_f32(f), f);
      check_reads_back(text::json_f64(static_cast<double>(f)), static_cast<double>(f));
      break;
    }
    case Kind::Array:
      for (const Value& item : v.items()) check_numbers(item);
      break;
    case Kind::Object:
      for (const Member& m : v.members()) check_numbers(m.value);
      break;
    default: break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = read(text);
  if (!v) {
    check_position(text, v.error());
    return 0;
  }
  auto compact = read(to_compact(*v));
  check(compact.has_value() && *compact == *v);
  auto indented = read(to_indented(*v));
  check(indented.has_value() && *indented == *v);
  check_numbers(*v);

  auto tagged = read_tagged(*v, Union{"Command", "CommandResponse", names});
  if (tagged) {
    auto r = read_record(tagged->content, "R", fields, [](std::size_t i, const Value& x) -> Result<void> {
      if (i == 1) return get<std::uint8_t>(x).has_value() ? Result<void>{} : std::unexpected(get<std::uint8_t>(x).error());
      if (i == 2) {
        std::string s;
        return get_into(x, s);
      }
      float f = 0;
      return get_into(x, f);
    }, Origin::Text);
    if (!r) {
      const Error located = locate(r.error(), text);
      check(!located.message.empty());
      if (located.line != 0) check_position(text, located);
    }
  }
  return 0;
}
