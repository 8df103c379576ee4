// Typed reads out of JSON values: scalar conversions, records and tagged
// unions, with the data-error texts the reply readers report.
#include "json/record.hpp"

#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"

namespace korvane::json {

// ---------------------------------------------------------------- error texts

namespace {

// Data errors are built with line and column both zero; only the byte offset, when one is passed,
// ties them to a place in the text, and without one the offset stays at Error::no_offset.
Error data_error(std::string message, std::size_t offset = Error::no_offset) {
  return Error{Code::Data, std::move(message), 0, 0, offset};
}

// Where a fault in value `v` is reported when the value came from text: after
// a scalar (it has been taken whole), at the start of an array or object (only
// looked at).
std::size_t fault_offset(const Value& v) {
  return (v.is_array() || v.is_object()) ? v.begin() : v.end();
}

}  // namespace

// Each kind maps to the text that appears after "invalid type:" or "invalid value:". Floats are
// printed with append_json_f64 only when finite, because NaN and the infinities have no JSON
// number form and get fixed spellings instead.
std::string describe(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "null";
    case Kind::Bool: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::UInt: return fmt::format("integer `{}`", v.as_u64());
    case Kind::Int: return fmt::format("integer `{}`", v.as_i64());
    case Kind::Float: {
      std::string s = "floating point `";
      const double f = v.as_f64();
      if (std::isnan(f)) {
        s += "NaN";
      } else if (std::isinf(f)) {
        s += f < 0 ? "-inf" : "inf";
      } else {
        text::append_json_f64(s, f);
      }
      s += '`';
      return s;
    }
    case Kind::String: {
      std::string s = "string ";
      text::append_quoted(s, v.as_string());
      return s;
    }
    case Kind::Array: return "sequence";
    case Kind::Object: return "map";
  }
  // Reached only when kind() returns something other than the listed enumerators; it keeps the
  // function from ending without a return.
  return "value";
}

Error invalid_type(const Value& found, std::string_view expected) {
  return data_error(fmt::format("invalid type: {}, expected {}", describe(found), expected), fault_offset(found));
}

Error invalid_value(const Value& found, std::string_view expected) {
  return data_error(fmt::format("invalid value: {}, expected {}", describe(found), expected), fault_offset(found));
}

Error invalid_length(std::size_t n, std::string_view expected) {
  return data_error(fmt::format("invalid length {}, expected {}", n, expected));
}

// This and the other errors built without a value carry no offset, so each caller that knows a
// place sets e.offset itself afterwards.
Error missing_field(std::string_view key) { return data_error(fmt::format("missing field `{}`", key)); }

Error duplicate_field(std::string_view key) { return data_error(fmt::format("duplicate field `{}`", key)); }

// With names {"A", "B", "C"} and found "x" the third branch gives "unknown variant `x`, expected
// one of `A`, `B`, `C`"; with {"A", "B"} it gives "expected `A` or `B`".
Error unknown_variant(std::string_view found, std::span<const std::string_view> names) {
  if (names.empty()) return data_error(fmt::format("unknown variant `{}`, there are no variants", found));
  std::string expected;
  if (names.size() == 1) {
    expected = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    expected = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    expected = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) expected += ", ";
      expected += fmt::format("`{}`", names[i]);
    }
  }
  return data_error(fmt::format("unknown variant `{}`, expected {}", found, expected));
}

Error custom(std::string message) { return data_error(std::move(message)); }

std::string struct_expectation(std::string_view name, std::size_t n) {
  // The plural follows n: struct_expectation("P", 1) gives "struct P with 1 element", and n = 0 or
  // 2 gives "elements".
  return fmt::format("struct {} with {} element{}", name, n, n == 1 ? "" : "s");
}

// ---------------------------------------------------------------- scalars

template <> std::string_view type_name<std::uint8_t>() { return "u8"; }
template <> std::string_view type_name<std::uint16_t>() { return "u16"; }
template <> std::string_view type_name<std::uint32_t>() { return "u32"; }
template <> std::string_view type_name<std::uint64_t>() { return "u64"; }
template <> std::string_view type_name<std::int8_t>() { return "i8"; }
template <> std::string_view type_name<std::int16_t>() { return "i16"; }
template <> std::string_view type_name<std::int32_t>() { return "i32"; }
template <> std::string_view type_name<std::int64_t>() { return "i64"; }
template <> std::string_view type_name<float>() { return "f32"; }
template <> std::string_view type_name<double>() { return "f64"; }
template <> std::string_view type_name<bool>() { return "a boolean"; }
template <> std::string_view type_name<std::string>() { return "a string"; }

namespace {

// A UInt is checked against T's maximum and an Int against T's minimum. Any other kind, floats
// included, is a type error rather than a value error.
template <class T>
Result<T> get_integer(const Value& v) {
  using L = std::numeric_limits<T>;
  if (v.kind() == Kind::UInt) {
    // For T = u8, UInt 300 exceeds 255 and fails "invalid value: integer `300`, expected u8".
    if (v.as_u64() <= static_cast<std::uint64_t>(L::max())) return static_cast<T>(v.as_u64());
    return std::unexpected(invalid_value(v, type_name<T>()));
  }
  if (v.kind() == Kind::Int) {
    // For an unsigned T this branch is compiled out, so every Int value fails here, e.g. "invalid
    // value: integer `-1`, expected u32".
    if constexpr (L::is_signed) {
      if (v.as_i64() >= static_cast<std::int64_t>(L::min())) return static_cast<T>(v.as_i64());
    }
    return std::unexpected(invalid_value(v, type_name<T>()));
  }
  return std::unexpected(invalid_type(v, type_name<T>()));
}

// Nearest 32-bit value, an infinity beyond the range (no undefined
// out-of-range conversion).
float narrow(double d) {
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(FLT_MAX)) {
    // Halfway between FLT_MAX and the next power of two rounds to infinity.
    constexpr double limit = 0x1.ffffffp127;
    constexpr float inf = std::numeric_limits<float>::infinity();
    // limit is FLT_MAX plus half a float step. Between FLT_MAX and limit the nearer float is
    // FLT_MAX; at limit itself the tie goes to infinity, because FLT_MAX has an odd last mantissa
    // bit and round-to-nearest-even picks the even neighbour.
    if (std::fabs(d) >= limit) return d > 0 ? inf : -inf;
    return d > 0 ? FLT_MAX : -FLT_MAX;
  }
  // NaN, the infinities and doubles within float's range reach the cast, for which the conversion
  // is defined.
  return static_cast<float>(d);
}

}  // namespace

template <> Result<std::uint8_t> get<std::uint8_t>(const Value& v) { return get_integer<std::uint8_t>(v); }
template <> Result<std::uint16_t> get<std::uint16_t>(const Value& v) { return get_integer<std::uint16_t>(v); }
template <> Result<std::uint32_t> get<std::uint32_t>(const Value& v) { return get_integer<std::uint32_t>(v); }
template <> Result<std::uint64_t> get<std::uint64_t>(const Value& v) { return get_integer<std::uint64_t>(v); }
template <> Result<std::int8_t> get<std::int8_t>(const Value& v) { return get_integer<std::int8_t>(v); }
template <> Result<std::int16_t> get<std::int16_t>(const Value& v) { return get_integer<std::int16_t>(v); }
template <> Result<std::int32_t> get<std::int32_t>(const Value& v) { return get_integer<std::int32_t>(v); }
template <> Result<std::int64_t> get<std::int64_t>(const Value& v) { return get_integer<std::int64_t>(v); }

template <> Result<double> get<double>(const Value& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, type_name<double>()));
  return v.number();
}

template <> Result<float> get<float>(const Value& v) {
  switch (v.kind()) {
    // u64 and i64 values always lie inside float's range, so no narrowing step is needed; large
    // ones round, e.g. 16777217 (2^24 + 1) becomes 16777216.
    case Kind::UInt: return static_cast<float>(v.as_u64());
    case Kind::Int: return static_cast<float>(v.as_i64());
    case Kind::Float: return narrow(v.as_f64());
    default: return std::unexpected(invalid_type(v, type_name<float>()));
  }
}

template <> Result<bool> get<bool>(const Value& v) {
  if (!v.is_bool()) return std::unexpected(invalid_type(v, type_name<bool>()));
  return v.as_bool();
}

template <> Result<std::string> get<std::string>(const Value& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, type_name<std::string>()));
  return v.as_string();
}

// ---------------------------------------------------------------- records

RecordView RecordView::of_object(const Value& object, std::string_view skip_key) {
  RecordView r;
  r.whole_ = &object;
  r.object_ = true;
  r.skip_key_ = skip_key;
  // skipping_ records whether a skip key was given, so size() can return the member count without
  // scanning when there is none.
  r.skipping_ = !skip_key.empty();
  return r;
}

RecordView RecordView::of_array(const Value& array, std::size_t first) {
  RecordView r;
  r.whole_ = &array;
  r.object_ = false;
  // Clamping keeps size() from wrapping below zero: of_array on an empty array with first 1 stores
  // first_ 0 and reports size 0.
  r.first_ = std::min(first, array.items().size());
  return r;
}

std::size_t RecordView::size() const {
  if (!object_) return whole_->items().size() - first_;
  if (!skipping_) return whole_->members().size();
  std::size_t n = 0;
  // Every member under the skip key is left out of the count, not just the first one.
  for (const Member& m : whole_->members()) n += m.key != skip_key_;
  return n;
}

Result<void> read_record(const Value& v, std::string_view name, std::span<const Field> fields, FieldVisitor visit,
                         Origin origin) {
  // Both forms are read through a view that skips nothing and starts at element 0.
  if (v.is_object()) return read_record(RecordView::of_object(v), name, fields, visit, origin);
  if (v.is_array()) return read_record(RecordView::of_array(v), name, fields, visit, origin);
  return std::unexpected(invalid_type(v, fmt::format("struct {}", name)));
}

namespace {

// Fields are few (at most a dozen): a linear search by key beats hashing.
std::size_t field_index(std::span<const Field> fields, std::string_view key) {
  // Returning fields.size() means "no such field"; if two fields share a key, only the first can
  // ever match.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return i;
  }
  return fields.size();
}

Result<void> visit_field(const Field& field, std::size_t index, const Value& value, const FieldVisitor& visit) {
  if (field.optional && value.is_null()) return {};
  return visit(index, value);
}

Result<void> record_from_object(const RecordView& view, std::span<const Field> fields, const FieldVisitor& visit) {
  // Seen flags: a small fixed set covers every record; larger ones spill.
  bool small[32] = {};
  std::vector<bool> large;
  // The vector is allocated only for more than 32 fields. seen and mark choose between the two
  // stores with the same test, so an index below fields.size() is always in range.
  if (fields.size() > 32) large.assign(fields.size(), false);
  auto seen = [&](std::size_t i) -> bool { return fields.size() > 32 ? large[i] : small[i]; };
  auto mark = [&](std::size_t i) {
    if (fields.size() > 32) {
      large[i] = true;
    } else {
      small[i] = true;
    }
  };
  for (const Member& m : view.whole().members()) {
    // Members under the skip key, such as a tagged union's tag, never reach field lookup, so the
    // tag cannot collide with a content field of the same name.
    if (!view.skip_key().empty() && m.key == view.skip_key()) continue;
    const std::size_t i = field_index(fields, m.key);
    // Keys that name no field are ignored without any check on their values.
    if (i == fields.size()) continue;
    // The repeat is caught before its value is visited and is reported at the colon of the second
    // occurrence.
    if (seen(i)) {
      Error e = duplicate_field(m.key);
      e.offset = m.colon;
      return std::unexpected(std::move(e));
    }
    // The field is marked even when it is null and optional, so a later null for the same key
    // still counts as a duplicate.
    mark(i);
    if (auto r = visit_field(fields[i], i, m.value, visit); !r) return r;
  }
  // Fields are checked in list order, so the first required field that was never seen is the one
  // reported, placed at the object's end.
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!seen(i) && !fields[i].optional) {
      Error e = missing_field(fields[i].key);
      e.offset = view.whole().end();
      return std::unexpected(std::move(e));
    }
  }
  return {};
}

Result<void> record_from_array(const RecordView& view, std::string_view name, std::span<const Field> fields,
                               const FieldVisitor& visit, Origin origin) {
  const auto& items = view.whole().items();
  const std::size_t first = view.first();
  const std::size_t count = items.size() - first;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // With fields {a, b optional, c} and the array [1], b is passed over and c fails "invalid
    // length 2, expected struct N with 3 elements": the length reported is the index of the field,
    // not the array's size.
    if (i >= count) {
      if (fields[i].optional) continue;
      Error e = invalid_length(i, struct_expectation(name, fields.size()));
      e.offset = view.whole().end();
      return std::unexpected(std::move(e));
    }
    if (auto r = visit_field(fields[i], i, items[first + i], visit); !r) return r;
  }
  if (count > fields.size()) {
    if (origin == Origin::Text) {
      // Read straight from text the record stops after its last field and
      // finds more where the closing bracket belongs.
      Error e = custom(std::string(code_text(Code::TrailingCharacters)));
      e.code = Code::TrailingCharacters;
      e.offset = items[first + fields.size()].begin() + 1;
      return std::unexpected(std::move(e));
    }
    // With 2 fields and 3 elements this gives "invalid length 3, expected 2 elements in sequence".
    return std::unexpected(invalid_length(
        count, fmt::format("{} element{} in sequence", fields.size(), fields.size() == 1 ? "" : "s")));
  }
  return {};
}

}  // namespace

Result<void> read_record(const RecordView& view, std::string_view name, std::span<const Field> fields,
                         FieldVisitor visit, Origin origin) {
  if (view.is_object()) return record_from_object(view, fields, visit);
  return record_from_array(view, name, fields, visit, origin);
}

// ---------------------------------------------------------------- tagged unions

Result<std::size_t> read_variant(const Value& selector, std::span<const std::string_view> names) {
  if (selector.is_string()) {
    const std::string& s = selector.as_string();
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Names are compared in order, and the first equal one wins.
      if (names[i] == s) return i;
    }
    Error e = unknown_variant(s, names);
    // The unknown name is reported just after the selector string, as for any scalar fault.
    e.offset = selector.end();
    return std::unexpected(std::move(e));
  }
  if (selector.kind() == Kind::UInt) {
    // Only UInt selectors are taken as indexes; an Int falls through to the type error below. For
    // example, with 3 names, selector 3 fails "expected variant index 0 <= i < 3".
    if (selector.as_u64() < names.size()) return static_cast<std::size_t>(selector.as_u64());
    return std::unexpected(invalid_value(selector, fmt::format("variant index 0 <= i < {}", names.size())));
  }
  return std::unexpected(invalid_type(selector, "variant identifier"));
}

Result<Tagged> read_tagged(const Value& v, const Union& u) {
  if (v.is_object()) {
    const Member* tag = nullptr;
    std::size_t variant = 0;
    // Every member is scanned, so a second tag is found wherever it sits. The first tag's value is
    // read as soon as it is met, so a bad value is reported before any later duplicate.
    for (const Member& m : v.members()) {
      if (m.key != u.tag_key) continue;
      if (tag != nullptr) {
        Error e = duplicate_field(u.tag_key);
        e.offset = m.colon;
        return std::unexpected(std::move(e));
      }
      tag = &m;
      auto r = read_variant(m.value, u.names);
      if (!r) return std::unexpected(std::move(r.error()));
      variant = *r;
    }
    if (tag == nullptr) {
      Error e = missing_field(u.tag_key);
      e.offset = v.end();
      return std::unexpected(std::move(e));
    }
    // The content view leaves out the tag key, so read_record sees only the variant's own members.
    return Tagged{variant, RecordView::of_object(v, u.tag_key)};
  }
  if (v.is_array()) {
    // An empty array has no tag to read, so it reports the tag as missing, placed at the array's
    // end.
    if (v.items().empty()) {
      Error e = missing_field(u.tag_key);
      e.offset = v.end();
      return std::unexpected(std::move(e));
    }
    auto r = read_variant(v.items().front(), u.names);
    if (!r) return std::unexpected(std::move(r.error()));
    // The content starts at element 1, and field indexes count from there, so the tag is never
    // visited as a field.
    return Tagged{*r, RecordView::of_array(v, 1)};
  }
  return std::unexpected(invalid_type(v, fmt::format("internally tagged enum {}", u.name)));
}

}  // namespace korvane::json
