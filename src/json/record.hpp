// Reading typed records out of read JSON values: scalar conversions with the
// reader's data-error texts, records from an object (keys in any order,
// unknown keys skipped, repeated and missing fields reported) or from an array
// of exactly the record's fields, and tagged unions selected by variant name or
// index. A record is described once as a list of fields; `read_record` walks
// the value and hands each field's value to the caller's visitor, which
// converts it with `get<T>` and stores it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/error.hpp"
#include "json/value.hpp"

namespace korvane::json {

// ---------------------------------------------------------------- error texts

// "integer `5`", "integer `-1`", "floating point `1.0`", "string \"x\"",
// "boolean `true`", "null", "sequence", "map".
std::string describe(const Value& v);
// "invalid type: <describe(found)>, expected <expected>"
Error invalid_type(const Value& found, std::string_view expected);
// "invalid value: <describe(found)>, expected <expected>"
Error invalid_value(const Value& found, std::string_view expected);
// "invalid length <n>, expected <expected>"
Error invalid_length(std::size_t n, std::string_view expected);
// "missing field `<key>`"
Error missing_field(std::string_view key);
// "duplicate field `<key>`"
Error duplicate_field(std::string_view key);
// "unknown variant `<found>`, expected one of `A`, `B`, ..." ("`A`" for one
// name, "`A` or `B`" for two, ", there are no variants" for none).
Error unknown_variant(std::string_view found, std::span<const std::string_view> names);
// A data error with the caller's own message.
Error custom(std::string message);
// "struct <name> with <n> elements" ("element" for one).
std::string struct_expectation(std::string_view name, std::size_t n);

// ---------------------------------------------------------------- scalars

// Converts a value to T, one of u8..u64, i8..i64, float, double, bool,
// std::string. Integers take only JSON integers inside T's range (out of range:
// invalid value, expected "u8"...; a float or a non-number: invalid type);
// float and double take any number (a double beyond the 32-bit range becomes
// an infinity); bool takes a boolean ("a boolean"), std::string a string
// ("a string"). Errors remember the value's place for `locate`.
template <class T>
Result<T> get(const Value& v);

// As `get`, but null gives an absent value.
template <class T>
Result<std::optional<T>> get_optional(const Value& v) {
  if (v.is_null()) return std::optional<T>{};
  auto r = get<T>(v);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>{std::move(*r)};
}

// The value under `key` of an object (its first entry) as T; none when the
// value is no object, has no such entry, or the entry does not convert.
template <class T>
std::optional<T> find_as(const Value& v, std::string_view key) {
  const Value* m = v.is_object() ? v.find(key) : nullptr;
  if (m == nullptr) return std::nullopt;
  auto r = get<T>(*m);
  return r ? std::optional<T>(std::move(*r)) : std::nullopt;
}

// Converts and stores into `dest`: the usual body of a field visitor's case
// (an optional destination is set; null never reaches it through read_record).
template <class T>
Result<void> get_into(const Value& v, T& dest) {
  auto r = get<T>(v);
  if (!r) return std::unexpected(std::move(r.error()));
  dest = std::move(*r);
  return {};
}
template <class T>
Result<void> get_into(const Value& v, std::optional<T>& dest) {
  if (v.is_null()) {
    dest.reset();
    return {};
  }
  auto r = get<T>(v);
  if (!r) return std::unexpected(std::move(r.error()));
  dest = std::move(*r);
  return {};
}

// The expectation text of a scalar type ("u32", "f32", "a string", ...).
template <class T>
std::string_view type_name();

// The supported types (defined in record.cpp).
template <> Result<std::uint8_t> get<std::uint8_t>(const Value& v);
template <> Result<std::uint16_t> get<std::uint16_t>(const Value& v);
template <> Result<std::uint32_t> get<std::uint32_t>(const Value& v);
template <> Result<std::uint64_t> get<std::uint64_t>(const Value& v);
template <> Result<std::int8_t> get<std::int8_t>(const Value& v);
template <> Result<std::int16_t> get<std::int16_t>(const Value& v);
template <> Result<std::int32_t> get<std::int32_t>(const Value& v);
template <> Result<std::int64_t> get<std::int64_t>(const Value& v);
template <> Result<float> get<float>(const Value& v);
template <> Result<double> get<double>(const Value& v);
template <> Result<bool> get<bool>(const Value& v);
template <> Result<std::string> get<std::string>(const Value& v);
template <> std::string_view type_name<std::uint8_t>();
template <> std::string_view type_name<std::uint16_t>();
template <> std::string_view type_name<std::uint32_t>();
template <> std::string_view type_name<std::uint64_t>();
template <> std::string_view type_name<std::int8_t>();
template <> std::string_view type_name<std::int16_t>();
template <> std::string_view type_name<std::int32_t>();
template <> std::string_view type_name<std::int64_t>();
template <> std::string_view type_name<float>();
template <> std::string_view type_name<double>();
template <> std::string_view type_name<bool>();
template <> std::string_view type_name<std::string>();

// ---------------------------------------------------------------- records

// How the value being read came to be. `Buffer`: a reply read into a value
// first and then tried as several kinds (no positions; elements left over in an
// array are "invalid length <n>, expected <m> elements in sequence").
// `Text`: a text read straight into one record (the caller `locate`s the error;
// elements left over are "trailing characters" at the first extra element).
enum class Origin : std::uint8_t { Buffer, Text };

struct Field {
  std::string_view key;
  bool optional = false;  // may be missing, null or beyond the array's end
};

// The entries a record is read from: an object's members (optionally less the
// members under one key, the tag of a tagged union) or an array's elements
// (optionally from some index on, after the tag).
class RecordView {
 public:
  static RecordView of_object(const Value& object, std::string_view skip_key = {});
  static RecordView of_array(const Value& array, std::size_t first = 0);

  bool is_object() const { return object_; }
  const Value& whole() const { return *whole_; }
  std::string_view skip_key() const { return skip_key_; }
  std::size_t first() const { return first_; }
  // Object: members other than the skipped key; array: elements from first().
  std::size_t size() const;

 private:
  const Value* whole_ = nullptr;
  bool object_ = false;
  std::string_view skip_key_;
  bool skipping_ = false;
  std::size_t first_ = 0;
};

// The caller's side of a record read: gets each field's value (field index in
// the field list) and converts and stores it. A non-owning reference to any
// callable `Result<void>(std::size_t, const Value&)`.
class FieldVisitor {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FieldVisitor>)
  FieldVisitor(F&& f)  // NOLINT: implicit on purpose, lambdas are passed directly
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, std::size_t i, const Value& v) -> Result<void> {
          return (*static_cast<std::remove_reference_t<F>*>(o))(i, v);
        }) {}
  Result<void> operator()(std::size_t index, const Value& v) const { return call_(object_, index, v); }

 private:
  void* object_;
  Result<void> (*call_)(void*, std::size_t, const Value&);
};

// Reads record `name` (for "struct <name>" texts) with these fields.
// Object form: for each member whose key is a field's key, in member order, a
// repeat of an earlier one fails "duplicate field" (before its value is looked
// at); otherwise the visitor gets the value, except null for an optional field,
// which stays absent. Other keys are skipped. Then the first non-optional field
// not seen fails "missing field".
// Array form: elements fill the fields in order (null leaves an optional field
// absent); an array ending before a non-optional field fails "invalid length
// <field index>, expected struct <name> with <n> elements"; one ending before
// an optional field leaves it and later optional ones absent; elements beyond
// the last field fail as described at `Origin`.
// Any other value fails "invalid type: ..., expected struct <name>".
Result<void> read_record(const Value& v, std::string_view name, std::span<const Field> fields,
                         FieldVisitor visit, Origin origin = Origin::Buffer);
Result<void> read_record(const RecordView& view, std::string_view name, std::span<const Field> fields,
                         FieldVisitor visit, Origin origin = Origin::Buffer);

// ---------------------------------------------------------------- tagged unions

// A variant selector: a string equal (byte for byte) to one of `names`, or a
// non-negative integer below names.size(). Otherwise "unknown variant",
// "invalid value: integer `n`, expected variant index 0 <= i < N" or
// "invalid type: ..., expected variant identifier".
Result<std::size_t> read_variant(const Value& selector, std::span<const std::string_view> names);

struct Union {
  std::string_view tag_key;                  // "Command"
  std::string_view name;                     // "CommandResponse"
  std::span<const std::string_view> names;   // wire names in variant order
};

struct Tagged {
  std::size_t variant = 0;
  RecordView content;  // the rest of the object or array, for read_record
};

// An internally tagged union: an object with exactly one member under the tag
// key (anywhere among its members; a second one is "duplicate field", none
// "missing field"), the others forming the variant's content; or an array whose
// first element is the tag and whose other elements are the content (empty:
// "missing field"). Any other value: "invalid type: ..., expected internally
// tagged enum <name>". The tag's value is read by read_variant when it is met.
Result<Tagged> read_tagged(const Value& v, const Union& u);

// Reads one whole text into a record: the value (syntax errors), then
// `read(value)` with the error located in the text, then the end of the text
// ("trailing characters"). `read` is any callable Result<T>(const Value&).
template <class F>
auto read_text(std::string_view text, F&& read)
    -> decltype(read(std::declval<const Value&>()));

}  // namespace korvane::json

#include "json/record_inl.hpp"
