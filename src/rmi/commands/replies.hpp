// The 21 command replies, in the variant order of the CommandResponse union
// (not the order of the requests). Widths follow what the controller sends,
// which differs from the requests in places: "GroupMask" is 16-bit,
// "RegisterNumber" signed, the status values signed 8-bit. "ErrorID" is always
// unsigned 32-bit, since FANUC error ids lie far above 16 bits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "rmi/member_structs.hpp"
#include "rmi/packet_union.hpp"
#include "rmi/record_engine.hpp"

namespace korvane::rmi {

// A reply that carries nothing but its error id.
template <FixedString Name, FixedString WireName>
struct ErrorIdReply {
  // Read from the "ErrorID" key. Because the attribute is named error_id, the reply union reports
  // this value as the command's error id.
  std::uint32_t error_id = 0;

  // kName names the Python class. kWireName must equal the kWireName of the matching request,
  // because bind_catalog pairs request and reply by it; for example, FrcAbort and FrcAbortResponse
  // both carry FRC_Abort.
  static constexpr std::string_view kName = Name, kWireName = WireName;
  // Each entry gives the JSON key, the member it fills and the Python attribute. With no fourth
  // argument, the constructor parameter takes the attribute's name too.
  static constexpr auto fields() { return std::tuple{field("ErrorID", &ErrorIdReply::error_id, "error_id")}; }
};

// The only reply that has a group mask. Being optional, group_mask reads as None in Python when
// unset, and it takes None as its constructor default.
struct FrcInitializeResponse {
  std::uint32_t error_id = 0;
  std::optional<std::uint16_t> group_mask;

  static constexpr std::string_view kName = "FrcInitializeResponse";
  static constexpr std::string_view kWireName = "FRC_Initialize";
  static constexpr auto fields() {
    using R = FrcInitializeResponse;
    return std::tuple{field("ErrorID", &R::error_id, "error_id"), field("GroupMask", &R::group_mask, "group_mask")};
  }
};

// Each of these only fixes the Python name and the wire name. The field table comes from
// ErrorIdReply, whose member pointer is to the base, so every one of them exposes a single
// error_id attribute.
struct FrcAbortResponse : ErrorIdReply<"FrcAbortResponse", "FRC_Abort"> {};
struct FrcPauseResponse : ErrorIdReply<"FrcPauseResponse", "FRC_Pause"> {};
struct FrcContinueResponse : ErrorIdReply<"FrcContinueResponse", "FRC_Continue"> {};

// The reply to a read of the error list. Its "ErrorID" is the error being
// read, held as `error`: with no field named error_id, the reply union reports
// 0 for it and the request never fails because of it.
struct FrcReadErrorResponse {
  // A caller that checks whether the command failed reads the union's error_id, which stays 0
  // here. The error being listed is read from this attribute instead.
  std::uint32_t error = 0;
  // Optional, so it converts to None in Python when absent, and None from Python leaves it empty.
  std::optional<std::uint8_t> count;
  // Not optional, unlike the other text fields. It is converted through the plain string path, so
  // None from Python is not turned into an absent value.
  std::string error_data;
  // Each of these may be absent. Python sees None for an empty one, and setting None clears it.
  std::optional<std::string> error_data2, error_data3, error_data4, error_data5;

  static constexpr std::string_view kName = "FrcReadErrorResponse";
  static constexpr std::string_view kWireName = "FRC_ReadError";
  static constexpr auto fields() {
    using R = FrcReadErrorResponse;
    // This record has no kArgOrder, so the table order is the constructor order: error comes
    // first, then count, then the error texts.
    return std::tuple{field("ErrorID", &R::error, "error"),
                      field("Count", &R::count, "count"),
                      field("ErrorData", &R::error_data, "error_data"),
                      field("ErrorData2", &R::error_data2, "error_data2"),
                      field("ErrorData3", &R::error_data3, "error_data3"),
                      field("ErrorData4", &R::error_data4, "error_data4"),
                      field("ErrorData5", &R::error_data5, "error_data5")};
  }
};

// A reply with its error id and the motion group it concerns.
template <FixedString Name, FixedString WireName>
struct GroupReply {
  std::uint32_t error_id = 0;
  // Optional, so it reads as None when unset and defaults to None in the constructor.
  std::optional<std::uint8_t> group;

  static constexpr std::string_view kName = Name, kWireName = WireName;
  static constexpr auto fields() {
    using R = GroupReply;
    return std::tuple{field("ErrorID", &R::error_id, "error_id"), field("Group", &R::group, "group")};
  }
};

// Shares GroupReply with the UFrame and UTool data writes. Only the names differ, and the wire
// name pairs it with FrcSetUFrameUTool.
struct FrcSetUFrameUToolResponse : GroupReply<"FrcSetUFrameUToolResponse", "FRC_SetUFrameUTool"> {};

// The only reply whose numbers come before "ErrorID".
struct FrcGetUFrameUToolResponse {
  std::uint8_t u_frame_number = 0;
  std::uint8_t u_tool_number = 0;
  std::uint32_t error_id = 0;
  std::optional<std::uint8_t> group;

  static constexpr std::string_view kName = "FrcGetUFrameUToolResponse";
  static constexpr std::string_view kWireName = "FRC_GetUFrameUTool";
  static constexpr auto fields() {
    using R = FrcGetUFrameUToolResponse;
    // Table order decides the parameter order. When each field is a parameter, the signature reads
    // FrcGetUFrameUToolResponse(u_frame_number, u_tool_number, error_id, group=None).
    return std::tuple{field("UFrameNumber", &R::u_frame_number, "u_frame_number"),
                      field("UToolNumber", &R::u_tool_number, "u_tool_number"),
                      field("ErrorID", &R::error_id, "error_id"), field("Group", &R::group, "group")};
  }
};

struct FrcGetStatusResponse {
  std::uint32_t error_id = 0;
  // All seven values are declared in one statement but must each be listed in fields(); a status
  // left out of the table is neither read nor exposed. In Python they appear as plain int.
  std::int8_t servo_ready = 0, tp_mode = 0, rmi_motion_status = 0, program_status = 0, single_step_mode = 0,
              number_utool = 0, number_uframe = 0;

  static constexpr std::string_view kName = "FrcGetStatusResponse";
  static constexpr std::string_view kWireName = "FRC_GetStatus";
  static constexpr auto fields() {
    using R = FrcGetStatusResponse;
    // The JSON keys keep the controller's capitalisation, for example "TPMode" and
    // "RMIMotionStatus", while the attributes are snake case.
    return std::tuple{field("ErrorID", &R::error_id, "error_id"),
                      field("ServoReady", &R::servo_ready, "servo_ready"),
                      field("TPMode", &R::tp_mode, "tp_mode"),
                      field("RMIMotionStatus", &R::rmi_motion_status, "rmi_motion_status"),
                      field("ProgramStatus", &R::program_status, "program_status"),
                      field("SingleStepMode", &R::single_step_mode, "single_step_mode"),
                      field("NumberUTool", &R::number_utool, "number_utool"),
                      field("NumberUFrame", &R::number_uframe, "number_uframe")};
  }
};

struct FrcReadUFrameDataResponse {
  std::uint32_t error_id = 0;
  // Signed 8-bit, matching frame_number in the FrcReadUFrameData request.
  std::int8_t u_frame_number = 0;
  // A structured member, not a number. It goes to and from Python through the general payload
  // conversion at the end of field_to_python and field_from_python.
  FrameData frame;
  std::optional<std::uint8_t> group;

  static constexpr std::string_view kName = "FrcReadUFrameDataResponse";
  static constexpr std::string_view kWireName = "FRC_ReadUFrameData";
  static constexpr auto fields() {
    using R = FrcReadUFrameDataResponse;
    return std::tuple{field("ErrorID", &R::error_id, "error_id"),
                      field("UFrameNumber", &R::u_frame_number, "u_frame_number"),
                      field("Frame", &R::frame, "frame"), field("Group", &R::group, "group")};
  }
};

struct FrcWriteUFrameDataResponse : GroupReply<"FrcWriteUFrameDataResponse", "FRC_WriteUFrameData"> {};

struct FrcReadUToolDataResponse {
  std::uint32_t error_id = 0;
  // Unsigned 8-bit, whereas the FrcReadUToolData request sends the tool under a signed 8-bit
  // frame_number.
  std::uint8_t utool_number = 0;
  FrameData frame;
  std::optional<std::uint8_t> group;

  static constexpr std::string_view kName = "FrcReadUToolDataResponse";
  static constexpr std::string_view kWireName = "FRC_ReadUToolData";
  static constexpr auto fields() {
    using R = FrcReadUToolDataResponse;
    return std::tuple{field("ErrorID", &R::error_id, "error_id"),
                      field("UToolNumber", &R::utool_number, "utool_number"), field("Frame", &R::frame, "frame"),
                      field("Group", &R::group, "group")};
  }
};

struct FrcWriteUToolDataResponse : GroupReply<"FrcWriteUToolDataResponse", "FRC_WriteUToolData"> {};

struct FrcReadDINResponse {
  std::uint32_t error_id = 0;
  std::uint16_t port_number = 0;
  // A plain 8-bit number here. The matching write request holds its value as the OnOff enum
  // instead.
  std::uint8_t port_value = 0;

  static constexpr std::string_view kName = "FrcReadDINResponse";
  static constexpr std::string_view kWireName = "FRC_ReadDIN";
  static constexpr auto fields() {
    using R = FrcReadDINResponse;
    return std::tuple{field("ErrorID", &R::error_id, "error_id"), field("PortNumber", &R::port_number, "port_number"),
                      field("PortValue", &R::port_value, "port_value")};
  }
};

struct FrcReadCartesianPositionResponse {
  std::uint32_t error_id = 0;
  std::uint32_t time_tag = 0;
  // The attributes here are config and pos. The position-register reply uses config and position
  // for the same pair.
  Configuration config;
  Position pos;
  std::optional<std::uint8_t> group;

  static constexpr std::string_view kName = "FrcReadCartesianPositionResponse";
  static constexpr std::string_view kWireName = "FRC_ReadCartesianPosition";
  static constexpr auto fields() {
    using R = FrcReadCartesianPositionResponse;
    return std::tuple{field("ErrorID", &R::error_id, "error_id"), field("TimeTag", &R::time_tag, "time_tag"),
                      field("Configuration", &R::config, "config"), field("Position", &R::pos, "pos"),
                      field("Group", &R::group, "group")};
  }
};

// Pairs with FrcWriteDOUT through the wire name FRC_WriteDOUT and reports only the error id.
struct FrcWriteDOUTResponse : ErrorIdReply<"FrcWriteDOUTResponse", "FRC_WriteDOUT"> {};

// The joint values arrive as FanucDeg, under the singular key "JointAngle".
struct FrcReadJointAnglesResponse {
  std::uint32_t error_id = 0;
  std::uint32_t time_tag = 0;
  // The attribute returns the values as held, in FanucDeg. The Python class's joints(format,
  // template) method converts them from FanucDeg to the requested JointFormat.
  JointAngles joint_angles;
  std::optional<std::uint8_t> group;

  static constexpr std::string_view kName = "FrcReadJointAnglesResponse";
  static constexpr std::string_view kWireName = "FRC_ReadJointAngles";
  static constexpr auto fields() {
    using R = FrcReadJointAnglesResponse;
    return std::tuple{field("ErrorID", &R::error_id, "error_id"), field("TimeTag", &R::time_tag, "time_tag"),
                      field("JointAngle", &R::joint_angles, "joint_angles"), field("Group", &R::group, "group")};
  }
};

struct FrcSetOverRideResponse : ErrorIdReply<"FrcSetOverRideResponse", "FRC_SetOverRide"> {};

struct FrcReadPositionRegisterResponse {
  std::uint32_t error_id = 0;
  // Signed 16-bit, while the read and write requests send the register number unsigned.
  std::int16_t register_number = 0;
  Configuration config;
  // Exposed as position, unlike pos in the Cartesian-position reply.
  Position position;
  std::optional<std::uint8_t> group;

  static constexpr std::string_view kName = "FrcReadPositionRegisterResponse";
  static constexpr std::string_view kWireName = "FRC_ReadPositionRegister";
  static constexpr auto fields() {
    using R = FrcReadPositionRegisterResponse;
    return std::tuple{field("ErrorID", &R::error_id, "error_id"),
                      field("RegisterNumber", &R::register_number, "register_number"),
                      field("Configuration", &R::config, "config"), field("Position", &R::position, "position"),
                      field("Group", &R::group, "group")};
  }
};

// Carries only the error id; the register written is not echoed back.
struct FrcWritePositionRegisterResponse
    : ErrorIdReply<"FrcWritePositionRegisterResponse", "FRC_WritePositionRegister"> {};
struct FrcResetResponse : ErrorIdReply<"FrcResetResponse", "FRC_Reset"> {};

struct FrcReadTCPSpeedResponse {
  std::uint32_t error_id = 0;
  std::uint32_t time_tag = 0;
  // Held as float. Python reads it as a float widened through double, so the digits past float
  // precision are not meaningful.
  float speed = 0;

  static constexpr std::string_view kName = "FrcReadTCPSpeedResponse";
  static constexpr std::string_view kWireName = "FRC_ReadTCPSpeed";
  static constexpr auto fields() {
    using R = FrcReadTCPSpeedResponse;
    return std::tuple{field("ErrorID", &R::error_id, "error_id"), field("TimeTag", &R::time_tag, "time_tag"),
                      field("Speed", &R::speed, "speed")};
  }
};

}  // namespace korvane::rmi
