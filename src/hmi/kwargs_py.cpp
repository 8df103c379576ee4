// Keyword arguments of the variable registration methods, fetched one by one
// from the call's keyword dictionary; keywords nobody asks for are ignored.
#include <fmt/format.h>

#include "hmi/hmi_py.hpp"
#include "py/args.hpp"
#include "py/errors.hpp"

namespace korvane::hmi::py {

namespace kpy = korvane::py;

namespace {

// The value under `name`, or an invalid handle when absent.
nb::handle lookup(nb::dict kw, const char* name) {
  PyObject* v = PyDict_GetItemString(kw.ptr(), name);
  // A null result with a Python error set is raised; a null result without one means the keyword
  // is absent.
  if (v == nullptr && PyErr_Occurred()) throw nb::python_error();
  return v;
}

}  // namespace

nb::dict kwargs_dict(nb::handle kwargs) {
  // A missing handle or None gives an empty dict, so every lookup misses and each required keyword
  // raises KeyError.
  if (kwargs.is_valid() && !kwargs.is_none()) return nb::borrow<nb::dict>(kwargs);
  return nb::dict();
}

nb::handle detail::required(nb::dict kw, const char* name) {
  nb::handle v = lookup(kw, name);
  // E.g. a missing "name" raises KeyError "Missing required keyword argument 'name'".
  if (!v.is_valid()) kpy::raise(PyExc_KeyError, fmt::format("Missing required keyword argument '{}'", name));
  return v;
}

bool require_kwarg_bool(nb::dict kw, const char* name) { return kpy::arg<bool>(detail::required(kw, name), name); }
std::string require_kwarg_str(nb::dict kw, const char* name) {
  return kpy::arg<std::string>(detail::required(kw, name), name);
}
std::int8_t require_kwarg_i8(nb::dict kw, const char* name) {
  return kpy::arg<std::int8_t>(detail::required(kw, name), name);
}
std::uint16_t require_kwarg_u16(nb::dict kw, const char* name) {
  return kpy::arg<std::uint16_t>(detail::required(kw, name), name);
}

std::optional<double> optional_kwarg_timeout(nb::dict kw, const char* name) {
  nb::handle v = lookup(kw, name);
  // Absent and None both mean no timeout; an exact float is read directly, anything else goes
  // through kpy::to_f64.
  if (!v.is_valid() || v.is_none()) return std::nullopt;
  if (PyFloat_CheckExact(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
  return kpy::to_f64(v);
}

std::optional<std::uint8_t> optional_kwarg_u8(nb::dict kw, const char* name) {
  return kpy::arg_opt<std::uint8_t>(lookup(kw, name), name);
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> extract_range_kwarg(nb::dict kw) {
  nb::handle v = lookup(kw, "range");
  // Absent or None means no range; otherwise a (start, size) pair, e.g. range=(100, 8) gives {100,
  // 8}.
  if (!v.is_valid() || v.is_none()) return std::nullopt;
  if (!PyTuple_Check(v.ptr())) {
    // A non-tuple such as a list [100, 8] is refused with a TypeError raised under with_arg_name
    // for 'range'.
    kpy::with_arg_name("range", [&]() -> int {
      kpy::raise_type_error(fmt::format("'{}' object cannot be converted to 'PyTuple'", kpy::obj_type_name(v)));
    });
  }
  // The unchecked tuple macros are used only after PyTuple_Check has passed.
  const Py_ssize_t n = PyTuple_GET_SIZE(v.ptr());
  if (n != 2) {
    kpy::raise_value_error(fmt::format("expected tuple of length {}, but got tuple of length {}", 2, n));
  }
  const auto start = kpy::arg<std::uint16_t>(PyTuple_GET_ITEM(v.ptr(), 0), "range");
  const auto size = kpy::arg<std::uint16_t>(PyTuple_GET_ITEM(v.ptr(), 1), "range");
  return std::pair{start, size};
}

}  // namespace korvane::hmi::py
