// A JSON value as the reader produces it and the value builder assembles it:
// object entries stay in document order with repeated keys kept, and numbers
// keep their kind (non-negative integer, negative integer, float), because the
// reply readers judge a value by how it was written (1 is not 1.0).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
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

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::UInt || kind() == Kind::Int || kind() == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Accessors. For a value of another kind the scalar ones give 0 / false,
  // the const string and container ones an empty one; the mutable string and
  // container accessors require the matching kind.
  bool as_bool() const { return scalar<bool>(); }
  std::uint64_t as_u64() const { return scalar<std::uint64_t>(); }
  std::int64_t as_i64() const { return scalar<std::int64_t>(); }
  double as_f64() const { return scalar<double>(); }
  // Any number as a double (integers converted to the nearest double).
  double number() const;
  const std::string& as_string() const;
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& items() const;
  Array& items() { return std::get<Array>(v_); }
  const Object& members() const;
  Object& members() { return std::get<Object>(v_); }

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
  template <class T>
  T scalar() const {
    const T* p = std::get_if<T>(&v_);
    return p ? *p : T{};
  }

  // Alternatives in the order of Kind, so the index is the kind. Holding one
  // alternative at a time keeps a value small (most are scalars), which is
  // most of the cost of reading a reply.
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> v_;
  std::uint32_t begin_ = 0;
  std::uint32_t end_ = 0;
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
