#include "stmo/error_py.hpp"

#include <fmt/format.h>

#include "py/errors.hpp"

namespace korvane::stmo::py {

void raise(const StreamMotionError& error) {
  if (error.is<StreamMotionError::Timeout>()) korvane::py::raise(PyExc_TimeoutError, "Timeout");
  // One string argument only: OSError then stays the base class and never
  // becomes one of its errno subclasses.
  if (error.is<StreamMotionError::Io>()) korvane::py::raise(PyExc_OSError, error.text());
  korvane::py::raise(PyExc_Exception, fmt::format("StreamMotionError: {}", error.text()));
}

}  // namespace korvane::stmo::py
