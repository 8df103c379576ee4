#include "rmi/member_structs.hpp"

namespace korvane::rmi {

JointAngles JointAngles::new9(JointFormat format, JointAxes axes, const std::array<float, 9>& values) {
  return from_array(convert_from(JointFormat::FanucDeg, format, axes, values));
}

// Same joint-3 convention on both sides: only the unit changes.
JointAngles JointAngles::to_deg(JointAxes axes) const {
  return from_array(convert_from(JointFormat::FanucDeg, JointFormat::FanucRad, axes, as_array()));
}

JointAngles JointAngles::to_rad(JointAxes axes) const {
  return from_array(convert_from(JointFormat::FanucRad, JointFormat::FanucDeg, axes, as_array()));
}

}  // namespace korvane::rmi
