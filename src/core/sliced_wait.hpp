// Blocking on behalf of a caller that must stay responsive: the wait is cut
// into slices of at most 100 ms, and between two slices the caller gets a turn
// (the Python layer lets go of the interpreter lock for each slice and runs the
// signal handlers between them, so Ctrl-C ends the wait).
//
// A "waiter" is any callable `bool(std::optional<Duration> limit, Step step)`
// that calls `step(slice)` until it returns true (the awaited event happened;
// the waiter returns true) or `limit` has passed (returns false). Here are the
// three blocking steps every driver offers its callers, written once over a
// waiter: a response cell's wait, a join, and the start-up hand-off.
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <utility>

#include "core/response_cell.hpp"
#include "core/thread_util.hpp"

namespace korvane {

inline constexpr Duration kWaitSlice = std::chrono::milliseconds(100);

// A duration as a waiter's limit: kNoLimit (and anything from kUnboundedFrom)
// has none.
constexpr std::optional<Duration> wait_limit(Duration d) noexcept {
  if (d >= kUnboundedFrom) return std::nullopt;
  return d;
}

// Why a caller's number of seconds is no duration.
enum class DurationRefusal : std::uint8_t {
  NegativeOrNotFinite,  // below zero, NaN or infinite
  TooLarge,             // 2^64 seconds or more: beyond any duration
};

// A caller's number of seconds as a duration, rounded to the nearest
// nanosecond. A value too long to count in nanoseconds (about 292 years and
// more) is kNoLimit.
inline std::expected<Duration, DurationRefusal> duration_from_seconds(double secs) noexcept {
  if (!std::isfinite(secs) || secs < 0) return std::unexpected(DurationRefusal::NegativeOrNotFinite);
  if (secs >= 18446744073709551616.0) return std::unexpected(DurationRefusal::TooLarge);
  const double ns = std::nearbyint(secs * 1e9);
  if (ns >= 9223372036854775808.0) return kNoLimit;
  return Duration(static_cast<std::int64_t>(ns));
}

// Calls `step(slice)` with slices of at most `slice_max` until it returns true
// or `limit` has passed. `between()` runs after every slice that did not end
// the wait; an exception it throws ends the wait and propagates.
template <class Step, class Between>
bool wait_in_slices(std::optional<Duration> limit, Step&& step, Between&& between, Duration slice_max = kWaitSlice) {
  using Clock = std::chrono::steady_clock;
  if (limit && *limit >= kUnboundedFrom) limit.reset();
  const auto start = Clock::now();
  for (;;) {
    Duration slice = slice_max;
    if (limit) {
      const Duration left = *limit - std::chrono::duration_cast<Duration>(Clock::now() - start);
      slice = std::clamp(left, Duration::zero(), slice_max);
    }
    if (step(slice)) return true;
    if (limit && Clock::now() - start >= *limit) return false;
    between();
  }
}

// One slice of a blocking step: blocks for at most the slice and returns true
// once the awaited event happened.
using BlockStep = std::function<bool(Duration)>;
// A waiter behind a call that is no template (a driver's connect, start or
// disconnect). It may throw (a Python signal handler's exception), which ends
// the wait.
using Waiter = std::function<bool(std::optional<Duration>, const BlockStep&)>;

// The waiter that only blocks, in slices with nothing between them (C++
// callers, destructors, tests).
inline bool blocking_waiter(std::optional<Duration> limit, const BlockStep& step) {
  return wait_in_slices(limit, step, [] {});
}

// A cell's wait for at most `d`, blocking through `waiter`. The listener is
// registered before the first look and the cell is looked at again however
// the wait ends (an exception from the waiter propagates).
template <class T, class Waiter>
std::expected<const T*, WaitError> wait_cell(const ResponseCell<T>& cell, Duration d, Waiter&& waiter) {
  return cell.wait_ref_with(d, [&](const Listener& listener, Duration left) {
    return waiter(wait_limit(left), [&](Duration slice) { return listener.wait(slice); });
  });
}

// Joins the owner handle: sets stop, wakes the thread and waits through
// `waiter` until it has ended, then releases the handle. If the waiter throws,
// the handle is left as it was (stop set), still owning the thread.
template <class Waiter>
void join_thread(ThreadHandle& owner, Waiter&& waiter) {
  owner.request_stop();
  waiter(std::nullopt, [&](Duration slice) { return owner.wait_ended_for(slice); });
  std::move(owner).join();
}

// Waits through `waiter` for the started thread's waker and attaches it and
// the thread to the owner handle. EndedDuringSetup: the thread failed its
// set-up (it has logged its record and raised `errored`). If the waiter
// throws, the set-up is still waited for (it never blocks on the network, so
// it is short) and attached before the exception propagates, so that the
// owner handle stops, wakes and joins the thread instead of leaving it
// running with nobody to stop it.
template <class Waiter>
std::expected<void, StartWaitError> start_thread(ThreadHandle& owner, PendingStart& pending, Waiter&& waiter) {
  std::expected<StartedWorker, StartWaitError> started = std::unexpected(StartWaitError::Pending);
  try {
    waiter(std::nullopt, [&](Duration slice) {
      started = pending.wait_for(slice);
      return started.has_value() || started.error() != StartWaitError::Pending;
    });
  } catch (...) {
    if (!started && started.error() == StartWaitError::Pending) started = pending.wait();
    if (started) owner.attach(std::move(*started));
    throw;
  }
  if (!started) return std::unexpected(started.error());
  owner.attach(std::move(*started));
  return {};
}

}  // namespace korvane
