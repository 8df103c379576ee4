// Raising Python exceptions from the binding layer: the built-in classes that
// nanobind has no C++ type for, and the internal-error class.
#pragma once

#include <nanobind/nanobind.h>

#include <string>
#include <string_view>

namespace korvane::py {

namespace nb = nanobind;

// A violated invariant seen during a call from Python. It is raised as
// `InternalError`, which derives from BaseException so that `except Exception`
// does not swallow what is a bug of ours, not an outcome of the call.
struct InternalFailure : std::exception {
  explicit InternalFailure(std::string message) : message(std::move(message)) {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string message;
};

// Registers the translator of InternalFailure; called once by the module builder.
void register_internal_error();

// Sets `type` with `message` and throws, so nanobind passes it on unchanged.
[[noreturn]] void raise(PyObject* type, std::string_view message);

[[noreturn]] inline void raise_type_error(std::string_view m) { raise(PyExc_TypeError, m); }
[[noreturn]] inline void raise_value_error(std::string_view m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void raise_index_error(std::string_view m) { raise(PyExc_IndexError, m); }
[[noreturn]] inline void raise_runtime_error(std::string_view m) { raise(PyExc_RuntimeError, m); }
[[noreturn]] inline void raise_overflow_error(std::string_view m) { raise(PyExc_OverflowError, m); }

// The interpreter's own OSError for an error number: (errno, text), of the
// subclass that number maps to (BlockingIOError for EAGAIN, ...).
[[noreturn]] void raise_os_error(int code);

// The Python name of an object's type, as the error texts show it.
std::string obj_type_name(nb::handle obj);

}  // namespace korvane::py
