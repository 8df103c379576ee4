// The record engine. A record table describes a plain struct once: its name
// (`kName`, the Python class name) and a tuple of fields, each tying a member to
// its JSON key and, when Python sees it, to its attribute and constructor
// argument. Generic code derives the rest from that one description: JSON
// writing and reading (json_fields.hpp), the Python attributes, constructor and
// enum classes (records_py.hpp); a subsystem may derive a face of its own from
// the same table (HMI's str() form). A coded field is an enum with an enum table
// (enums.hpp). A new record is a new table and nothing else. `Flag` and
// `SequenceId`, further down, are wire value forms used by RMI's records; they
// sit here because the engine writes, reads and binds them.
//
// How a subsystem adds one: a plain struct with its table,
//
//   struct FrameData {
//     float x = 0, y = 0;
//     static constexpr std::string_view kName = "FrameData";
//     static constexpr auto fields() {
//       return std::tuple{records::field("x", &FrameData::x, "x"),
//                         records::field("y", &FrameData::y, "y")};
//     }
//   };
//
// then binds it with records_py.hpp's record_class and bind_record_attributes.
// RMI's member and packet records and HMI's value records are built this way.
// The engine's names live in namespace korvane::records (its Python face in
// korvane::records::py) and belong to no subsystem: a subsystem names them
// records::field, records::Record and so on, or brings them in once in a
// header of its own, as rmi/record_engine.hpp does for RMI.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace korvane::records {

// How a request's Python constructor treats a field that Python sees.
struct ConstructorRule {
  bool param = true;          // false: set through its attribute only, starting at its default
  std::int64_t clamp_lo = 0;  // clamp_lo <= clamp_hi: the argument is narrowed into that range
  std::int64_t clamp_hi = -1;
  constexpr bool clamps() const { return clamp_lo <= clamp_hi; }
};

// One field of record R holding a T.
template <class R, class T>
struct Field {
  using Record = R;
  using Type = T;
  std::string_view key;        // JSON key
  T R::*member;
  std::string_view attr = {};  // Python attribute; empty when Python does not see the field
  std::string_view arg = {};   // constructor argument, when it is not named like the attribute
  ConstructorRule ctor = {};
};

// A field whose record's keys are written into the enclosing object, with no
// key of its own (a local condition block, the offset register numbers).
template <class R, class T>
struct Flatten {
  using Record = R;
  using Type = T;
  T R::*member;
  std::string_view attr = {};
  std::string_view arg = {};
  ConstructorRule ctor = {};
};

// Names are string literals: the Python layer hands them on as C strings.
template <class R, class T>
constexpr Field<R, T> field(std::string_view key, T R::*member, std::string_view attr = {},
                            std::string_view arg = {}) {
  return {key, member, attr, arg, {}};
}

template <class R, class T>
constexpr Flatten<R, T> flatten(T R::*member, std::string_view attr = {}, std::string_view arg = {}) {
  return {member, attr, arg, {}};
}

// A field that Python sets through its attribute, never through the constructor.
template <class F>
constexpr F attribute_only(F f) {
  f.ctor.param = false;
  return f;
}

// A constructor argument that is narrowed into [lo, hi] after its range check
// (the attribute stores what it is given).
template <class F>
constexpr F clamped_on_construction(F f, std::int64_t lo, std::int64_t hi) {
  f.ctor.clamp_lo = lo;
  f.ctor.clamp_hi = hi;
  return f;
}

template <class F> struct is_flatten : std::false_type {};
template <class R, class T> struct is_flatten<Flatten<R, T>> : std::true_type {};

// A record type: `static constexpr std::string_view kName` and
// `static constexpr auto fields()` returning a tuple of Field / Flatten.
template <class R>
concept Record = requires {
  { R::kName } -> std::convertible_to<std::string_view>;
  R::fields();
};

template <Record R>
inline constexpr std::size_t field_count = std::tuple_size_v<decltype(R::fields())>;

// Calls f(field) for each field descriptor of R, in declared order.
template <Record R, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](auto... fs) { (f(fs), ...); }, R::fields());
}

// Wire value forms used by RMI's records.
// A flag: written "ON" when set and left out otherwise (never "OFF", never a
// JSON boolean), as the controller expects.
struct Flag {
  bool on = false;
  friend bool operator==(const Flag&, const Flag&) = default;
};
// An instruction's sequence id: null while 0, that is until the driver numbers
// the copy it sends.
struct SequenceId {
  std::uint32_t value = 0;
  friend bool operator==(const SequenceId&, const SequenceId&) = default;
};

// The `optional<T>` of an optional field, or T.
template <class T> struct optional_inner { using type = T; static constexpr bool value = false; };
template <class T> struct optional_inner<std::optional<T>> { using type = T; static constexpr bool value = true; };
template <class T> inline constexpr bool is_optional_v = optional_inner<T>::value;

}  // namespace korvane::records
