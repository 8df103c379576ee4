// Definers of the stmo submodule's classes, and the Python values that other
// Stream Motion bindings (the driver, the control loop) take and hand out.
#pragma once

#include <nanobind/nanobind.h>

#include "py/borrow.hpp"
#include "stmo/packets.hpp"

namespace korvane::stmo::py {

// PoseData, MotionCommandPacket, IoType, StatusBitfield, RobotStatusPacket,
// CommandPositionResponsePacket.
void define_packets(nanobind::module_ scope);
// AxisMotionConstraint, JointMovementLimit, JointMovementLimits.
void define_limits(nanobind::module_ scope);
// StreamMotionDriver, StmoControlLoop, StmoHandle.
void define_driver(nanobind::module_ scope);

// The Python objects of the two classes whose methods change them: the value
// and the borrow flag that keeps a change from meeting another call on it.
struct PyPoseData {
  PoseData value;
  korvane::py::BorrowFlag borrow;
};

struct PyMotionCommand {
  MotionCommandPacket value;
  korvane::py::BorrowFlag borrow;
};

// A copy of the packet of an argument that must be a MotionCommandPacket
// (TypeError naming the argument otherwise); how the driver takes commands.
MotionCommandPacket motion_command_arg(nanobind::handle h, const char* name);

// New Python objects holding copies of received records.
nanobind::object to_python(const RobotStatusPacket& status);
nanobind::object to_python(const CommandPositionResponsePacket& position);

}  // namespace korvane::stmo::py
