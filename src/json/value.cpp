// JSON value construction and comparison.
#include "json/value.hpp"

#include <bit>

namespace korvane::json {

// Each factory starts from a null value and emplaces the payload, which also sets the kind.
Value Value::boolean(bool b) {
  Value v;
  v.emplace<bool>(b);
  return v;
}

Value Value::from_u64(std::uint64_t u) {
  Value v;
  v.emplace<std::uint64_t>(u);
  return v;
}

Value Value::from_i64(std::int64_t i) {
  // from_i64(5) is UInt and equals from_u64(5); only negative values are stored as Int.
  if (i >= 0) return from_u64(static_cast<std::uint64_t>(i));
  Value v;
  v.emplace<std::int64_t>(i);
  return v;
}

Value Value::from_f64(double f) {
  Value v;
  v.emplace<double>(f);
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.emplace<std::string>(std::move(s));
  return v;
}

Value Value::array() { return array(Array{}); }
Value Value::object() { return object(Object{}); }

Value Value::array(Array items) {
  Value v;
  v.emplace<Array>(std::move(items));
  return v;
}

Value Value::object(Object members) {
  Value v;
  v.emplace<Object>(std::move(members));
  return v;
}

// Integers above 2^53 round to the nearest double; non-numbers give 0.0.
double Value::number() const {
  switch (kind()) {
    case Kind::UInt: return static_cast<double>(as_u64());
    case Kind::Int: return static_cast<double>(as_i64());
    case Kind::Float: return as_f64();
    default: return 0.0;
  }
}

const std::string& Value::as_string() const {
  // A static empty lets the const accessors return a reference for any kind.
  static const std::string empty;
  return kind_ == Kind::String ? u_.s : empty;
}

const Value::Array& Value::items() const {
  static const Array empty;
  return kind_ == Kind::Array ? u_.a : empty;
}

const Value::Object& Value::members() const {
  static const Object empty;
  return kind_ == Kind::Object ? u_.o : empty;
}

// Linear scan in document order: with repeated keys the first wins. A non-object has no members
// and gives nullptr.
const Value* Value::find(std::string_view key) const {
  for (const Member& m : members()) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value& Value::add(std::string key, Value value) {
  // The mutable accessor throws std::bad_variant_access unless this is an object.
  Object& members = this->members();
  members.push_back(Member{std::move(key), std::move(value), 0});
  return members.back().value;
}

Value& Value::push(Value value) {
  Array& items = this->items();
  items.push_back(std::move(value));
  return items.back();
}

bool operator==(const Value& a, const Value& b) {
  // UInt and Int never compare equal; from_i64 stores non-negative values as UInt so built and
  // read values match.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.as_bool() == b.as_bool();
    case Kind::UInt: return a.as_u64() == b.as_u64();
    case Kind::Int: return a.as_i64() == b.as_i64();
    // NaNs with different payloads compare unequal.
    case Kind::Float: return std::bit_cast<std::uint64_t>(a.as_f64()) == std::bit_cast<std::uint64_t>(b.as_f64());
    case Kind::String: return a.as_string() == b.as_string();
    case Kind::Array: return a.items() == b.items();
    case Kind::Object: return a.members() == b.members();
  }
  return false;
}

}  // namespace korvane::json
