#include "stmo/limits.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/text.hpp"

namespace korvane::stmo {

namespace {

constexpr double kStep = 0.05;

void append_table(std::string& out, const LimitTable& t) {
  out += '[';
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i != 0) out += ", ";
    text::append_list_item(out, t[i]);
  }
  out += ']';
}

// "AxisMotionConstraint { no_payload: [...], max_payload: [...] }", the form
// a constraint takes inside the limits' text.
void append_record(std::string& out, const AxisMotionConstraint& c) {
  out += "AxisMotionConstraint { no_payload: ";
  append_table(out, c.no_payload);
  out += ", max_payload: ";
  append_table(out, c.max_payload);
  out += " }";
}

void append_record(std::string& out, const JointMovementLimit& l) {
  out += "JointMovementLimit { velocity: ";
  append_record(out, l.velocity);
  out += ", acceleration: ";
  append_record(out, l.acceleration);
  out += ", jerk: ";
  append_record(out, l.jerk);
  out += " }";
}

}  // namespace

double lookup(const LimitTable& table, double ratio) {
  if (ratio <= kStep) return table[0];
  if (ratio > 1.0) {
    const double last = table[19];
    return last + (ratio - 1.0) * (last - static_cast<double>(table[18])) / kStep;
  }
  const double x = ratio / kStep - 1.0;
  // A NaN ratio lands here too: index 0, and the NaN carries into the result.
  const double f = std::floor(x);
  const std::size_t i = f > 0.0 ? static_cast<std::size_t>(std::min(f, 18.0)) : 0;
  const double a = table[i];
  const double b = table[i + 1];
  return a + (b - a) * (x - static_cast<double>(i));
}

double AxisMotionConstraint::calculate(double tcp_speed, double payload, double vmax,
                                       double max_payload_arg) const {
  const double r = vmax > 0.0 ? tcp_speed / vmax : 0.0;
  const double w = max_payload_arg > 0.0 ? std::clamp(payload / max_payload_arg, 0.0, 1.0) : 0.0;
  const double g = lookup(no_payload, r);
  const double h = lookup(max_payload, r);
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
  std::copy(limits.begin(), limits.end(), out.joints.begin());
  return out;
}

std::string to_text(const AxisMotionConstraint& c) {
  std::string out = "AxisMotionConstraint(no_payload: ";
  append_table(out, c.no_payload);
  out += ", max_payload: ";
  append_table(out, c.max_payload);
  out += ')';
  return out;
}

std::string to_text(const JointMovementLimit& l) {
  return fmt::format("JointMovementLimit(velocity: {}, acceleration: {}, jerk: {})",
                     to_text(l.velocity), to_text(l.acceleration), to_text(l.jerk));
}

std::string to_text(const JointMovementLimits& l) {
  std::string out = fmt::format("JointMovementLimits(vmax: {}, joints: [", l.vmax);
  bool first = true;
  for (const auto& slot : l.joints) {
    if (!slot) continue;
    if (!first) out += ", ";
    first = false;
    append_record(out, *slot);
  }
  out += "])";
  return out;
}

}  // namespace korvane::stmo
