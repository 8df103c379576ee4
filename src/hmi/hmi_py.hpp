// The Python face of the HMI connection, shared with the other bindings of
// the hmi submodule: the one mapping of HmiError to Python exceptions, the
// HmiDriver object, the Python caster contract and HmiHandle, the value
// checks of the port writes and the keyword-argument helpers.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hmi/driver.hpp"
#include "py/borrow.hpp"
#include "py/enums.hpp"

namespace korvane::hmi::py {

namespace nb = nanobind;

// ---- errors ----

// Sets the exception for `error` and throws: TimeoutError "Timeout", OSError
// "I/O Error: ..." (the base class, one text argument), everything else
// Exception "HMI: <text>".
[[noreturn]] void raise(const HmiError& error);

template <class T>
T value_or_raise(std::expected<T, HmiError>&& r) {
  if (!r) raise(r.error());
  return std::move(*r);
}

// ---- the driver object ----

struct PyHmiDriver {
  std::unique_ptr<HmiDriver> driver;
  korvane::py::BorrowFlag borrow;

  ~PyHmiDriver();
};

// ---- handles ----

// A Python result caster: the reply (taken over), the handle's start and
// count; a new Python object, or a raised Python exception.
using PyCaster = nb::object (*)(Message reply, std::uint16_t start, std::uint16_t count);

struct PyHmiHandle {
  HmiHandleGeneric generic;
  PyCaster caster;
  std::uint16_t start;
  std::uint16_t count;
};

// A new Python HmiHandle over the request's cell.
nb::object handle_into_py(HmiCellRef cell, PyCaster caster, std::uint16_t start, std::uint16_t count);

// The port casters: lists and single values of bits (bool) and words (int),
// and None for writes.
nb::object py_caster_array_bits(Message m, std::uint16_t start, std::uint16_t count);
nb::object py_caster_array_words(Message m, std::uint16_t start, std::uint16_t count);
nb::object py_caster_singular_bit(Message m, std::uint16_t start, std::uint16_t count);
nb::object py_caster_singular_word(Message m, std::uint16_t start, std::uint16_t count);
nb::object caster_null(Message m, std::uint16_t start, std::uint16_t count);

// ---- value checks of the port writes ----

// An instance of typing.Sequence that is not a str.
bool is_sequence(nb::handle obj);

// TypeError "Expected type {}" for an object that is not an instance.
bool checked_extract_bool(nb::handle obj);
std::int16_t checked_extract_word(nb::handle obj);
std::string checked_extract_str(nb::handle obj);
// TypeError "Expected sequence of type {}" for an element that is not one.
std::vector<bool> checked_extract_bools(nb::handle seq);
std::vector<std::int16_t> checked_extract_words(nb::handle seq);
std::vector<std::string> checked_extract_strs(nb::handle seq);

// ---- keyword-argument helpers ----

// The call's keyword dictionary, or a new empty one.
nb::dict kwargs_dict(nb::handle kwargs);

// KeyError "Missing required keyword argument '{}'" when absent; else the
// binding layer's conversion (TypeError, OverflowError). None is a value like
// any other and fails the conversion.
bool require_kwarg_bool(nb::dict kw, const char* name);
std::string require_kwarg_str(nb::dict kw, const char* name);
std::int8_t require_kwarg_i8(nb::dict kw, const char* name);
std::uint16_t require_kwarg_u16(nb::dict kw, const char* name);
// A member of the bound enum class of E.
template <class E>
E require_kwarg_enum(nb::dict kw, const char* name);

// Absent or None: nullopt.
std::optional<double> optional_kwarg_timeout(nb::dict kw, const char* name = "timeout_secs");
std::optional<std::uint8_t> optional_kwarg_u8(nb::dict kw, const char* name);

// "range": absent, or a tuple (start, size) of two u16.
std::optional<std::pair<std::uint16_t, std::uint16_t>> extract_range_kwarg(nb::dict kw);

namespace detail {
// The value under `name`, or KeyError when it is absent.
nb::handle required(nb::dict kw, const char* name);
}  // namespace detail

template <class E>
E require_kwarg_enum(nb::dict kw, const char* name) {
  return korvane::py::enum_arg<E>(detail::required(kw, name), name);
}

// ---- definers ----

// HmiDriver, _DataPortVariants, DataPort, HmiHandle and the eighteen DataPort
// constants, in the submodule's hidden scope.
void define_connection(nb::module_ scope);

}  // namespace korvane::hmi::py
