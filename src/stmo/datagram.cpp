/*
 * Turns outgoing packets into big-endian datagrams and received datagrams into packet records.
 * Every datagram starts with an 8-byte header holding a type word and a version word. encode_into
 * writes the header and a per-type body through a bounds-checked writer. decode_datagram switches
 * on the type word and hands record bodies to decode_record with the matching read_body overload.
 * Warnings go through a DecodeLog whose warnings_enabled is checked before any message text is
 * built, and process_decode_log supplies one shared instance that forwards to the process log.
 */
#include "stmo/datagram.hpp"

#include <string>

#include <fmt/format.h>

#include "core/byte_order.hpp"
#include "core/log.hpp"
#include "core/overload.hpp"

namespace korvane::stmo {

namespace {

using bytes::BeReader;
using bytes::BeWriter;

constexpr std::size_t kHeaderSize = 8;

// Returns the writer so a request can chain its body fields after the header.
BeWriter& header(BeWriter& w, PacketType type, std::uint32_t version) {
  return w.write(static_cast<std::uint32_t>(type)).write(version);
}

void write_motion(BeWriter& w, const MotionCommandPacket& m, bool doubles) {
  w.write(m.seq)
      .write<std::uint8_t>(m.last_command ? 1 : 0)
      .write(static_cast<std::uint8_t>(m.read_io_type))
      .write(m.read_io_index)
      .write(m.read_io_mask)
      .write<std::uint8_t>(doubles || m.joint_format ? 1 : 0)
      .write(static_cast<std::uint8_t>(m.write_io_type))
      .write(m.write_io_index)
      .write(m.write_io_mask)
      .write(m.write_io_value);
  if (doubles) {
    for (auto word : m.fixed_words) w.write(word);
    for (double v : m.joints) w.write(v);
  } else {
    // The single-precision layout has room for one word only, whatever the
    // packet's fixed words hold.
    w.write<std::uint16_t>(0xFFFF);
    // Nearest single value, ties to even; beyond the range an infinity.
    for (double v : m.joints) w.write(static_cast<float>(v));
  }
}

// For the bytes 0x0A and 0xFF this gives "[0A, FF]".
std::string hex_list(std::span<const std::uint8_t> data) {
  std::string out = "[";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i != 0) out += ", ";
    fmt::format_to(std::back_inserter(out), "{:02X}", data[i]);
  }
  out += ']';
  return out;
}

// Returns before the hex dump is built when warnings are off, since building it formats every
// byte.
void warn_unknown(DecodeLog& log, std::span<const std::uint8_t> datagram) {
  if (!log.warnings_enabled()) return;
  log.warn(kDriverTarget,
           fmt::format("Received unknown packet: ({}) {}", datagram.size(), hex_list(datagram)));
}

// Reads into a local array, so p is assigned only when all nine floats were present.
bool read_pose(BeReader& r, PoseData& p) {
  std::array<float, 9> a;
  for (auto& v : a) {
    if (!r.read(v)) return false;
  }
  p = PoseData::from_array(a);
  return true;
}

// The && chain stops at the first field that runs past the body; decode_record then drops the
// half-filled record.
bool read_body(BeReader& r, RobotStatusPacket& s) {
  return r.read(s.seq) && r.read(s.status) && r.read(s.read_io_type) && r.read(s.read_io_index) &&
         r.read(s.read_io_mask) && r.read(s.read_io_value) && r.read(s.time_stamp) &&
         read_pose(r, s.pose) && r.read(s.joints) && r.read(s.motor_current);
}

bool read_body(BeReader& r, CommandPositionResponsePacket& c) {
  return r.read(c.timestamp) && read_pose(r, c.position) && r.read(c.joints);
}

bool read_body(BeReader& r, ThresholdTableResponsePacket& t) {
  return r.read(t.axis) && r.read(t.kind) && r.read(t.vmax) && r.read(t.fourth_word) &&
         r.read(t.no_payload) && r.read(t.max_payload);
}

// The record's name as the length warning gives it.
constexpr std::string_view record_name(const RobotStatusPacket*) { return "RobotStatusPacket"; }
constexpr std::string_view record_name(const CommandPositionResponsePacket*) {
  return "CommandPositionResponsePacket";
}
constexpr std::string_view record_name(const ThresholdTableResponsePacket*) {
  return "ThresholdTableResponsePacket";
}

// Requires at least kHeaderSize bytes, which decode_datagram checks first; the header's version
// word is not used here.
template <class Record>
std::optional<RxPackets> decode_record(std::span<const std::uint8_t> datagram, DecodeLog& log) {
  const auto body = datagram.subspan(kHeaderSize);
  BeReader r(body);
  Record rec;
  if (!read_body(r, rec)) {
    warn_unknown(log, datagram);
    return std::nullopt;
  }
  // Extra bytes still yield the record. A reader that stopped at 40 of 44 body bytes warns
  // "decoded length 40 does not match data length 44".
  if (r.remaining() != 0 && log.warnings_enabled()) {
    log.warn(kProtoTarget,
             fmt::format("Warning: {} decoded length {} does not match data length {}",
                         record_name(static_cast<const Record*>(nullptr)), r.position(),
                         body.size()));
  }
  return RxPackets{rec};
}

class ProcessDecodeLog final : public DecodeLog {
 public:
  bool warnings_enabled() const override;
  void warn(std::string_view target, std::string_view message) override;
};

}  // namespace

std::expected<std::size_t, StreamMotionError> TxPackets::encode_into(
    std::uint32_t version, std::span<std::uint8_t> buffer) const {
  BeWriter w(buffer);
  // Each alternative writes its header and body; the writes are not checked field by field but
  // once, through w.ok() below.
  std::visit(Overload{
                 [&](const MotionCommandPacket& m) {
                   // Version 2 with joint_format gives type 5 with doubles. Version 1, or a packet
                   // without joint_format, gives type 1 with floats.
                   const bool doubles = version >= 2 && m.joint_format;
                   header(w, doubles ? PacketType::MotionCommandDouble : PacketType::MotionCommand,
                          version);
                   write_motion(w, m, doubles);
                 },
                 [&](const Stop&) { header(w, PacketType::Stop, version); },
                 [&](const Start&) { header(w, PacketType::StartOrStatus, version); },
                 [&](const CommandPositionRequest&) {
                   header(w, PacketType::CommandPosition, version);
                 },
                 [&](const ThresholdTableRequest& t) {
                   // Header plus axis and kind makes 16 bytes.
                   header(w, PacketType::ThresholdTable, version).write(t.axis).write(t.kind);
                 },
                 [&](const VersionRequest&) { header(w, PacketType::Version, version); },
             },
             value);
  if (!w.ok()) {
    return std::unexpected(StreamMotionError::EncodingError{
        fmt::format("BufferTooSmall {{ needed: {}, remaining: {} }}", w.failed_field_size(),
                    w.remaining())});
  }
  return w.position();
}

std::optional<RxPackets> decode_datagram(std::span<const std::uint8_t> datagram, DecodeLog& log) {
  // A short datagram gets two warnings: its length on the protocol target and its hex dump on the
  // driver target.
  if (datagram.size() < kHeaderSize) {
    if (log.warnings_enabled()) {
      log.warn(kProtoTarget, fmt::format("Received packet too short: {} bytes", datagram.size()));
    }
    warn_unknown(log, datagram);
    return std::nullopt;
  }
  switch (bytes::load_be<std::uint32_t>(datagram, 0)) {
    case static_cast<std::uint32_t>(PacketType::Version):
      // A version reply's value is the header's own second word; any bytes after it are ignored.
      return RxPackets{VersionReply{bytes::load_be<std::uint32_t>(datagram, 4)}};
    case static_cast<std::uint32_t>(PacketType::StartOrStatus):
      return decode_record<RobotStatusPacket>(datagram, log);
    case static_cast<std::uint32_t>(PacketType::CommandPosition):
      return decode_record<CommandPositionResponsePacket>(datagram, log);
    case static_cast<std::uint32_t>(PacketType::ThresholdTable):
      return decode_record<ThresholdTableResponsePacket>(datagram, log);
    // Motion-command and Stop types, like any unknown word, land here and are dropped.
    default:
      warn_unknown(log, datagram);
      return std::nullopt;
  }
}

bool ProcessDecodeLog::warnings_enabled() const { return log::enabled(log::LogLevel::Warn); }
void ProcessDecodeLog::warn(std::string_view target, std::string_view message) {
  log::warn(target, "{}", message);
}

DecodeLog& process_decode_log() {
  // A function-local static, built on the first call; every caller then shares this one instance.
  static ProcessDecodeLog log;
  return log;
}

}  // namespace korvane::stmo
