// The Stream Motion records: what a program sends (a position command) and what
// the controller reports (status, command position, threshold tables). All are
// plain fixed-size values, copied into queues and out to Python, never shared.
// Joint values are held as the controller keeps them: degrees, joint 3 relative
// to joint 2.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/joints.hpp"
#include "stmo/error.hpp"

namespace korvane::stmo {

// An I/O port type named in a command's read or write request; the value is
// the controller's code.
enum class IoType : std::uint8_t {
  None = 0,
  DI = 1,
  DO = 2,
  RI = 8,
  RO = 9,
  SI = 11,
  SO = 12,
  WI = 16,
  WO = 17,
  UI = 20,
  UO = 21,
  WSI = 26,
  WSO = 27,
  F = 35,
  M = 36,
};

struct IoTypeEntry {
  IoType value;
  std::string_view name;
};
// Members in the order Python lists them as class attributes.
inline constexpr std::array<IoTypeEntry, 15> kIoTypes{{
    {IoType::F, "F"},     {IoType::M, "M"},     {IoType::DI, "DI"},   {IoType::DO, "DO"},
    {IoType::RI, "RI"},   {IoType::RO, "RO"},   {IoType::SI, "SI"},   {IoType::SO, "SO"},
    {IoType::UI, "UI"},   {IoType::UO, "UO"},   {IoType::WI, "WI"},   {IoType::WO, "WO"},
    {IoType::WSI, "WSI"}, {IoType::WSO, "WSO"}, {IoType::None, "None"},
}};

std::string_view io_type_name(IoType t);

// A cartesian position and orientation plus three extended axes.
struct PoseData {
  float x = 0, y = 0, z = 0, w = 0, p = 0, r = 0, e1 = 0, e2 = 0, e3 = 0;

  std::array<float, 9> to_array() const { return {x, y, z, w, p, r, e1, e2, e3}; }
  static PoseData from_array(const std::array<float, 9>& a) {
    return {a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]};
  }
};

inline constexpr std::array<std::uint16_t, 3> kFixedWords{0xFFFF, 0x3333, 0x3333};

// One position command.
struct MotionCommandPacket {
  std::uint32_t seq = 0;
  bool last_command = false;
  IoType read_io_type = IoType::None;
  std::uint16_t read_io_index = 0;
  std::uint16_t read_io_mask = 0;
  bool joint_format = true;
  IoType write_io_type = IoType::None;
  std::uint16_t write_io_index = 0;
  std::uint16_t write_io_mask = 0;
  std::uint16_t write_io_value = 0;
  std::array<std::uint16_t, 3> fixed_words = kFixedWords;
  std::array<double, 9> joints{};

  // A joint command from values in `format` for a robot of `axes`: converted
  // to the controller's convention, the template's axis count (4 to 9) taken,
  // the rest zero.
  static std::expected<MotionCommandPacket, StreamMotionError> try_from_joints(
      JointFormat format, JointAxes axes,
      std::vector<double> values);
  // A cartesian command: the pose's nine values widened, in field order.
  static MotionCommandPacket from_pose(const PoseData& pose);

  void set_read_io(IoType type, std::uint16_t index, std::uint16_t mask) {
    read_io_type = type;
    read_io_index = index;
    read_io_mask = mask;
  }
  void set_last_command(bool last) { last_command = last; }
  void set_write_io(IoType type, std::uint16_t index, std::uint16_t mask, std::uint16_t value) {
    write_io_type = type;
    write_io_index = index;
    write_io_mask = mask;
    write_io_value = value;
  }
};

// Why a command's targets must not reach a robot, or nothing: the first of
// its nine values that is NaN or infinite, or that becomes infinite in the
// single precision of the type-1 datagram. Named by its axis: "joint 1" to
// "joint 9", or the pose field ("pose x" to "pose e3").
std::optional<std::string> unsendable_target(const MotionCommandPacket& m);

// The controller's status byte unpacked.
struct StatusBitfield {
  bool ready_for_commands = false;
  bool command_received = false;
  bool sysrdy = false;
  bool in_motion = false;
  std::uint8_t packet_rate = 0;

  static StatusBitfield from_byte(std::uint8_t b) {
    return {(b & 0x01) != 0, (b & 0x02) != 0, (b & 0x04) != 0, (b & 0x08) != 0,
            static_cast<std::uint8_t>(b >> 4)};
  }
};

// The nine stored single values read in `format` (see RobotStatusPacket::joints).
std::array<float, 9> joints_in_format(const std::array<float, 9>& stored, JointFormat format,
                                      JointAxes axes);

// One status datagram.
struct RobotStatusPacket {
  std::uint32_t seq = 0;
  std::uint8_t status = 0;
  std::uint8_t read_io_type = 0;
  std::uint16_t read_io_index = 0;
  std::uint16_t read_io_mask = 0;
  std::uint16_t read_io_value = 0;
  std::uint32_t time_stamp = 0;
  PoseData pose;
  std::array<float, 9> joints{};
  std::array<float, 9> motor_current{};

  StatusBitfield status_bits() const { return StatusBitfield::from_byte(status); }
  std::array<float, 9> joints_as(JointFormat format,
                                 JointAxes axes) const {
    return joints_in_format(joints, format, axes);
  }
};

// One command-position datagram.
struct CommandPositionResponsePacket {
  std::uint32_t timestamp = 0;
  PoseData position;
  std::array<float, 9> joints{};

  std::array<float, 9> joints_as(JointFormat format,
                                 JointAxes axes) const {
    return joints_in_format(joints, format, axes);
  }
};

// One movement-limit table of one axis and one kind (0 velocity, 1
// acceleration, 2 jerk).
struct ThresholdTableResponsePacket {
  std::uint32_t axis = 0;
  std::uint32_t kind = 0;
  std::uint32_t vmax = 0;
  std::uint32_t fourth_word = 0;  // carried as received, not used
  std::array<float, 20> no_payload{};
  std::array<float, 20> max_payload{};
};

// Text forms (Python str()).
std::string to_text(const PoseData& p);
std::string to_text(const MotionCommandPacket& m);
std::string to_text(const StatusBitfield& s);
std::string to_text(const RobotStatusPacket& s);

}  // namespace korvane::stmo
