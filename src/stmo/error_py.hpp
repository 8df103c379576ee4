// The one place where a Stream Motion error becomes a Python exception: a
// time-out is TimeoutError "Timeout", an OS error OSError "I/O Error: ..."
// (the base class, made from the message alone), everything else Exception
// "StreamMotionError: <text>".
#pragma once

#include <nanobind/nanobind.h>

#include <expected>
#include <utility>

#include "stmo/error.hpp"

namespace korvane::stmo::py {

// Sets the exception for `error` and throws, so nanobind passes it on.
[[noreturn]] void raise(const StreamMotionError& error);

// The value of `result`, or its error raised.
template <class T>
T value_or_raise(std::expected<T, StreamMotionError>&& result) {
  if (!result) raise(result.error());
  return std::move(*result);
}

}  // namespace korvane::stmo::py
