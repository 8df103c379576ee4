/*
 * Decodes the big-endian datagrams of the position output into the three records, converts joint
 * angles to a requested form, and renders each record as text. decode and decode_header share
 * read_header. decode then dispatches on the header's type to decode_body, which reads the
 * record's fields in wire order and gives nullopt as soon as the reader runs short of bytes.
 * stream_of_type accepts the same three types, so a datagram decodes exactly when it feeds a
 * stream and is long enough. The three to_text overloads share append_header and print floats in
 * plain form.
 */
#include "hspo/packets.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/byte_order.hpp"
#include "core/text.hpp"

namespace korvane::hspo {

namespace {

using bytes::BeReader;

bool read_header(BeReader& r, PacketHeader& h) {
  // The reads short-circuit, so a datagram shorter than the 14 header bytes fails on the first
  // field that does not fit, and later fields are not read.
  return r.read(h.version) && r.read(h.index) && r.read(h.clock) && r.read(h.type);
}

std::optional<Packet> decode_body(BeReader& r, const PacketHeader& h) {
  switch (h.type) {
    case TcpCartesianPositionPacket::kType: {
      TcpCartesianPositionPacket p{.header = h};
      // Fields are read in wire order after the 14-byte header; a 47-byte type-1 datagram gets
      // through status and fails on io, so the whole record is rejected.
      if (!(r.read(p.motion_group) && r.read(p.x) && r.read(p.y) && r.read(p.z) && r.read(p.yaw) &&
            r.read(p.pitch) && r.read(p.roll) && r.read(p.status) && r.read(p.io)))
        return std::nullopt;
      return p;
    }
    case JointAnglesPacket::kType: {
      JointAnglesPacket p{.header = h};
      if (!(r.read(p.motion_group) && r.read(p.joints) && r.read(p.status) && r.read(p.io)))
        return std::nullopt;
      return p;
    }
    case VariablesPacket::kType: {
      VariablesPacket p{.header = h};
      if (!r.read(p.data)) return std::nullopt;
      return p;
    }
    // A type outside the three gives nullopt, the same types stream_of_type rejects.
    default: return std::nullopt;
  }
}

void append_header(std::string& out, const PacketHeader& h) {
  fmt::format_to(std::back_inserter(out), "version: {}, index: {}, clock: {}, type: {}", h.version, h.index,
                 h.clock, h.type);
}

}  // namespace

std::optional<std::size_t> stream_of_type(std::uint16_t type) noexcept {
  switch (type) {
    case TcpCartesianPositionPacket::kType: return 0;
    case JointAnglesPacket::kType: return 1;
    case VariablesPacket::kType: return 2;
    default: return std::nullopt;
  }
}

std::optional<PacketHeader> decode_header(std::span<const std::uint8_t> datagram) noexcept {
  BeReader r(datagram);
  PacketHeader h;
  if (!read_header(r, h)) return std::nullopt;
  return h;
}

std::optional<Packet> decode(std::span<const std::uint8_t> datagram) noexcept {
  BeReader r(datagram);
  PacketHeader h;
  if (!read_header(r, h)) return std::nullopt;
  return decode_body(r, h);
}

std::array<float, 9> JointAnglesPacket::joints_as(JointFormat format, JointAxes axes) const {
  auto v = joints;
  // Any format other than FANUC's turns joint 3 from relative to absolute: received v[1] = 0.5 and
  // v[2] = 0.25 give v[2] = 0.75.
  if (!is_fanuc(format)) v[2] = v[1] + v[2];
  if (is_degrees(format)) {
    // A template shorter than nine axes leaves the joints past its end in radians; entries past
    // the ninth are ignored.
    const std::size_t n = std::min<std::size_t>(axes.size(), v.size());
    for (std::size_t i = 0; i < n; ++i) {
      // Multiplied first, divided second, both in single precision.
      if (axes[i] == JointType::Rotary) v[i] = (v[i] * 180.0f) / 3.1415927f;
    }
  }
  return v;
}

std::string to_text(const TcpCartesianPositionPacket& p) {
  std::string out = "TcpCartesianPositionPacket { ";
  append_header(out, p.header);
  fmt::format_to(std::back_inserter(out), ", motion_group: {}", p.motion_group);
  const std::pair<const char*, float> values[] = {{"x", p.x},     {"y", p.y},         {"z", p.z},
                                                  {"yaw", p.yaw}, {"pitch", p.pitch}, {"roll", p.roll}};
  for (const auto& [name, v] : values) {
    out += ", ";
    out += name;
    out += ": ";
    text::append_plain(out, v);
  }
  // The doubled brace prints one literal closing brace.
  fmt::format_to(std::back_inserter(out), ", status: {}, io: {} }}", p.status, p.io);
  return out;
}

std::string to_text(const JointAnglesPacket& p) {
  std::string out = "JointAnglesPacket { ";
  append_header(out, p.header);
  fmt::format_to(std::back_inserter(out), ", motion_group: {}, joints: ", p.motion_group);
  text::append_list(out, p.joints);
  fmt::format_to(std::back_inserter(out), ", status: {}, io: {} }}", p.status, p.io);
  return out;
}

std::string to_text(const VariablesPacket& p) {
  std::string out = "VariablesPacket { ";
  append_header(out, p.header);
  out += ", data: ";
  text::append_list(out, p.data);
  out += " }";
  return out;
}

}  // namespace korvane::hspo
