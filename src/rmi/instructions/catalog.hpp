// The instruction catalog: the 16 instructions and their replies, in variant
// order (see commands/catalog.hpp for how the lists are used). An instruction's
// field table starts with `field("SequenceID", &R::sequence_id)` (a SequenceId
// named sequence_id, which the driver numbers in its copy); a reply's with
// "ErrorID" and then "SequenceID" (error_id and sequence_id, which give the
// reply union its getters of those names).
//
// The motion instructions share their members through small base records and
// their field tables through the pieces below, so each instruction states only
// which pieces it has, in the order the controller expects its keys: target,
// speed and termination, ACC, local condition, offset registers, Coord,
// ALIM/ALIMREG, NoBlend, WristJoint, MROT. Options are set through attributes
// only; a field without an attribute name is never seen from Python (the offset
// registers, and the optional WristJoint/MROT forms), so it stays absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "rmi/member_structs.hpp"
#include "rmi/packet_union.hpp"

namespace korvane::rmi {

// ---------------------------------------------------------------- members

// What every instruction carries: 0 until the driver numbers its own copy.
struct Numbered {
  SequenceId sequence_id;
};

struct CartesianTarget {
  Configuration configuration;
  Position position;
};

struct ViaPoint {
  Configuration via_configuration;
  Position via_position;
};

// Joint angles go to the controller as they are stored, in FANUC degrees.
struct JointTarget {
  JointAngles joint_angles;

  // Shown after the class's text signature: radians here would move the robot wrongly.
  static constexpr std::string_view kDoc =
      "The joint angles are sent as stored and taken by the controller in FANUC degrees (FanucDeg: degrees,\n"
      "J3 relative to J2). Build them with JointAngles(format, template, ...), which converts from any format;\n"
      "values in radians or with an absolute J3 move the robot to a different place.\n";
};

// Speed, termination and the options every motion has; Speed is the width of
// the speed field (16 bits in one instruction, 32 in the others).
template <class Speed>
struct MotionSettings {
  SpeedType speed_type = SpeedType::MMSec;
  Speed speed = 0;
  TermType term_type = TermType::FINE;
  std::uint8_t term_value = 0;
  std::optional<std::uint8_t> accel_override;
  std::optional<LocalConditionBlock> lcb;
  OffsetRegisterNumbers offsets;
  Flag no_blend;
};

// Acceleration limit, by value or by register (linear motions only).
struct AccelLimit {
  std::optional<std::int32_t> alim;
  std::optional<std::uint16_t> alim_reg;
};

// The wrist options as flags ("ON" or left out).
struct WristFlags {
  Flag wrist_joint;
  Flag mrot;
};

// The wrist options as optional ON/OFF values.
struct WristOptions {
  std::optional<OnOff> wrist_joint;
  std::optional<OnOff> mrot;
};

// ---------------------------------------------------------------- field pieces

namespace instruction_pieces {

template <class R>
constexpr auto numbered() {
  return std::tuple{field("SequenceID", &R::sequence_id)};
}
template <class R>
constexpr auto cartesian() {
  return std::tuple{field("Configuration", &R::configuration, "configuration"),
                    field("Position", &R::position, "position")};
}
template <class R>
constexpr auto via() {
  return std::tuple{field("ViaConfiguration", &R::via_configuration, "via_configuration"),
                    field("ViaPosition", &R::via_position, "via_position")};
}
// The key is singular although the record holds all nine joints.
template <class R>
constexpr auto joints() {
  return std::tuple{field("JointAngle", &R::joint_angles, "joint_angles")};
}
template <class R>
constexpr auto motion() {
  return std::tuple{field("SpeedType", &R::speed_type, "speed_type"), field("Speed", &R::speed, "speed"),
                    field("TermType", &R::term_type, "term_type"), field("TermValue", &R::term_value, "term_value"),
                    attribute_only(field("ACC", &R::accel_override, "accel_override")),
                    attribute_only(flatten(&R::lcb, "lcb")), flatten(&R::offsets)};
}
template <class R>
constexpr auto coord_option() {
  return std::tuple{attribute_only(field("Coord", &R::coord, "coord"))};
}
template <class R>
constexpr auto accel_limit() {
  return std::tuple{attribute_only(field("ALIM", &R::alim, "alim")),
                    attribute_only(field("ALIMREG", &R::alim_reg, "alim_reg"))};
}
template <class R>
constexpr auto no_blend_flag() {
  return std::tuple{attribute_only(field("NoBlend", &R::no_blend, "no_blend"))};
}
template <class R>
constexpr auto wrist_flags() {
  return std::tuple{attribute_only(field("WristJoint", &R::wrist_joint, "wrist_joint")),
                    attribute_only(field("MROT", &R::mrot, "mrot"))};
}
template <class R>
constexpr auto wrist_options() {
  return std::tuple{field("WristJoint", &R::wrist_joint), field("MROT", &R::mrot)};
}
template <class R>
constexpr auto mrot_option() {
  return std::tuple{field("MROT", &R::mrot)};
}

}  // namespace instruction_pieces

// ---------------------------------------------------------------- requests

struct FrcWaitDIN : Numbered {
  std::uint32_t port_number = 0;
  OnOff port_value = OnOff::ON;

  static constexpr std::string_view kName = "FrcWaitDIN", kWireName = "FRC_WaitDIN";
  static constexpr auto fields() {
    using R = FrcWaitDIN;
    return std::tuple{field("SequenceID", &R::sequence_id), field("PortNumber", &R::port_number, "port_number"),
                      field("PortValue", &R::port_value, "port_value")};
  }
};

struct FrcSetUFrame : Numbered {
  std::uint8_t frame_number = 0;

  static constexpr std::string_view kName = "FrcSetUFrame", kWireName = "FRC_SetUFrame";
  static constexpr auto fields() {
    using R = FrcSetUFrame;
    return std::tuple{field("SequenceID", &R::sequence_id), field("FrameNumber", &R::frame_number, "frame_number")};
  }
};

struct FrcSetUTool : Numbered {
  std::uint8_t tool_number = 0;

  static constexpr std::string_view kName = "FrcSetUTool", kWireName = "FRC_SetUTool";
  static constexpr auto fields() {
    using R = FrcSetUTool;
    return std::tuple{field("SequenceID", &R::sequence_id), field("ToolNumber", &R::tool_number, "tool_number")};
  }
};

struct FrcWaitTime : Numbered {
  float time = 0;  // seconds

  static constexpr std::string_view kName = "FrcWaitTime", kWireName = "FRC_WaitTime";
  static constexpr auto fields() {
    using R = FrcWaitTime;
    return std::tuple{field("SequenceID", &R::sequence_id), field("Time", &R::time, "time")};
  }
};

struct FrcSetPayLoad : Numbered {
  std::uint8_t schedule_number = 0;

  static constexpr std::string_view kName = "FrcSetPayLoad", kWireName = "FRC_SetPayLoad";
  static constexpr auto fields() {
    using R = FrcSetPayLoad;
    return std::tuple{field("SequenceID", &R::sequence_id),
                      field("ScheduleNumber", &R::schedule_number, "schedule_number")};
  }
};

struct FrcCall : Numbered {
  std::string program_name;

  static constexpr std::string_view kName = "FrcCall", kWireName = "FRC_Call";
  static constexpr auto fields() {
    using R = FrcCall;
    return std::tuple{field("SequenceID", &R::sequence_id), field("ProgramName", &R::program_name, "program_name")};
  }
};

struct FrcLinearMotion : Numbered, CartesianTarget, MotionSettings<std::uint32_t>, AccelLimit, WristOptions {
  std::optional<OnOff> coord;

  static constexpr std::string_view kName = "FrcLinearMotion", kWireName = "FRC_LinearMotion";
  static constexpr auto fields() {
    using R = FrcLinearMotion;
    using namespace instruction_pieces;
    return std::tuple_cat(numbered<R>(), cartesian<R>(), motion<R>(), coord_option<R>(), accel_limit<R>(),
                          no_blend_flag<R>(), wrist_options<R>());
  }
};

struct FrcLinearRelative : Numbered, CartesianTarget, MotionSettings<std::uint32_t>, AccelLimit, WristFlags {
  static constexpr std::string_view kName = "FrcLinearRelative", kWireName = "FRC_LinearRelative";
  static constexpr auto fields() {
    using R = FrcLinearRelative;
    using namespace instruction_pieces;
    return std::tuple_cat(numbered<R>(), cartesian<R>(), motion<R>(), accel_limit<R>(),
                          no_blend_flag<R>(), wrist_flags<R>());
  }
};

// The one motion with a 16-bit speed, and whose constructor narrows the
// termination value into 1..100 (its attribute stores any u8).
struct FrcLinearRelativeJRep : Numbered, JointTarget, MotionSettings<std::uint16_t>, AccelLimit, WristFlags {
  static constexpr std::string_view kName = "FrcLinearRelativeJRep", kWireName = "FRC_LinearRelativeJRep";
  static constexpr auto fields() {
    using R = FrcLinearRelativeJRep;
    using namespace instruction_pieces;
    auto settings = motion<R>();
    std::get<3>(settings) = clamped_on_construction(std::get<3>(settings), 1, 100);  // TermValue
    return std::tuple_cat(numbered<R>(), joints<R>(), settings, accel_limit<R>(), no_blend_flag<R>(),
                          wrist_flags<R>());
  }
};

// The joint motions in cartesian form.
template <FixedString Name, FixedString WireName>
struct JointMotionRecord : Numbered, CartesianTarget, MotionSettings<std::uint32_t> {
  std::optional<OnOff> mrot;

  static constexpr std::string_view kName = Name, kWireName = WireName;
  static constexpr auto fields() {
    using R = JointMotionRecord;
    using namespace instruction_pieces;
    return std::tuple_cat(numbered<R>(), cartesian<R>(), motion<R>(), no_blend_flag<R>(), mrot_option<R>());
  }
};
struct FrcJointMotion : JointMotionRecord<"FrcJointMotion", "FRC_JointMotion"> {};
struct FrcJointRelative : JointMotionRecord<"FrcJointRelative", "FRC_JointRelative"> {};

template <FixedString Name, FixedString WireName>
struct CircularRecord : Numbered, CartesianTarget, ViaPoint, MotionSettings<std::uint32_t>, WristFlags {
  static constexpr std::string_view kName = Name, kWireName = WireName;
  static constexpr auto fields() {
    using R = CircularRecord;
    using namespace instruction_pieces;
    return std::tuple_cat(numbered<R>(), cartesian<R>(), via<R>(), motion<R>(), no_blend_flag<R>(),
                          wrist_flags<R>());
  }
};
struct FrcCircularMotion : CircularRecord<"FrcCircularMotion", "FRC_CircularMotion"> {};
struct FrcCircularRelative : CircularRecord<"FrcCircularRelative", "FRC_CircularRelative"> {};

// The joint motions in joint form.
template <FixedString Name, FixedString WireName>
struct JointMotionJRepRecord : Numbered, JointTarget, MotionSettings<std::uint32_t> {
  std::optional<OnOff> mrot;

  static constexpr std::string_view kName = Name, kWireName = WireName;
  static constexpr auto fields() {
    using R = JointMotionJRepRecord;
    using namespace instruction_pieces;
    return std::tuple_cat(numbered<R>(), joints<R>(), motion<R>(), no_blend_flag<R>(), mrot_option<R>());
  }
};
struct FrcJointMotionJRep : JointMotionJRepRecord<"FrcJointMotionJRep", "FRC_JointMotionJRep"> {};
struct FrcJointRelativeJRep : JointMotionJRepRecord<"FrcJointRelativeJRep", "FRC_JointRelativeJRep"> {};

struct FrcLinearMotionJRep : Numbered, JointTarget, MotionSettings<std::uint32_t>, AccelLimit, WristOptions {
  std::optional<OnOff> coord;

  static constexpr std::string_view kName = "FrcLinearMotionJRep", kWireName = "FRC_LinearMotionJRep";
  static constexpr auto fields() {
    using R = FrcLinearMotionJRep;
    using namespace instruction_pieces;
    return std::tuple_cat(numbered<R>(), joints<R>(), motion<R>(), coord_option<R>(), accel_limit<R>(),
                          no_blend_flag<R>(), wrist_options<R>());
  }
};

// ---------------------------------------------------------------- replies

// Every reply carries the controller's error id and the instruction's number.
template <FixedString Name, FixedString WireName>
struct InstructionReply {
  std::uint32_t error_id = 0;
  std::uint32_t sequence_id = 0;

  static constexpr std::string_view kName = Name, kWireName = WireName;
  static constexpr auto fields() {
    using R = InstructionReply;
    return std::tuple{field("ErrorID", &R::error_id, "error_id"), field("SequenceID", &R::sequence_id, "sequence_id")};
  }
};

struct FrcWaitDINResponse : InstructionReply<"FrcWaitDINResponse", "FRC_WaitDIN"> {};
struct FrcSetUFrameResponse : InstructionReply<"FrcSetUFrameResponse", "FRC_SetUFrame"> {};
struct FrcSetUToolResponse : InstructionReply<"FrcSetUToolResponse", "FRC_SetUTool"> {};
struct FrcWaitTimeResponse : InstructionReply<"FrcWaitTimeResponse", "FRC_WaitTime"> {};
struct FrcSetPayLoadResponse : InstructionReply<"FrcSetPayLoadResponse", "FRC_SetPayLoad"> {};
struct FrcCallResponse : InstructionReply<"FrcCallResponse", "FRC_Call"> {};
struct FrcLinearMotionResponse : InstructionReply<"FrcLinearMotionResponse", "FRC_LinearMotion"> {};
struct FrcLinearRelativeResponse : InstructionReply<"FrcLinearRelativeResponse", "FRC_LinearRelative"> {};
struct FrcLinearRelativeJRepResponse : InstructionReply<"FrcLinearRelativeJRepResponse", "FRC_LinearRelativeJRep"> {};
struct FrcJointMotionResponse : InstructionReply<"FrcJointMotionResponse", "FRC_JointMotion"> {};
struct FrcJointRelativeResponse : InstructionReply<"FrcJointRelativeResponse", "FRC_JointRelative"> {};
struct FrcCircularMotionResponse : InstructionReply<"FrcCircularMotionResponse", "FRC_CircularMotion"> {};
struct FrcCircularRelativeResponse : InstructionReply<"FrcCircularRelativeResponse", "FRC_CircularRelative"> {};
struct FrcJointMotionJRepResponse : InstructionReply<"FrcJointMotionJRepResponse", "FRC_JointMotionJRep"> {};
struct FrcJointRelativeJRepResponse : InstructionReply<"FrcJointRelativeJRepResponse", "FRC_JointRelativeJRep"> {};
struct FrcLinearMotionJRepResponse : InstructionReply<"FrcLinearMotionJRepResponse", "FRC_LinearMotionJRep"> {};

// ---------------------------------------------------------------- unions

using Instruction =
    PacketUnion<Category<"Instruction", "Instruction">, FrcWaitDIN, FrcSetUFrame, FrcSetUTool, FrcWaitTime,
                FrcSetPayLoad, FrcCall, FrcLinearMotion, FrcLinearRelative, FrcLinearRelativeJRep, FrcJointMotion,
                FrcJointRelative, FrcCircularMotion, FrcCircularRelative, FrcJointMotionJRep, FrcJointRelativeJRep,
                FrcLinearMotionJRep>;
using InstructionResponse =
    PacketUnion<Category<"Instruction", "InstructionResponse">, FrcWaitDINResponse, FrcSetUFrameResponse,
                FrcSetUToolResponse, FrcWaitTimeResponse, FrcSetPayLoadResponse, FrcCallResponse,
                FrcLinearMotionResponse, FrcLinearRelativeResponse, FrcLinearRelativeJRepResponse,
                FrcJointMotionResponse, FrcJointRelativeResponse, FrcCircularMotionResponse,
                FrcCircularRelativeResponse, FrcJointMotionJRepResponse, FrcJointRelativeJRepResponse,
                FrcLinearMotionJRepResponse>;

}  // namespace korvane::rmi
