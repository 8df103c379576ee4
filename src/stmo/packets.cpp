/*
 * Builds motion command packets from joint values or a pose, checks that their targets fit a
 * single-precision float, converts stored joints into the other joint formats, and gives the text
 * forms of packets, poses and status bits. try_from_joints converts the values and checks their
 * count against the template's axes. unsendable_target reports the first target that cannot be
 * sent, and the to_text overloads compose one another.
 */
#include "stmo/packets.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "core/text.hpp"

namespace korvane::stmo {

std::string_view io_type_name(IoType t) {
  for (const auto& e : kIoTypes) {
    if (e.value == t) return e.name;
  }
  // A value missing from kIoTypes prints as "None".
  return "None";
}

std::expected<MotionCommandPacket, StreamMotionError> MotionCommandPacket::try_from_joints(
    JointFormat format, JointAxes axes, std::vector<double> values) {
  // The count the caller gave is kept from before the conversion, for the size check and its
  // error.
  const std::size_t given = values.size();
  values = convert_from(JointFormat::FanucDeg, format, axes, std::move(values));
  const std::size_t n = axes.size();
  // The axis count must be 4 to 9; any other count is reported whole.
  if (n < 4 || n > 9) {
    return std::unexpected(StreamMotionError::InvalidJointCount{n});
  }
  // Fewer values than axes is an error, while extra values are ignored, as only n of them are
  // copied.
  if (given < n) return std::unexpected(StreamMotionError::JointDataSizeError{given});
  MotionCommandPacket m;
  std::copy_n(values.begin(), n, m.joints.begin());
  return m;
}

std::optional<std::string> unsendable_target(const MotionCommandPacket& m) {
  static constexpr std::string_view kPoseNames[] = {"x", "y", "z", "w", "p", "r", "e1", "e2", "e3"};
  for (std::size_t i = 0; i < m.joints.size(); ++i) {
    const double v = m.joints[i];
    // A target must stay finite once narrowed to float: 1e39 is finite as a double but infinite as
    // a float.
    if (std::isfinite(static_cast<float>(v))) continue;
    // Joints are numbered from 1, and pose targets take their field names.
    const std::string axis = m.joint_format ? fmt::format("joint {}", i + 1) : fmt::format("pose {}", kPoseNames[i]);
    if (!std::isfinite(v)) return fmt::format("{} is not a finite number: {}", axis, v);
    return fmt::format("{} is beyond the single-precision range: {}", axis, v);
  }
  return std::nullopt;
}

MotionCommandPacket MotionCommandPacket::from_pose(const PoseData& pose) {
  MotionCommandPacket m;
  // false marks the targets as pose fields rather than joints.
  m.joint_format = false;
  const auto a = pose.to_array();
  std::copy(a.begin(), a.end(), m.joints.begin());
  return m;
}

std::array<float, 9> joints_in_format(const std::array<float, 9>& stored, JointFormat format,
                                      JointAxes axes) {
  auto v = stored;
  // Joint 3 is stored relative to joint 2 whatever the template says of them.
  if (format == JointFormat::AbsDeg || format == JointFormat::AbsRad) v[2] += v[1];
  // The radian formats convert only rotary axes, so 90 becomes about 1.5708, while other axes keep
  // their values.
  if (format == JointFormat::FanucRad || format == JointFormat::AbsRad) {
    // n is capped at 9, the array's size.
    const std::size_t n = std::min<std::size_t>(axes.size(), 9);
    for (std::size_t i = 0; i < n; ++i) {
      if (axes[i] == JointType::Rotary) v[i] = v[i] / 180.0f * 3.1415927f;
    }
  }
  return v;
}

namespace {

std::string_view flag(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string to_text(const PoseData& p) {
  static constexpr std::string_view kNames[] = {"x", "y", "z", "w", "p", "r", "e1", "e2", "e3"};
  const auto values = p.to_array();
  std::string out = "PoseData { ";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) out += ", ";
    out += kNames[i];
    out += ": ";
    text::append_plain(out, values[i]);
  }
  out += " }";
  return out;
}

std::string to_text(const MotionCommandPacket& m) {
  // Doubled braces are literal braces in fmt.
  std::string out = fmt::format(
      "MotionCommandPacketDouble {{ seq: {}, last_command: {}, read_io_type: {}, "
      "read_io_index: {}, read_io_mask: {}, joint_format: {}, write_io_type: {}, "
      "write_io_index: {}, write_io_mask: {}, write_io_value: {}, joints: ",
      m.seq, flag(m.last_command), io_type_name(m.read_io_type), m.read_io_index, m.read_io_mask,
      flag(m.joint_format), io_type_name(m.write_io_type), m.write_io_index, m.write_io_mask,
      m.write_io_value);
  text::append_list(out, m.joints);
  out += " }";
  return out;
}

std::string to_text(const StatusBitfield& s) {
  return fmt::format(
      "StatusBitfield(ready_for_commands: {}, command_received: {}, sysrdy: {}, in_motion: {}, "
      "packet_rate: {})",
      flag(s.ready_for_commands), flag(s.command_received), flag(s.sysrdy), flag(s.in_motion),
      s.packet_rate);
}

std::string to_text(const RobotStatusPacket& s) {
  // The type name printed is the controller's own name for the datagram.
  std::string out = fmt::format(
      "RobotStatePacket ( seq: {}, status: {}, read_io_type: {}, read_io_index: {}, "
      "read_io_mask: {}, read_io_value: {}, time_stamp: {}, pose: {}, joints: ",
      s.seq, to_text(s.status_bits()), s.read_io_type, s.read_io_index, s.read_io_mask,
      s.read_io_value, s.time_stamp, to_text(s.pose));
  text::append_list(out, s.joints);
  out += ", motor_current: ";
  text::append_list(out, s.motor_current);
  out += " )";
  return out;
}

}  // namespace korvane::stmo
