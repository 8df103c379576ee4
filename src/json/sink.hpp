// Writing JSON: one sink interface that a record's field table drives (keys
// and typed values, nested objects and arrays, in emission order) and its back
// ends: the compact writer (one line, the wire form), the indented writer (two
// blanks per level, the str() form) and the value builder (an in-memory Value
// whose keys keep emission order). The same emission therefore gives both texts
// with the same keys in the same order; they differ only in layout and in how
// 32-bit floats are printed (shortest 32-bit digits indented, the value widened
// to 64 bits on the wire).
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/value.hpp"

namespace korvane::json {

// Appends `s` as a JSON string: quotes, '\"' and '\\', \b \t \n \f \r, other
// characters below U+0020 as \u00xx (lower-case hex), everything else as is.
void append_escaped(std::string& out, std::string_view s);

class Sink {
 public:
  virtual ~Sink() = default;

  virtual void begin_object() = 0;
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  // Inside an object: the key of the next value.
  virtual void key(std::string_view k) = 0;

  virtual void null_value() = 0;
  virtual void bool_value(bool b) = 0;
  virtual void u64_value(std::uint64_t v) = 0;
  virtual void i64_value(std::int64_t v) = 0;
  virtual void f32_value(float v) = 0;   // NaN and infinities: null
  virtual void f64_value(double v) = 0;  // NaN and infinities: null
  virtual void string_value(std::string_view s) = 0;

  // Typed value by C++ type: unsigned and signed integers of any width, float
  // (f32), double (f64), bool, strings, nullptr (null).
  template <class T>
  void value(const T& v) {
    using U = std::remove_cvref_t<T>;
    if constexpr (std::is_same_v<U, bool>) {
      bool_value(v);
    } else if constexpr (std::is_same_v<U, std::nullptr_t>) {
      null_value();
    } else if constexpr (std::unsigned_integral<U>) {
      u64_value(v);
    } else if constexpr (std::signed_integral<U>) {
      i64_value(v);
    } else if constexpr (std::is_same_v<U, float>) {
      f32_value(v);
    } else if constexpr (std::is_same_v<U, double>) {
      f64_value(v);
    } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
      string_value(std::string_view(v));
    } else {
      static_assert(sizeof(U) == 0, "no JSON form for this type");
    }
  }

  // key + typed value.
  template <class T>
  void entry(std::string_view k, const T& v) {
    key(k);
    value(v);
  }
  // key + begin of a nested object / array (closed by end_object / end_array).
  void begin_object(std::string_view k) {
    key(k);
    begin_object();
  }
  void begin_array(std::string_view k) {
    key(k);
    begin_array();
  }

  // Emits a whole value (floats as 64-bit values).
  void write(const Value& v);
};

// Shared bookkeeping of the two text writers: where a separator is due.
class TextWriterBase : public Sink {
 public:
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }
  void clear();

 protected:
  struct Frame {
    bool object;
    bool has_entries;
  };
  std::string out_;
  std::vector<Frame> frames_;
  bool after_key_ = false;
};

// The wire form: no blanks, no line breaks. 32-bit floats are widened to 64
// bits and printed with 64-bit digits (0.1f -> 0.10000000149011612) unless
// constructed with F32::Shortest (32-bit digits, as in a JSON file of 32-bit
// values).
class CompactWriter final : public TextWriterBase {
 public:
  enum class F32 : std::uint8_t { Widened, Shortest };
  explicit CompactWriter(F32 f32 = F32::Widened) : f32_(f32) {}

  void begin_object() override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void key(std::string_view k) override;
  void null_value() override;
  void bool_value(bool b) override;
  void u64_value(std::uint64_t v) override;
  void i64_value(std::int64_t v) override;
  void f32_value(float v) override;
  void f64_value(double v) override;
  void string_value(std::string_view s) override;
  using Sink::begin_array;
  using Sink::begin_object;

 private:
  void before_value();
  F32 f32_;
};

// The str() form: "{", each entry on its own line indented by two blanks per
// level as "key": value, "," after all but the last, the closing brace on its
// own line at the enclosing level, nested objects opening on their key's line,
// "{}" for an empty object, no line break at the end. Arrays likewise with
// "[" / "]" ("[]" when empty). 32-bit floats print with 32-bit digits.
class IndentedWriter final : public TextWriterBase {
 public:
  void begin_object() override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void key(std::string_view k) override;
  void null_value() override;
  void bool_value(bool b) override;
  void u64_value(std::uint64_t v) override;
  void i64_value(std::int64_t v) override;
  void f32_value(float v) override;
  void f64_value(double v) override;
  void string_value(std::string_view s) override;
  using Sink::begin_array;
  using Sink::begin_object;

 private:
  void before_value();
  void open(char c, bool object);
  void close(char c);
  void indent();
};

// A number that JSON cannot carry (NaN or an infinity) and where it stood:
// the keys from the outermost object in, joined by '.', an array item as
// "[i]" ("JointAngle.J1", "Time").
struct NonFinite {
  std::string path;
  double value = 0;
};

// Builds a Value with entries in emission order. 32-bit floats are stored
// widened to 64 bits (the value that goes on the wire); NaN and infinities as
// null, the first of them also noted with its path, for a caller that must
// refuse such a value rather than send null in its place.
class ValueBuilder final : public Sink {
 public:
  void begin_object() override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void key(std::string_view k) override;
  void null_value() override;
  void bool_value(bool b) override;
  void u64_value(std::uint64_t v) override;
  void i64_value(std::int64_t v) override;
  void f32_value(float v) override;
  void f64_value(double v) override;
  void string_value(std::string_view s) override;
  using Sink::begin_array;
  using Sink::begin_object;

  // The finished value (the first top-level value emitted).
  Value take() { return std::move(root_); }
  // The first number emitted that is not finite, if any.
  const std::optional<NonFinite>& first_non_finite() const { return non_finite_; }

 private:
  void put(Value v);
  void open(Value container);
  // The path of the value about to be put.
  std::string path_of_next() const;
  Value root_;
  std::vector<Value*> stack_;
  std::string pending_key_;
  std::optional<NonFinite> non_finite_;
};

// A value printed in the compact and in the indented form.
std::string to_compact(const Value& v);
std::string to_indented(const Value& v);

}  // namespace korvane::json
