// Argument parsing and conversion for every Python-visible function, method
// and constructor, with one set of error texts for the whole module:
//   "{f} missing {n} required positional argument(s): 'a' and 'b'"
//   "{f} takes {n} positional arguments but {m} was/were given"
//   "{f} takes from {a} to {b} positional arguments but {m} was/were given"
//   "{f} got an unexpected keyword argument '{k}'"
//   "{f} got multiple values for argument '{k}'"
// where {f} is the function's name with "()" (class name and a point before it
// for methods; constructors are "Class.__new__()"). A TypeError raised while
// converting one argument becomes "argument '{name}': {original text}".
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "py/errors.hpp"

namespace korvane::py {

namespace nb = nanobind;

struct Signature {
  const char* display;                // "ThreadConfig.__new__()"
  std::span<const char* const> names; // every parameter, in order
  std::size_t required;               // the leading parameters that must be given
  std::size_t positional;             // how many may be given by position
};

// Matches `args` and `kwargs` against `sig`; out[i] is the i-th parameter or an
// invalid handle when it was not given.
void parse_into(const Signature& sig, nb::handle args, nb::handle kwargs, nb::handle* out);

// The parsed arguments of one call, by parameter index.
template <std::size_t N>
struct Parsed {
  std::array<nb::handle, N> values{};
  nb::handle operator[](std::size_t i) const { return values[i]; }
  bool given(std::size_t i) const { return values[i].is_valid(); }
  // Given and not None.
  bool present(std::size_t i) const { return values[i].is_valid() && !values[i].is_none(); }
};

// A function's parameter list, declared once next to its binding:
//   static const Params<2> kSig{"ThreadConfig.__new__()", {"priority", "cpu_affinity"}, 0};
template <std::size_t N>
struct Params {
  const char* display;
  std::array<const char*, N> names;
  std::size_t required;
  std::size_t positional = N;

  Parsed<N> parse(const nb::args& args, const nb::kwargs& kwargs) const {
    Parsed<N> p;
    parse_into(Signature{display, names, required, positional}, args, kwargs, p.values.data());
    return p;
  }
  // For functions bound with positional arguments only.
  Parsed<N> parse(const nb::args& args) const {
    Parsed<N> p;
    parse_into(Signature{display, names, required, positional}, args, nb::handle(), p.values.data());
    return p;
  }
};

// For a method without parameters: refuses any argument with the texts above.
inline void no_arguments(const char* display, const nb::args& args, const nb::kwargs& kwargs) {
  Params<0>{display, {}, 0}.parse(args, kwargs);
}

// Runs `convert`, turning a TypeError it raises into "argument '{name}': ...".
// Any other exception passes unchanged.
template <class F>
decltype(auto) with_arg_name(const char* name, F&& convert);

[[noreturn]] void rethrow_with_arg_name(const char* name, nb::python_error& e);

template <class F>
decltype(auto) with_arg_name(const char* name, F&& convert) {
  try {
    return convert();
  } catch (nb::python_error& e) {
    rethrow_with_arg_name(name, e);
  }
}

// Conversions of one value, raising the interpreter's own error texts.
std::int64_t to_i64(nb::handle h);
std::uint64_t to_u64(nb::handle h);
double to_f64(nb::handle h);
bool to_bool(nb::handle h);
std::string to_string(nb::handle h);
// The packet classes' strict forms, refusing other kinds with the cast text
// (below): a flag takes a bool (or NumPy's boolean scalar), a text a str.
bool flag_instance(nb::handle h);
std::string str_instance(nb::handle h);

// "'{type}' object is not an instance of '{class}'"; for None
// "'None' is not an instance of '{class}'".
[[noreturn]] void raise_not_instance(nb::handle h, nb::handle cls);

// Python can allocate an object without running its constructor
// (`Cls.__new__(Cls)`); such an object holds no C++ value yet and must never be
// read. It is refused with TypeError, under the argument's name when it came
// in as one.
void require_initialized(nb::handle obj, const char* arg_name = nullptr);

// Integer conversion with range check; OverflowError
// "out of range integral type conversion attempted" outside T's range
// (beyond 64 bits, and for a negative 64-bit unsigned, the interpreter's own).
template <std::integral T>
T to_int(nb::handle h) {
  if constexpr (std::same_as<T, bool>) {
    return to_bool(h);
  } else if constexpr (std::is_signed_v<T> || sizeof(T) < sizeof(std::int64_t)) {
    // Narrower unsigned types go through the signed conversion too, so a
    // negative value is out of their range like a too large one.
    std::int64_t v = to_i64(h);
    if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max())
      raise_overflow_error("out of range integral type conversion attempted");
    return static_cast<T>(v);
  } else {
    std::uint64_t v = to_u64(h);
    if (v > std::numeric_limits<T>::max())
      raise_overflow_error("out of range integral type conversion attempted");
    return static_cast<T>(v);
  }
}

// Converts a parsed argument to T (integers, float, double, bool, std::string,
// or a reference to an instance of a bound class).
template <class T>
T arg(nb::handle h, const char* name) {
  return with_arg_name(name, [&]() -> T {
    if constexpr (std::same_as<T, bool>) return to_bool(h);
    else if constexpr (std::integral<T>) return to_int<T>(h);
    else if constexpr (std::same_as<T, double>) return to_f64(h);
    else if constexpr (std::same_as<T, float>) return static_cast<float>(to_f64(h));
    else if constexpr (std::same_as<T, std::string>) return to_string(h);
    else static_assert(sizeof(T) == 0, "no conversion for this type");
  });
}

// None (or not given) gives nullopt.
template <class T>
std::optional<T> arg_opt(nb::handle h, const char* name) {
  if (!h.is_valid() || h.is_none()) return std::nullopt;
  return arg<T>(h, name);
}

// A reference to the C++ value of an instance of the bound class T.
template <class T>
T& arg_instance(nb::handle h, const char* name) {
  nb::handle cls = nb::type<T>();
  if (!nb::isinstance<T>(h)) {
    with_arg_name(name, [&]() -> int { raise_not_instance(h, cls); });
  }
  require_initialized(h, name);
  return *nb::inst_ptr<T>(h);
}

}  // namespace korvane::py
