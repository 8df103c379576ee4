// The one place where an RmiError becomes a Python exception.
#pragma once

#include <nanobind/nanobind.h>

#include "rmi/errors.hpp"

namespace korvane::rmi {

// Sets the Python error for `error` (consumed) and returns the exception to
// throw through nanobind: UnicodeDecodeError for bytes that are not UTF-8,
// OSError for a failed send (with the system's text alone; a system error as
// the subclass of its number: BrokenPipeError, ConnectionResetError, ...),
// ConnectionError when disconnected, RuntimeError with the full text
// otherwise.
nanobind::python_error to_py(RmiError error);

// As to_py, for a failed connect: an I/O error with an errno is raised as
// OSError(errno, text), so the interpreter picks the errno's subclass
// (ConnectionRefusedError, ...), as the other drivers' connects do.
nanobind::python_error connect_error_to_py(RmiError error);

// Unwraps a result or raises its error.
template <class T>
T unwrap(RmiResult<T> r) {
  if (!r) throw to_py(std::move(r.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace korvane::rmi
