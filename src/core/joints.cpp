// Joint kinds, templates and the conversions between joint formats.
#include "core/joints.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace korvane {

// Any value other than Linear, including one outside the enumeration, prints as Rotary.
std::string_view joint_type_name(JointType t) noexcept { return t == JointType::Linear ? "Linear" : "Rotary"; }

std::string_view joint_format_name(JointFormat f) noexcept {
  switch (f) {
    case JointFormat::AbsRad: return "AbsRad";
    case JointFormat::FanucRad: return "FanucRad";
    case JointFormat::AbsDeg: return "AbsDeg";
    case JointFormat::FanucDeg: return "FanucDeg";
  }
  return "";
}

std::string joint_template_doc() {
  std::string doc =
      "The unit kind (JointType) of each joint of a robot, used to convert joint values between formats and\n"
      "units. Predefined templates cover common robots; describe a custom robot with a list of JointType.\n\n"
      "Predefined templates:\n";
  // Each fixed template becomes an indented "name: description" line, in kFixedTemplates order.
  for (const FixedTemplate& t : kFixedTemplates) doc += fmt::format("    {}: {}\n", t.name, t.description);
  return doc;
}

std::string joint_template_text(JointAxes axes) {
  std::string out = "JointTemplate[";
  for (std::size_t i = 0; i < axes.size(); ++i) {
    if (i != 0) out += ", ";
    // Rotary prints R and every other kind prints L, so kFourLinearTrack gives "JointTemplate[R,
    // R, R, R, L]".
    out += axes[i] == JointType::Rotary ? 'R' : 'L';
  }
  out += ']';
  return out;
}

namespace {

// Joint 3 between absolute and relative to joint 2, in the source's unit.
// Written once for both widths so that the order of operations is the same.
template <class V>
void convert_joint3(JointFormat target, JointFormat source, std::span<V> v) noexcept {
  // Nothing changes when both formats share the joint-3 convention or there is no third value.
  // Because this runs before the unit step, it works in the source's unit: AbsDeg {0, 30, 50} to
  // FanucRad first becomes {0, 30, 20} in degrees.
  if (is_fanuc(source) == is_fanuc(target) || v.size() < 3) return;
  if (is_fanuc(target)) {
    // Relative form: J3 - J2.
    v[2] = v[2] - v[1];
  } else {
    // Absolute form: J2 + relative J3.
    v[2] = v[1] + v[2];
  }
}

}  // namespace

void convert_joints_in_place(JointFormat target, JointFormat source, JointAxes axes, std::span<double> v) noexcept {
  // With identical formats both steps are skipped and the values are returned untouched.
  if (target == source) return;
  convert_joint3(target, source, v);
  // When only the joint-3 convention differs, as in AbsRad to FanucRad, the conversion ends here.
  if (is_degrees(source) == is_degrees(target)) return;
  // Only indexes covered by both the values and the template convert. Nine values with kSix
  // convert the first six, and the last three pass through.
  const std::size_t n = std::min(v.size(), axes.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (axes[i] != JointType::Rotary) continue;
    // For example, 90 degrees becomes 90 / 180.0 * kPi, about 1.5708 radians. The order of
    // operations follows the header's contract.
    v[i] = is_degrees(target) ? v[i] * 180.0 / kPi : v[i] / 180.0 * kPi;
  }
}

std::vector<double> convert_from(JointFormat target, JointFormat source, JointAxes axes, std::vector<double> values) {
  // The vector is taken by value and converted through its implicit span, so the caller's list is
  // left untouched.
  convert_joints_in_place(target, source, axes, values);
  return values;
}

std::array<float, 9> convert_from(JointFormat target, JointFormat source, JointAxes axes,
                                  std::array<float, 9> v) noexcept {
  if (target == source) return v;
  // The nine-value array always has a third joint, so this step runs whenever the conventions
  // differ.
  convert_joint3(target, source, std::span<float>(v));
  if (is_degrees(source) == is_degrees(target)) return v;
  // This path multiplies by one 32-bit factor, where the double path divides by 180 or multiplies
  // by it.
  const float factor = is_degrees(target) ? kRadToDegF : kDegToRadF;
  const std::size_t n = std::min<std::size_t>(v.size(), axes.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (axes[i] == JointType::Rotary) v[i] = v[i] * factor;
  }
  return v;
}

}  // namespace korvane
