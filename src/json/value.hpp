// A JSON value as the reader produces it and the value builder assembles it:
// object entries stay in document order with repeated keys kept, and numbers
// keep their kind (non-negative integer, negative integer, float), because the
// reply readers judge a value by how it was written (1 is not 1.0).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvane::json {

enum class Kind : std::uint8_t {
  Null,
  Bool,
  UInt,    // integral literal 0 ..= 2^64-1
  Int,     // negative integral literal within 64 bits
  Float,   // every other number (fraction, exponent, "-0", longer integers)
  String,
  Array,
  Object,
};

struct Member;

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  // Special members are defined after Member is complete (below).
  Value();  // null
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
  static Value null() { return {}; }
  static Value boolean(bool b);
  static Value from_u64(std::uint64_t v);
  // Non-negative values are stored as UInt, as the reader reads them back.
  static Value from_i64(std::int64_t v);
  static Value from_f64(double v);
  static Value string(std::string s);
  static Value array();
  static Value array(Array items);
  static Value object();
  static Value object(Object members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::UInt || kind_ == Kind::Int || kind_ == Kind::Float; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }

  // Accessors; each requires the matching kind.
  bool as_bool() const { return scalar_.b; }
  std::uint64_t as_u64() const { return scalar_.u; }
  std::int64_t as_i64() const { return scalar_.i; }
  double as_f64() const { return scalar_.f; }
  // Any number as a double (integers converted to the nearest double).
  double number() const;
  const std::string& as_string() const { return string_; }
  std::string& as_string() { return string_; }
  const Array& items() const { return items_; }
  Array& items() { return items_; }
  const Object& members() const { return members_; }
  Object& members() { return members_; }

  // Object: the first entry with this key, or nullptr.
  const Value* find(std::string_view key) const;
  // Object: appends an entry (keys are not checked for repeats).
  Value& add(std::string key, Value value);
  // Array: appends an element.
  Value& push(Value value);

  // Where the value stood in the text it was read from: byte index of its
  // first character and one past its last (both 0 for built values).
  std::uint32_t begin() const { return begin_; }
  std::uint32_t end() const { return end_; }
  void set_span(std::uint32_t begin, std::uint32_t end) {
    begin_ = begin;
    end_ = end;
  }

  // Deep equality of kind and content; floats compare by bit pattern (so
  // -0.0 differs from 0.0 and a NaN equals itself). Spans are ignored.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::Null;
  std::uint32_t begin_ = 0;
  std::uint32_t end_ = 0;
  union Scalar {
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
  } scalar_{.u = 0};
  std::string string_;
  Array items_;
  Object members_;
};

struct Member {
  std::string key;
  Value value;
  // Byte index of the ':' after the key in the text read (0 when built):
  // where a repeated key is reported.
  std::uint32_t colon = 0;

  friend bool operator==(const Member& a, const Member& b) {
    return a.key == b.key && a.value == b.value;
  }
};

inline Value::Value() = default;
inline Value::Value(const Value&) = default;
inline Value::Value(Value&&) noexcept = default;
inline Value& Value::operator=(const Value&) = default;
inline Value& Value::operator=(Value&&) noexcept = default;
inline Value::~Value() = default;

}  // namespace korvane::json
