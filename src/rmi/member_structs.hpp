// The member records and enums that commands, instructions and their replies
// carry: each record is a plain value with its field table, each enum a table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/joints.hpp"
#include "rmi/record_engine.hpp"

namespace korvane::rmi {

enum class OnOff : std::uint8_t { ON = 0, OFF = 1 };
enum class SpeedType : std::uint8_t { MMSec = 0, InchMin = 1, TimeSec = 2, MilliSeconds = 3 };
enum class TermType : std::uint8_t { FINE = 0, CNT = 1, CR = 2 };
enum class ApplicationType : std::uint8_t { Handling = 0, Arc = 1, Spot = 2, Dispense = 3 };
enum class PalletizingMode : std::uint8_t { ZERODN, ZEROUP, PSPIDN, PSPIUP, MSPIDN, MSPIUP };
enum class LcbType : std::uint8_t { TB = 0, DB = 1, TA = 2 };
enum class PortType : std::uint8_t { DOUT = 1, ROUT = 2 };

}  // namespace korvane::rmi

// The enum tables, in the engine's namespace where they must be declared.
namespace korvane::records {

template <> struct EnumInfo<rmi::OnOff> {
  static constexpr std::string_view kName = "OnOff";
  static constexpr bool kJsonAsNumber = false;
  static constexpr std::array<EnumMember, 2> kMembers{{{"ON", 0, "ON"}, {"OFF", 1, "OFF"}}};
};
template <> struct EnumInfo<rmi::SpeedType> {
  static constexpr std::string_view kName = "SpeedType";
  static constexpr bool kJsonAsNumber = false;
  static constexpr std::array<EnumMember, 4> kMembers{{{"MMSec", 0, "mmSec"},
                                                       {"InchMin", 1, "InchMin"},
                                                       {"TimeSec", 2, "Time"},
                                                       {"MilliSeconds", 3, "mSec"}}};
};
template <> struct EnumInfo<rmi::TermType> {
  static constexpr std::string_view kName = "TermType";
  static constexpr bool kJsonAsNumber = false;
  static constexpr std::array<EnumMember, 3> kMembers{{{"FINE", 0, "FINE"}, {"CNT", 1, "CNT"}, {"CR", 2, "CR"}}};
};
template <> struct EnumInfo<rmi::ApplicationType> {
  static constexpr std::string_view kName = "ApplicationType";
  static constexpr bool kJsonAsNumber = false;
  static constexpr std::array<EnumMember, 4> kMembers{
      {{"Handling", 0, "Handling"}, {"Arc", 1, "Arc"}, {"Spot", 2, "Spot"}, {"Dispense", 3, "Dispense"}}};
};
template <> struct EnumInfo<rmi::PalletizingMode> {
  static constexpr std::string_view kName = "PalletizingMode";
  static constexpr bool kJsonAsNumber = false;
  static constexpr std::array<EnumMember, 6> kMembers{{{"ZERODN", 0, "ZERODN"},
                                                       {"ZEROUP", 1, "ZEROUP"},
                                                       {"PSPIDN", 2, "PSPIDN"},
                                                       {"PSPIUP", 3, "PSPIUP"},
                                                       {"MSPIDN", 4, "MSPIDN"},
                                                       {"MSPIUP", 5, "MSPIUP"}}};
};
template <> struct EnumInfo<rmi::LcbType> {
  static constexpr std::string_view kName = "LcbType";
  static constexpr bool kJsonAsNumber = false;
  static constexpr std::array<EnumMember, 3> kMembers{{{"TB", 0, "TB"}, {"DB", 1, "DB"}, {"TA", 2, "TA"}}};
};
// The controller takes the port kind as a number, counted from 1.
template <> struct EnumInfo<rmi::PortType> {
  static constexpr std::string_view kName = "PortType";
  static constexpr bool kJsonAsNumber = true;
  static constexpr std::array<EnumMember, 2> kMembers{{{"DOUT", 1, ""}, {"ROUT", 2, ""}}};
};

}  // namespace korvane::records

namespace korvane::rmi {

// Cartesian position.
struct Position {
  float x = 0, y = 0, z = 0, w = 0, p = 0, r = 0, ext1 = 0, ext2 = 0, ext3 = 0;

  static constexpr std::string_view kName = "Position";
  static constexpr auto fields() {
    return std::tuple{field("X", &Position::x), field("Y", &Position::y), field("Z", &Position::z),
                      field("W", &Position::w), field("P", &Position::p), field("R", &Position::r),
                      field("Ext1", &Position::ext1), field("Ext2", &Position::ext2),
                      field("Ext3", &Position::ext3)};
  }
};

// Arm configuration of a position, with the frames it refers to.
struct Configuration {
  std::uint8_t u_tool_number = 0, u_frame_number = 0;
  std::int8_t front = 0, up = 0, left = 0, flip = 0, turn4 = 0, turn5 = 0, turn6 = 0;

  static constexpr std::string_view kName = "Configuration";
  static constexpr auto fields() {
    using C = Configuration;
    return std::tuple{field("UToolNumber", &C::u_tool_number), field("UFrameNumber", &C::u_frame_number),
                      field("Front", &C::front), field("Up", &C::up), field("Left", &C::left),
                      field("Flip", &C::flip), field("Turn4", &C::turn4), field("Turn5", &C::turn5),
                      field("Turn6", &C::turn6)};
  }
};

// Data of a user or tool frame.
struct FrameData {
  float x = 0, y = 0, z = 0, w = 0, p = 0, r = 0;

  static constexpr std::string_view kName = "FrameData";
  static constexpr auto fields() {
    return std::tuple{field("x", &FrameData::x), field("y", &FrameData::y), field("z", &FrameData::z),
                      field("w", &FrameData::w), field("p", &FrameData::p), field("r", &FrameData::r)};
  }
};

// Nine joint values. JSON carries them as FanucDeg (degrees, J3 relative to J2);
// the record does not know its format.
struct JointAngles {
  float j1 = 0, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0, j7 = 0, j8 = 0, j9 = 0;

  std::array<float, 9> as_array() const { return {j1, j2, j3, j4, j5, j6, j7, j8, j9}; }
  static JointAngles from_array(const std::array<float, 9>& a) {
    return {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]};
  }

  // Values given in `format`, stored as FanucDeg, the form JSON carries.
  static JointAngles new9(JointFormat format, JointAxes axes, const std::array<float, 9>& values);
  // Radians to degrees (and back) on the rotary axes of the template.
  JointAngles to_deg(JointAxes axes) const;
  JointAngles to_rad(JointAxes axes) const;

  static constexpr std::string_view kName = "JointAngles";
  static constexpr auto fields() {
    using J = JointAngles;
    return std::tuple{field("J1", &J::j1, "j1"), field("J2", &J::j2, "j2"), field("J3", &J::j3, "j3"),
                      field("J4", &J::j4, "j4"), field("J5", &J::j5, "j5"), field("J6", &J::j6, "j6"),
                      field("J7", &J::j7, "j7"), field("J8", &J::j8, "j8"), field("J9", &J::j9, "j9")};
  }
};

// A local condition of a motion instruction and the output it sets; its keys
// go straight into the instruction's object.
struct LocalConditionBlock {
  LcbType lcb_type = LcbType::TB;
  std::uint16_t lcb_value = 0;
  PortType port_type = PortType::DOUT;
  std::uint16_t port_number = 0;
  OnOff port_value = OnOff::ON;

  static constexpr std::string_view kName = "LocalConditionBlock";
  static constexpr bool kFlattened = true;
  static constexpr auto fields() {
    using L = LocalConditionBlock;
    return std::tuple{field("LCBType", &L::lcb_type, "lcb_type"), field("LCBValue", &L::lcb_value, "lcb_value"),
                      field("PortType", &L::port_type, "port_type"),
                      field("portNumber", &L::port_number, "port_number"),
                      field("portValue", &L::port_value, "port_value")};
  }
};

// Position-register numbers used as offsets of a motion instruction; only the
// numbers that are set are written.
struct OffsetRegisterNumbers {
  std::optional<std::uint16_t> offset, vision_offset, tool_offset;

  static constexpr std::string_view kName = "OffsetRegisterNumbers";
  static constexpr bool kFlattened = true;
  static constexpr auto fields() {
    using O = OffsetRegisterNumbers;
    return std::tuple{field("OffsetPRNumber", &O::offset, "offset"),
                      field("VisionPRNumber", &O::vision_offset, "vision_offset"),
                      field("ToolOffsetPRNumber", &O::tool_offset, "tool_offset")};
  }
};

}  // namespace korvane::rmi
