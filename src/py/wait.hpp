// Blocking on behalf of a Python caller. The caller's thread lets go of the
// interpreter while it blocks, so other Python threads run, and comes back at
// least every 100 ms to run signal handlers, so Ctrl-C ends the wait.
#pragma once

#include <nanobind/nanobind.h>

#include <algorithm>
#include <chrono>
#include <optional>

namespace korvane::py {

namespace nb = nanobind;

inline constexpr std::chrono::nanoseconds kSignalCheckInterval = std::chrono::milliseconds(100);

// `block(slice)` blocks for at most `slice` and returns true once the awaited
// event happened. `limit` nullopt waits without limit. Returns true when the
// event happened, false when the limit passed first; an exception raised by a
// signal handler (KeyboardInterrupt) propagates.
template <class Block>
bool wait_released(std::optional<std::chrono::nanoseconds> limit, Block&& block) {
  using clock = std::chrono::steady_clock;
  const auto start = clock::now();
  for (;;) {
    std::chrono::nanoseconds slice = kSignalCheckInterval;
    if (limit) {
      auto remaining = *limit - std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - start);
      slice = std::clamp(remaining, std::chrono::nanoseconds(0), kSignalCheckInterval);
    }
    bool done;
    {
      nb::gil_scoped_release unlocked;
      done = block(slice);
    }
    if (done) return true;
    if (limit && clock::now() - start >= *limit) return false;
    if (PyErr_CheckSignals() != 0) throw nb::python_error();
  }
}

// Seconds given by a caller as a duration, rounded to the nearest nanosecond.
// A negative, NaN, infinite or unrepresentably large value raises ValueError
// naming the argument.
std::chrono::nanoseconds timeout_arg(nb::handle h, const char* name);

// The same check on a value already converted.
std::chrono::nanoseconds checked_timeout(double secs, const char* name);

}  // namespace korvane::py
