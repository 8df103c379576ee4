// The Stream Motion byte layer: every datagram sent to the controller's port
// and every datagram it sends back, big-endian, without gaps or checksum.
// Encoding writes into the streaming thread's preallocated transmit buffer and
// decoding reads the receive buffer in place, so neither allocates on the
// streaming thread's 8 ms cycle (only the warnings of a bad datagram do).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "stmo/error.hpp"
#include "stmo/packets.hpp"

namespace korvane::stmo {

inline constexpr std::string_view kProtoTarget = "korvane::stmo::proto";
inline constexpr std::string_view kDriverTarget = "korvane::stmo::driver";

// Sizes of the streaming thread's buffers.
inline constexpr std::size_t kTxBufferSize = 1024;
inline constexpr std::size_t kRxBufferSize = 2048;

// Packet types of the header's first word.
enum class PacketType : std::uint32_t {
  StartOrStatus = 0,
  MotionCommand = 1,
  Stop = 2,
  ThresholdTable = 3,
  CommandPosition = 4,
  MotionCommandDouble = 5,
  Version = 6,
};

// A request for one movement-limit table: axis counted from 1, kind 0
// velocity, 1 acceleration, 2 jerk.
struct ThresholdTableRequest {
  std::uint32_t axis = 0;
  std::uint32_t kind = 0;
};

// Outgoing datagrams.
struct TxPackets {
  struct Stop {};
  struct Start {};
  struct CommandPositionRequest {};
  struct VersionRequest {};
  using Value = std::variant<MotionCommandPacket, Stop, Start, CommandPositionRequest,
                             ThresholdTableRequest, VersionRequest>;
  Value value;

  // Writes the datagram with `version` in its header at the start of `buffer`
  // and returns its length (8, 16, 64 or 104). The version also picks the
  // motion-command layout: double positions (type 5) from version 2 on for
  // joint commands, single positions (type 1) otherwise.
  std::expected<std::size_t, StreamMotionError> encode_into(std::uint32_t version,
                                                            std::span<std::uint8_t> buffer) const;
};

// The controller's protocol version from a version reply.
struct VersionReply {
  std::uint32_t version = 0;
};

// One decoded datagram from the controller.
using RxPackets = std::variant<RobotStatusPacket, CommandPositionResponsePacket,
                               ThresholdTableResponsePacket, VersionReply>;

// Where the decoder's warnings go. The streaming thread uses the process log
// (default below); tests collect them.
class DecodeLog {
 public:
  virtual ~DecodeLog() = default;
  // Whether warnings are written at all; checked before any text is built.
  virtual bool warnings_enabled() const = 0;
  virtual void warn(std::string_view target, std::string_view message) = 0;
};

// The process log at warning level.
DecodeLog& process_decode_log();

// Decodes one received datagram of at least one byte. A datagram that is too
// short, cut short in its body or of a type the controller does not send is
// dropped with its warnings; a longer one than its layout is accepted with a
// warning.
std::optional<RxPackets> decode_datagram(std::span<const std::uint8_t> datagram,
                                         DecodeLog& log = process_decode_log());

}  // namespace korvane::stmo
