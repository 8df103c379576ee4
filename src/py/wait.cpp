/*
 * Turns caller-given seconds into durations, raising ValueError for refused values.
 */
#include "py/wait.hpp"

#include <fmt/format.h>

#include "py/args.hpp"

namespace korvane::py {

Duration checked_timeout(double secs, const char* name) {
  auto d = duration_from_seconds(secs);
  if (d) return *d;
  // Every other refusal, such as -1 or NaN, gets the second message.
  if (d.error() == DurationRefusal::TooLarge)
    raise_value_error(fmt::format("{} is too large: {} seconds", name, secs));
  raise_value_error(fmt::format("{} must be a finite number of seconds, zero or more, not {}", name, secs));
}

// A non-numeric argument fails inside arg before any range check.
Duration timeout_arg(nb::handle h, const char* name) { return checked_timeout(arg<double>(h, name), name); }

}  // namespace korvane::py
