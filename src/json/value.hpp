// A JSON value as the reader produces it and the value builder assembles it:
// object entries stay in document order with repeated keys kept, and numbers
// keep their kind (non-negative integer, negative integer, float), because the
// reply readers judge a value by how it was written (1 is not 1.0).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <new>
#include <type_traits>
#include <utility>
#include <variant>  // std::bad_variant_access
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

namespace detail {
class Parser;  // the reader, which builds values in place
}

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
  std::string& as_string() { return checked<Kind::String>(u_.s); }
  const Array& items() const;
  Array& items() { return checked<Kind::Array>(u_.a); }
  const Object& members() const;
  Object& members() { return checked<Kind::Object>(u_.o); }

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
  friend class detail::Parser;

  template <class T>
  static constexpr Kind kind_of() {
    if constexpr (std::is_same_v<T, bool>) return Kind::Bool;
    if constexpr (std::is_same_v<T, std::uint64_t>) return Kind::UInt;
    if constexpr (std::is_same_v<T, std::int64_t>) return Kind::Int;
    if constexpr (std::is_same_v<T, double>) return Kind::Float;
    if constexpr (std::is_same_v<T, std::string>) return Kind::String;
    if constexpr (std::is_same_v<T, Array>) return Kind::Array;
    if constexpr (std::is_same_v<T, Object>) return Kind::Object;
  }
  // The mutable string and container accessors require the matching kind.
  template <Kind K, class T>
  T& checked(T& member) {
    if (kind_ != K) throw std::bad_variant_access();
    return member;
  }
  template <class T>
  T scalar() const;
  // Makes this value one of another kind, in place (the reader builds each
  // value in the slot it ends up in).
  template <class T, class... A>
  T& emplace(A&&... args);
  void destroy() noexcept;
  void destroy_owned() noexcept;  // a string, array or object
  void take(Value&& other) noexcept;
  void copy(const Value& other);

  // One kind at a time, told by kind_: a tagged union rather than a
  // std::variant, so that a scalar is made, moved and destroyed without a
  // dispatch (most values of a reply are scalars, and reading them is most of
  // the cost of reading a reply).
  union Storage {
    Storage() {}
    ~Storage() {}
    bool b;
    std::uint64_t u;
    std::int64_t i;
    double f;
    std::string s;
    Array a;
    Object o;
  } u_;
  Kind kind_ = Kind::Null;
  std::uint32_t begin_ = 0;
  std::uint32_t end_ = 0;
};

struct Member {
  // Provided rather than defaulted: a defaulted one makes `emplace_back()`
  // zero-fill the whole entry before constructing it, which costs more than
  // the rest of reading a short entry.
  Member() {}
  Member(std::string k, Value v, std::uint32_t c = 0) : key(std::move(k)), value(std::move(v)), colon(c) {}

  std::string key;
  Value value;
  // Byte index of the ':' after the key in the text read (0 when built):
  // where a repeated key is reported.
  std::uint32_t colon = 0;

  friend bool operator==(const Member& a, const Member& b) {
    return a.key == b.key && a.value == b.value;
  }
};

inline Value::Value() {}
inline Value::Value(const Value& other) : begin_(other.begin_), end_(other.end_) { copy(other); }
inline Value::Value(Value&& other) noexcept : begin_(other.begin_), end_(other.end_) { take(std::move(other)); }
inline Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value tmp(other);
    *this = std::move(tmp);
  }
  return *this;
}
inline Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    // Through a temporary: `other` may live inside this value (an element
    // taken out of its own array), and must not be destroyed before it moves.
    Value tmp(std::move(other));
    destroy();
    begin_ = tmp.begin_;
    end_ = tmp.end_;
    take(std::move(tmp));
  }
  return *this;
}
inline Value::~Value() { destroy(); }

inline void Value::destroy() noexcept {
  if (kind_ < Kind::String) {
    kind_ = Kind::Null;
    return;
  }
  destroy_owned();
}

inline void Value::destroy_owned() noexcept {
  switch (kind_) {
    case Kind::String: u_.s.~basic_string(); break;
    case Kind::Array: u_.a.~vector(); break;
    case Kind::Object: u_.o.~vector(); break;
    default: break;
  }
  kind_ = Kind::Null;
}

// Leaves `other` as it was for scalars and an empty string or container of
// its kind otherwise, as a moved-from std::variant did.
inline void Value::take(Value&& other) noexcept {
  kind_ = other.kind_;
  switch (kind_) {
    case Kind::String: ::new (&u_.s) std::string(std::move(other.u_.s)); break;
    case Kind::Array: ::new (&u_.a) Array(std::move(other.u_.a)); break;
    case Kind::Object: ::new (&u_.o) Object(std::move(other.u_.o)); break;
    default: u_.u = other.u_.u; break;  // every scalar fits in the 64 bits of u
  }
}

inline void Value::copy(const Value& other) {
  switch (other.kind_) {
    case Kind::String: ::new (&u_.s) std::string(other.u_.s); break;
    case Kind::Array: ::new (&u_.a) Array(other.u_.a); break;
    case Kind::Object: ::new (&u_.o) Object(other.u_.o); break;
    default: u_.u = other.u_.u; break;
  }
  kind_ = other.kind_;
}

template <class T, class... A>
T& Value::emplace(A&&... args) {
  destroy();
  T* p = ::new (static_cast<void*>(&u_)) T(std::forward<A>(args)...);
  kind_ = kind_of<T>();
  return *p;
}

template <class T>
T Value::scalar() const {
  if (kind_ != kind_of<T>()) return T{};
  if constexpr (std::is_same_v<T, bool>) return u_.b;
  if constexpr (std::is_same_v<T, std::uint64_t>) return u_.u;
  if constexpr (std::is_same_v<T, std::int64_t>) return u_.i;
  if constexpr (std::is_same_v<T, double>) return u_.f;
}

}  // namespace korvane::json
