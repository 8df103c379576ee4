// Blocking on behalf of a Python caller. The caller's thread lets go of the
// interpreter while it blocks, so other Python threads run, and comes back at
// least every 100 ms to run signal handlers, so Ctrl-C ends the wait.
//
//   auto r = korvane::wait_cell(*cell, limit, py::released);
//   korvane::join_thread(handle, py::released);
//   auto s = korvane::start_thread(handle, pending, py::released);
#pragma once

#include <nanobind/nanobind.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "core/sliced_wait.hpp"
#include "core/spin.hpp"

namespace korvane::py {

namespace nb = nanobind;

// `step(slice)` blocks for at most `slice` and returns true once the awaited
// event happened. `limit` nullopt waits without limit. Returns true when the
// event happened, false when the limit passed first; an exception raised by a
// signal handler (KeyboardInterrupt) propagates.
template <class Step>
bool wait_released(std::optional<Duration> limit, Step&& step) {
  {
    // An answer often comes within microseconds: looking for it a while
    // saves the wake-up of a blocked thread.
    nb::gil_scoped_release unlocked;
    const Duration spin = std::min<Duration>(limit.value_or(kReplySpin), kReplySpin);
    const auto until = std::chrono::steady_clock::now() + spin;
    while (std::chrono::steady_clock::now() < until) {
      if (step(Duration::zero())) return true;
      sched_yield();  // a thread that shares this CPU gets its turn
    }
    if (limit) *limit -= spin;
  }
  return wait_in_slices(
      limit,
      [&](Duration slice) {
        nb::gil_scoped_release unlocked;
        return step(slice);
      },
      [] {
        if (PyErr_CheckSignals() != 0) throw nb::python_error();
      });
}

// The waiter of the core's blocking steps for calls from Python.
inline constexpr auto released = [](std::optional<Duration> limit, auto&& step) {
  return wait_released(limit, step);
};

// Runs `f` (a released driver's shut-down, which joins its thread) with the
// interpreter let go, so that dropping a connected driver does not stall the
// other Python threads. While the interpreter finalizes, or on a thread that
// does not hold it, `f` runs as it is: taking the lock back there is unsafe.
template <class F>
void run_released_if_safe(F&& f) {
#if PY_VERSION_HEX >= 0x030D0000
  const bool finalizing = Py_IsFinalizing();
#else
  const bool finalizing = _Py_IsFinalizing();
#endif
  if (finalizing || !PyGILState_Check()) {
    f();
    return;
  }
  nb::gil_scoped_release unlocked;
  f();
}

// Seconds given by a caller as a duration (duration_from_seconds). A
// negative, NaN or infinite value, or one beyond any duration, raises
// ValueError naming the argument: a caller's bad number is no internal failure.
Duration timeout_arg(nb::handle h, const char* name);

// The same check on a value already converted.
Duration checked_timeout(double secs, const char* name);

}  // namespace korvane::py
