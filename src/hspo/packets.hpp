// The three records a controller's position output carries, and the decoder
// of its datagrams. Every field is big-endian; floats are single precision and
// passed on bit for bit, whatever they hold.
//
//   header: version u32, index u32, clock u32 (microseconds, wrapping), type u16
//   type 1:  motion_group u16, x y z yaw pitch roll f32, status u32, io u32  (48 bytes)
//   type 4:  motion_group u16, 9 joint f32, status u32, io u32               (60 bytes)
//   type 16: 10 data f32                                                     (54 bytes)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "core/joints.hpp"

namespace korvane::hspo {

// The fields every datagram starts with.
struct PacketHeader {
  std::uint32_t version = 0;
  std::uint32_t index = 0;
  std::uint32_t clock = 0;
  std::uint16_t type = 0;
  friend bool operator==(const PacketHeader&, const PacketHeader&) = default;
};

inline constexpr std::size_t kHeaderSize = 14;
// The most of a datagram the broker reads.
inline constexpr std::size_t kMaxDatagram = 2048;

struct TcpCartesianPositionPacket {
  static constexpr std::uint16_t kType = 1;
  static constexpr std::size_t kSize = 48;
  PacketHeader header;
  std::uint16_t motion_group = 0;
  float x = 0, y = 0, z = 0, yaw = 0, pitch = 0, roll = 0;
  std::uint32_t status = 0;
  std::uint32_t io = 0;
};

struct JointAnglesPacket {
  static constexpr std::uint16_t kType = 4;
  static constexpr std::size_t kSize = 60;
  PacketHeader header;
  std::uint16_t motion_group = 0;
  // As received: radians, joint 3 relative to joint 2.
  std::array<float, 9> joints{};
  std::uint32_t status = 0;
  std::uint32_t io = 0;

  // The joints converted from the received form to `format`; rotary axes of
  // the template (its first nine entries) change unit.
  std::array<float, 9> joints_as(JointFormat format, JointAxes axes) const;
};

struct VariablesPacket {
  static constexpr std::uint16_t kType = 16;
  static constexpr std::size_t kSize = 54;
  PacketHeader header;
  std::array<float, 10> data{};
};

using Packet = std::variant<TcpCartesianPositionPacket, JointAnglesPacket, VariablesPacket>;

// The stream a datagram type feeds (0 TCP position, 1 joints, 2 variables),
// nullopt for a type nobody reads.
std::optional<std::size_t> stream_of_type(std::uint16_t type) noexcept;

// The header of a datagram, if it holds one.
std::optional<PacketHeader> decode_header(std::span<const std::uint8_t> datagram) noexcept;

// The record of a datagram: nullopt when it is shorter than a header, has a
// type nobody reads, or ends before its record does. Bytes after the record
// are ignored.
std::optional<Packet> decode(std::span<const std::uint8_t> datagram) noexcept;

// "TcpCartesianPositionPacket { version: 1, ... }" and the like.
std::string to_text(const TcpCartesianPositionPacket& p);
std::string to_text(const JointAnglesPacket& p);
std::string to_text(const VariablesPacket& p);

}  // namespace korvane::hspo
