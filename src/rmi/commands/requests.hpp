// The 21 command requests, in the variant order of the Command union. Each is
// a plain record with its field table: JSON key, Python attribute, and where
// the constructor names or orders its arguments differently, that too.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "rmi/member_structs.hpp"
#include "rmi/packet_union.hpp"
#include "rmi/record_engine.hpp"

namespace korvane::rmi {

// A request that names only the motion group it concerns.
template <FixedString Name, FixedString WireName>
struct GroupRequest {
  // Optional, so the constructor takes group=None. None from Python leaves it absent.
  std::optional<std::uint8_t> group;

  static constexpr std::string_view kName = Name, kWireName = WireName;
  static constexpr auto fields() { return std::tuple{field("Group", &GroupRequest::group, "group")}; }
};

// A read of frame data: the number of the frame (or tool) and the group.
template <FixedString Name, FixedString WireName>
struct FrameNumberRequest {
  // Signed 8-bit. FrcReadUFrameData and FrcReadUToolData both send their number under this field.
  std::int8_t frame_number = 0;
  std::optional<std::uint8_t> group;

  static constexpr std::string_view kName = Name, kWireName = WireName;
  static constexpr auto fields() {
    using R = FrameNumberRequest;
    return std::tuple{field("FrameNumber", &R::frame_number, "frame_number"), field("Group", &R::group, "group")};
  }
};

// Every field is optional or a flag, so FrcInitialize() needs no arguments. When each field is a
// parameter, the signature is group_mask=None, application=None, equipment=None, rtsa=False,
// palletizing_mode=None.
struct FrcInitialize {
  // 8-bit here, but 16-bit in FrcInitializeResponse.
  std::optional<std::uint8_t> group_mask;
  // An optional enum member. From Python it is checked through enum_arg, and None leaves it
  // absent.
  std::optional<ApplicationType> application;
  std::optional<std::uint8_t> equipment;
  // Seen from Python as a bool defaulting to False. A bad value assigned to the attribute is
  // reported under the name "on".
  Flag rtsa;  // "RTSA": "ON" when set, no key otherwise
  // The JSON key "PLTZMODE" differs from the attribute palletizing_mode, since the two names are
  // given separately in the table.
  std::optional<PalletizingMode> palletizing_mode;

  static constexpr std::string_view kName = "FrcInitialize";
  static constexpr std::string_view kWireName = "FRC_Initialize";
  static constexpr auto fields() {
    using R = FrcInitialize;
    return std::tuple{field("GroupMask", &R::group_mask, "group_mask"),
                      field("Application", &R::application, "application"),
                      field("Equipment", &R::equipment, "equipment"), field("RTSA", &R::rtsa, "rtsa"),
                      field("PLTZMODE", &R::palletizing_mode, "palletizing_mode")};
  }
};

// Takes its name and wire name from EmptyPacket, in the same way the reply templates supply
// theirs.
struct FrcAbort : EmptyPacket<"FrcAbort", "FRC_Abort"> {};
struct FrcPause : EmptyPacket<"FrcPause", "FRC_Pause"> {};

struct FrcReadError {
  // Optional; None leaves it out, and so does omitting it from the constructor.
  std::optional<std::uint8_t> count;

  static constexpr std::string_view kName = "FrcReadError";
  static constexpr std::string_view kWireName = "FRC_ReadError";
  static constexpr auto fields() { return std::tuple{field("Count", &FrcReadError::count, "count")}; }
};

struct FrcContinue : EmptyPacket<"FrcContinue", "FRC_Continue"> {};

struct FrcSetUFrameUTool {
  std::uint8_t u_frame_number = 0;
  std::uint8_t u_tool_number = 0;
  std::optional<std::uint8_t> group;

  static constexpr std::string_view kName = "FrcSetUFrameUTool";
  static constexpr std::string_view kWireName = "FRC_SetUFrameUTool";
  // The frame goes first on the wire, the tool first in the constructor.
  static constexpr std::array<std::string_view, 3> kArgOrder{"u_tool_number", "u_frame_number", "group"};
  // RecordConstructor reorders the parameters by kArgOrder, so the constructor is
  // FrcSetUFrameUTool(u_tool_number, u_frame_number, group=None). Renaming an attribute here means
  // renaming it in kArgOrder too.
  static constexpr auto fields() {
    using R = FrcSetUFrameUTool;
    return std::tuple{field("UFrameNumber", &R::u_frame_number, "u_frame_number"),
                      field("UToolNumber", &R::u_tool_number, "u_tool_number"), field("Group", &R::group, "group")};
  }
};

struct FrcReadPositionRegister {
  // Unsigned 16-bit, whereas the reply holds it signed.
  std::uint16_t register_number = 0;
  std::optional<std::uint8_t> group;

  static constexpr std::string_view kName = "FrcReadPositionRegister";
  static constexpr std::string_view kWireName = "FRC_ReadPositionRegister";
  static constexpr auto fields() {
    using R = FrcReadPositionRegister;
    return std::tuple{field("RegisterNumber", &R::register_number, "register_number"),
                      field("Group", &R::group, "group")};
  }
};

struct FrcWritePositionRegister {
  std::uint16_t register_number = 0;
  Configuration congifuration;  // the attribute is spelled so; the argument is `configuration`
  Position position;
  std::optional<std::uint8_t> group;

  static constexpr std::string_view kName = "FrcWritePositionRegister";
  static constexpr std::string_view kWireName = "FRC_WritePositionRegister";
  static constexpr auto fields() {
    using R = FrcWritePositionRegister;
    // The fourth argument names only the constructor parameter. This gives
    // FrcWritePositionRegister(register_number, configuration, position, group=None) when each
    // field is a parameter.
    return std::tuple{field("RegisterNumber", &R::register_number, "register_number"),
                      field("Configuration", &R::congifuration, "congifuration", "configuration"),
                      field("Position", &R::position, "position"), field("Group", &R::group, "group")};
  }
};

// Any u8 goes through; the controller judges values above 100.
struct FrcSetOverRide {
  // Converted with kpy::arg for an unsigned 8-bit field, so a Python int must fit that type.
  std::uint8_t value = 0;

  static constexpr std::string_view kName = "FrcSetOverRide";
  static constexpr std::string_view kWireName = "FRC_SetOverRide";
  static constexpr auto fields() { return std::tuple{field("Value", &FrcSetOverRide::value, "value")}; }
};

struct FrcGetStatus : EmptyPacket<"FrcGetStatus", "FRC_GetStatus"> {};

struct FrcGetUFrameUTool : GroupRequest<"FrcGetUFrameUTool", "FRC_GetUFrameUTool"> {};

struct FrcWriteUToolData {
  // Sent under "ToolNumber", while the tool read sends its number under "FrameNumber".
  std::int8_t tool_number = 0;
  FrameData frame;
  std::optional<std::uint8_t> group;

  static constexpr std::string_view kName = "FrcWriteUToolData";
  static constexpr std::string_view kWireName = "FRC_WriteUToolData";
  static constexpr auto fields() {
    using R = FrcWriteUToolData;
    return std::tuple{field("ToolNumber", &R::tool_number, "tool_number"), field("Frame", &R::frame, "frame"),
                      field("Group", &R::group, "group")};
  }
};

struct FrcReadUFrameData : FrameNumberRequest<"FrcReadUFrameData", "FRC_ReadUFrameData"> {};

struct FrcWriteUFrameData {
  // Signed 8-bit like the read request's number, and sent under the same "FrameNumber" key.
  std::int8_t frame_number = 0;
  FrameData frame;
  std::optional<std::uint8_t> group;

  static constexpr std::string_view kName = "FrcWriteUFrameData";
  static constexpr std::string_view kWireName = "FRC_WriteUFrameData";
  static constexpr auto fields() {
    using R = FrcWriteUFrameData;
    return std::tuple{field("FrameNumber", &R::frame_number, "frame_number"), field("Frame", &R::frame, "frame"),
                      field("Group", &R::group, "group")};
  }
};

// The controller takes the tool to read under "FrameNumber".
struct FrcReadUToolData : FrameNumberRequest<"FrcReadUToolData", "FRC_ReadUToolData"> {};

struct FrcReset : EmptyPacket<"FrcReset", "FRC_Reset"> {};

struct FrcReadDIN {
  // The only field, so the constructor takes a single port_number argument.
  std::uint16_t port_number = 0;

  static constexpr std::string_view kName = "FrcReadDIN";
  static constexpr std::string_view kWireName = "FRC_ReadDIN";
  static constexpr auto fields() { return std::tuple{field("PortNumber", &FrcReadDIN::port_number, "port_number")}; }
};

struct FrcWriteDOUT {
  std::uint16_t port_number = 0;
  // An enum member, checked through enum_arg, that defaults to OFF. The read reply holds a port
  // value as a plain number.
  OnOff port_value = OnOff::OFF;

  static constexpr std::string_view kName = "FrcWriteDOUT";
  static constexpr std::string_view kWireName = "FRC_WriteDOUT";
  static constexpr auto fields() {
    using R = FrcWriteDOUT;
    // The attributes are port_number and port_value, but the constructor parameters are port_num
    // and port_val, as given by the fourth arguments.
    return std::tuple{field("PortNumber", &R::port_number, "port_number", "port_num"),
                      field("PortValue", &R::port_value, "port_value", "port_val")};
  }
};

struct FrcReadCartesianPosition : GroupRequest<"FrcReadCartesianPosition", "FRC_ReadCartesianPosition"> {};

// Takes only a group. The joint values come back in FrcReadJointAnglesResponse.
struct FrcReadJointAngles : GroupRequest<"FrcReadJointAngles", "FRC_ReadJointAngles"> {};

struct FrcReadTCPSpeed : EmptyPacket<"FrcReadTCPSpeed", "FRC_ReadTCPSpeed"> {};

}  // namespace korvane::rmi
