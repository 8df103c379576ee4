// str() of the HMI records, derived from their field tables:
//   "Name { field: value, field: value }"
// floats in their shortest plain form, integers in decimal, booleans as
// true/false, enum members by name, texts as they are, nested records in the
// same form, fixed arrays as "[a, b, c]".
#pragma once

#include <array>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "core/text.hpp"
#include "records/enums.hpp"
#include "records/fields.hpp"

namespace korvane::hmi {

template <records::Record R>
void append_record_text(std::string& out, const R& r);

template <class T>
void append_field_text(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, float>) {
    text::append_plain(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    fmt::format_to(std::back_inserter(out), "{}", v);
  } else if constexpr (std::is_enum_v<T>) {
    const auto* m = records::enum_member(v);
    out += m ? m->name : "?";
  } else if constexpr (std::is_same_v<T, std::string>) {
    out += v;
  } else if constexpr (records::Record<T>) {
    append_record_text(out, v);
  } else {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out += ", ";
      append_field_text(out, v[i]);
    }
    out += ']';
  }
}

template <records::Record R>
void append_record_text(std::string& out, const R& r) {
  out += R::kName;
  out += " { ";
  bool first = true;
  records::for_each_field<R>([&](const auto& f) {
    if (!first) out += ", ";
    first = false;
    out += f.attr;
    out += ": ";
    append_field_text(out, r.*(f.member));
  });
  out += " }";
}

template <records::Record R>
std::string record_text(const R& r) {
  std::string out;
  append_record_text(out, r);
  return out;
}

}  // namespace korvane::hmi
