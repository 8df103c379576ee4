// The one place where an HmiError becomes a Python exception.
#include <fmt/format.h>

#include "hmi/hmi_py.hpp"
#include "py/errors.hpp"

namespace korvane::hmi::py {

void raise(const HmiError& error) {
  if (error.is<HmiError::Timeout>()) korvane::py::raise(PyExc_TimeoutError, "Timeout");
  // One string argument only: OSError then stays the base class and never
  // becomes one of its errno subclasses.
  if (error.is<HmiError::Io>()) korvane::py::raise(PyExc_OSError, error.text());
  korvane::py::raise(PyExc_Exception, fmt::format("HMI: {}", error.text()));
}

}  // namespace korvane::hmi::py
