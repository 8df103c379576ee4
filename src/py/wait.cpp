#include "py/wait.hpp"

#include <cmath>

#include <fmt/format.h>

#include "py/args.hpp"

namespace korvane::py {

std::chrono::nanoseconds checked_timeout(double secs, const char* name) {
  if (!std::isfinite(secs) || secs < 0)
    raise_value_error(fmt::format("{} must be a finite number of seconds, zero or more, not {}", name, secs));
  double ns = std::nearbyint(secs * 1e9);
  // 2^63 ns is about 292 years: nothing longer can be waited for.
  if (ns >= 9223372036854775808.0) raise_value_error(fmt::format("{} is too large: {} seconds", name, secs));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

std::chrono::nanoseconds timeout_arg(nb::handle h, const char* name) {
  return checked_timeout(arg<double>(h, name), name);
}

}  // namespace korvane::py
