// JSON value construction and comparison.
#include "json/value.hpp"

#include <bit>

namespace korvane::json {

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.scalar_.b = b;
  return v;
}

Value Value::from_u64(std::uint64_t u) {
  Value v;
  v.kind_ = Kind::UInt;
  v.scalar_.u = u;
  return v;
}

Value Value::from_i64(std::int64_t i) {
  if (i >= 0) return from_u64(static_cast<std::uint64_t>(i));
  Value v;
  v.kind_ = Kind::Int;
  v.scalar_.i = i;
  return v;
}

Value Value::from_f64(double f) {
  Value v;
  v.kind_ = Kind::Float;
  v.scalar_.f = f;
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.string_ = std::move(s);
  return v;
}

Value Value::array() { return array(Array{}); }
Value Value::object() { return object(Object{}); }

Value Value::array(Array items) {
  Value v;
  v.kind_ = Kind::Array;
  v.items_ = std::move(items);
  return v;
}

Value Value::object(Object members) {
  Value v;
  v.kind_ = Kind::Object;
  v.members_ = std::move(members);
  return v;
}

double Value::number() const {
  switch (kind_) {
    case Kind::UInt: return static_cast<double>(scalar_.u);
    case Kind::Int: return static_cast<double>(scalar_.i);
    case Kind::Float: return scalar_.f;
    default: return 0.0;
  }
}

const Value* Value::find(std::string_view key) const {
  for (const Member& m : members_) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Value& Value::add(std::string key, Value value) {
  members_.push_back(Member{std::move(key), std::move(value), 0});
  return members_.back().value;
}

Value& Value::push(Value value) {
  items_.push_back(std::move(value));
  return items_.back();
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return a.scalar_.b == b.scalar_.b;
    case Kind::UInt: return a.scalar_.u == b.scalar_.u;
    case Kind::Int: return a.scalar_.i == b.scalar_.i;
    case Kind::Float: return std::bit_cast<std::uint64_t>(a.scalar_.f) == std::bit_cast<std::uint64_t>(b.scalar_.f);
    case Kind::String: return a.string_ == b.string_;
    case Kind::Array: return a.items_ == b.items_;
    case Kind::Object: return a.members_ == b.members_;
  }
  return false;
}

}  // namespace korvane::json
