/*
 * Interpolates the controller's limit tables, and builds and prints the limits. lookup reads one
 * twenty-entry table at a speed ratio, and AxisMotionConstraint::calculate runs it on both payload
 * tables and blends the two results by payload. from_list checks the joint count and fills the
 * leading slots. The to_text overloads share the append helpers, which take their bracket shape
 * from the caller so that nested parts match their parent.
 */
#include "stmo/limits.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"

namespace korvane::stmo {

namespace {

// Speed ratio of one table step: entry i stands for (i + 1) * 5 % of vmax.
constexpr double kStep = 0.05;

// The two shapes of the texts: str() of a class on its own writes
// "Name(field: ..., ...)", the limits' str() writes its joints in the record
// shape "Name { field: ..., ... }". A nested constraint takes its joint's shape.
struct Shape {
  std::string_view open, close;
};
constexpr Shape kCall{"(", ")"};
constexpr Shape kRecord{" { ", " }"};

void append(std::string& out, const AxisMotionConstraint& c, Shape shape) {
  out += "AxisMotionConstraint";
  out += shape.open;
  out += "no_payload: ";
  text::append_list(out, c.no_payload);
  out += ", max_payload: ";
  text::append_list(out, c.max_payload);
  out += shape.close;
}

void append(std::string& out, const JointMovementLimit& l, Shape shape) {
  static constexpr std::pair<std::string_view, AxisMotionConstraint JointMovementLimit::*>
      kParts[] = {{"velocity: ", &JointMovementLimit::velocity},
                  {", acceleration: ", &JointMovementLimit::acceleration},
                  {", jerk: ", &JointMovementLimit::jerk}};
  out += "JointMovementLimit";
  out += shape.open;
  // The member pointers keep each label paired with its constraint, and each constraint is printed
  // in the enclosing shape.
  for (const auto& [label, member] : kParts) {
    out += label;
    append(out, l.*member, shape);
  }
  out += shape.close;
}

}  // namespace

double lookup(const LimitTable& table, double ratio) {
  // A ratio at or below 5 % takes the first entry; there is no extrapolation downward.
  if (ratio <= kStep) return table[0];
  if (ratio > 1.0) {
    const double last = table[19];
    // Past 100 % the slope of the last two entries carries on: a ratio of 1.1 gives table[19] + 2
    // * (table[19] - table[18]).
    return last + (ratio - 1.0) * (last - static_cast<double>(table[18])) / kStep;
  }
  const double x = ratio / kStep - 1.0;
  // A NaN ratio lands here too: index 0, and the NaN carries into the result.
  const double f = std::floor(x);
  // Clamping to 18 keeps i + 1 within the table. For example, a ratio of 0.525 gives an x of 9.5
  // and an i of 9, so the result lies halfway between entries 9 and 10.
  const std::size_t i = f > 0.0 ? static_cast<std::size_t>(std::min(f, 18.0)) : 0;
  const double a = table[i];
  const double b = table[i + 1];
  return a + (b - a) * (x - static_cast<double>(i));
}

double AxisMotionConstraint::calculate(double tcp_speed, double payload, double vmax,
                                       double max_payload_arg) const {
  // A vmax of zero or less makes the ratio 0, so the first entries are used.
  const double r = vmax > 0.0 ? tcp_speed / vmax : 0.0;
  // The payload share is clamped to 0..1; without a positive maximum payload only the no-payload
  // table counts.
  const double w = max_payload_arg > 0.0 ? std::clamp(payload / max_payload_arg, 0.0, 1.0) : 0.0;
  const double g = lookup(no_payload, r);
  const double h = lookup(max_payload, r);
  // A w of 0.5 gives the midpoint of the two lookups, and a w of 0 gives the no-payload value
  // alone.
  return g + (h - g) * w;
}

std::expected<JointMovementLimits, std::string> JointMovementLimits::from_list(
    std::uint32_t vmax, std::span<const JointMovementLimit> limits) {
  if (limits.size() < kMinLimitJoints) {
    return std::unexpected(fmt::format("joints must have at least {} elements", kMinLimitJoints));
  }
  if (limits.size() > kMaxLimitJoints) {
    return std::unexpected(fmt::format("joints must have at most {} elements", kMaxLimitJoints));
  }
  JointMovementLimits out;
  out.vmax = vmax;
  // Slots past the list's length stay empty.
  std::copy(limits.begin(), limits.end(), out.joints.begin());
  return out;
}

std::string to_text(const AxisMotionConstraint& c) {
  std::string out;
  append(out, c, kCall);
  return out;
}

std::string to_text(const JointMovementLimit& l) {
  std::string out;
  append(out, l, kCall);
  return out;
}

std::string to_text(const JointMovementLimits& l) {
  std::string out = fmt::format("JointMovementLimits(vmax: {}, joints: [", l.vmax);
  bool first = true;
  for (const auto& slot : l.joints) {
    if (!slot) continue;
    if (!first) out += ", ";
    first = false;
    append(out, *slot, kRecord);
  }
  out += "])";
  return out;
}

}  // namespace korvane::stmo
