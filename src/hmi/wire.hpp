// SNPX/HMI frames: a fixed 56-byte little-endian block (a 42-byte header and a
// 14-byte body) followed, for the text kinds, by a payload whose length the
// header announces. The writer serves every request the driver sends; the
// reader runs in the connection thread on every frame it has fully received.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace korvane::hmi {

inline constexpr std::string_view kWireTarget = "korvane::hmi::proto::wire";

inline constexpr std::size_t kHeaderSize = 42;
inline constexpr std::size_t kFrameSize = 56;
inline constexpr std::size_t kInlineData = 6;
// The 16-bit text length and count fields carry at most this many bytes.
inline constexpr std::size_t kMaxPayload = 65535;

// Codes of the frame. Each decoder accepts the listed codes and turns any
// other value into the catch-all, which is itself a member; it never fails.
enum class MsgTyp : std::uint8_t {
  Init = 0x00,
  TextRequest = 0x80,
  TextResponse = 0x94,
  InlineRequest = 0xC0,
  Refusal = 0xD1,  // the controller's negative acknowledgement of one request
  InlineResponse = 0xD4,
  Unknown = 0xFF,
};

enum class OperationType : std::uint32_t {
  None = 0,
  InitReply = 1,
  Write = 0x100,
  Read = 0x200,
  Unknown = 0xFFFFFFFF,
};

// Segment selectors (SRTP memory codes); the ports use 8, 10, 12, 56, 70, 72.
enum class SegmentSelector : std::uint8_t {
  Registers = 8,
  WordOutputs = 10,
  WordInputs = 12,
  Text = 56,
  BitOutputs = 70,
  BitInputs = 72,
  Unknown = 0xFF,
};

enum class ServiceRequestCode : std::uint8_t {
  Read = 4,
  Write = 7,
  Init = 0x4F,
  Unknown = 0xFF,
};

MsgTyp decode_msg_typ(std::uint8_t v) noexcept;
OperationType decode_operation_type(std::uint32_t v) noexcept;
SegmentSelector decode_segment(std::uint8_t v) noexcept;
ServiceRequestCode decode_service(std::uint8_t v) noexcept;
// The packet type: 0 to 3 stay, anything from 4 up reads as 8.
std::uint16_t decode_packet_type(std::uint16_t v) noexcept;

// The first 42 bytes of every frame; every field is kept, also those the
// system always sends as zero.
struct Header {
  std::uint16_t packet_type = 0;
  std::uint16_t seq = 0;
  std::uint16_t text_length = 0;
  std::uint16_t reserved6 = 0;
  OperationType op1 = OperationType::None;
  std::uint32_t reserved12 = 0;
  OperationType op2 = OperationType::None;
  std::uint32_t reserved20 = 0;
  std::uint16_t reserved24 = 0;
  std::array<std::uint8_t, 3> reserved26{};
  std::uint8_t reserved29 = 0;
  std::uint8_t seq_again = 0;
  MsgTyp msg_type = MsgTyp::Init;
  std::uint32_t reserved32 = 0;
  std::uint32_t mailbox = 0;  // 0x0E10 in every request
  std::uint8_t packet_number = 0;
  std::uint8_t packet_count = 0;

  friend bool operator==(const Header&, const Header&) = default;
};

struct InlineRequest {
  ServiceRequestCode service = ServiceRequestCode::Unknown;
  SegmentSelector segment = SegmentSelector::Unknown;
  std::uint16_t offset = 0;
  std::uint16_t count = 0;
  std::array<std::uint8_t, kInlineData> data{};
  std::uint16_t last = 0;
  friend bool operator==(const InlineRequest&, const InlineRequest&) = default;
};

// Only the six data bytes are read by the system; the rest is carried.
struct InlineResponse {
  std::uint16_t status = 0;
  std::array<std::uint8_t, kInlineData> data{};
  std::uint8_t byte50 = 0;
  std::uint8_t byte51 = 0;
  std::uint16_t word52 = 0;
  std::uint16_t word54 = 0;
  friend bool operator==(const InlineResponse&, const InlineResponse&) = default;
};

// The body of a text frame (request 0x80, response 0x94); the data travel in
// the payload after the block.
struct TextBody {
  std::array<std::uint8_t, 6> lead{};
  std::uint8_t one_a = 1;
  std::uint8_t one_b = 1;
  ServiceRequestCode service = ServiceRequestCode::Unknown;
  SegmentSelector segment = SegmentSelector::Unknown;
  std::uint16_t offset = 0;
  std::uint16_t count = 0;
  friend bool operator==(const TextBody&, const TextBody&) = default;
};
struct TextRequest : TextBody {
  friend bool operator==(const TextRequest&, const TextRequest&) = default;
};
struct TextResponse : TextBody {
  friend bool operator==(const TextResponse&, const TextResponse&) = default;
};

// The controller's refusal of one request (message type 0xD1): its status,
// major and minor, at offsets 42 and 43. The rest of the body is carried
// unread; a refusal has no payload.
struct Refusal {
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::array<std::uint8_t, 12> rest{};
  friend bool operator==(const Refusal&, const Refusal&) = default;
};

using MessageBody = std::variant<InlineRequest, InlineResponse, TextRequest, TextResponse, Refusal>;

// One frame in memory. `text` is the payload of the text kinds (empty for the
// inline kinds).
struct Message {
  Header header;
  MessageBody body;
  std::vector<std::uint8_t> text;

  // The bytes every result caster reads: the six inline data bytes, or the
  // whole text payload (none for a refusal).
  std::span<const std::uint8_t> payload() const noexcept;
  // A frame that answers a request: a reply carrying data, or a refusal.
  bool is_response() const noexcept {
    return std::holds_alternative<InlineResponse>(body) || std::holds_alternative<TextResponse>(body) ||
           std::holds_alternative<Refusal>(body);
  }

  // A write request carrying the texts, joined by CR, to the text-command
  // segment: inline up to six bytes, else a text request.
  static Message new_write_req(std::uint8_t seq, std::uint16_t offset, std::span<const std::string> texts);
  // A request of `kind` (InlineRequest or TextRequest chosen by the data
  // length: inline up to six bytes) with `data` at `offset`.
  static Message new_request(std::uint8_t seq, ServiceRequestCode service, SegmentSelector segment,
                             std::uint16_t offset, std::uint16_t count, std::span<const std::uint8_t> data);

  friend bool operator==(const Message&, const Message&) = default;
};

// The two constant frames of the connect handshake, and the one INIT reply
// connect accepts.
Message init_frame();
Message second_init_frame();
Message init_reply();

// Writes the frame into one vector of its exact size (56, or 56 + payload).
// Refused (the error's text): a payload beyond the 16-bit length field, or a
// header text length that disagrees with the payload.
std::expected<std::vector<std::uint8_t>, std::string> encode(const Message& m);

// The header of the first 42 bytes (the caller guarantees them).
Header decode_header(std::span<const std::uint8_t> bytes) noexcept;
// 56 + the header's text length.
std::size_t frame_length(const Header& h) noexcept;

// What makes a received header one that no controller sends, or nothing: a
// message type that is not a reply's (0x94, 0xD4, 0xD1, or 0x00 of the INIT
// reply), a packet type other than a reply's (1 or 3; a refusal's is 3), a
// refusal that declares a payload, or the repeated sequence byte (offset 30)
// differing from the sequence number's. Such a header means the byte stream
// has lost its frame boundaries. `header` holds at least 42 bytes.
std::optional<std::string> reply_header_fault(std::span<const std::uint8_t> header);

// The largest payload a reply to the encoded request `frame` may declare:
// two bytes per unit of the request's count (a word read's words; its bits or
// text bytes need less), and never less than the six bytes an inline frame
// carries.
std::size_t reply_payload_bound(std::span<const std::uint8_t> frame) noexcept;

// Decodes one whole frame from the front of `bytes` (at least frame_length
// bytes). Fails, naming the type and the code, for a message type without a
// body layout (every unknown code).
std::expected<Message, std::string> decode(std::span<const std::uint8_t> bytes);

// n bytes taken from the front of the input, or the "unexpected end" error
// (one more byte needed) when it runs out first.
std::expected<std::vector<std::uint8_t>, std::string> decode_bytes(std::span<const std::uint8_t> input,
                                                                   std::size_t n);

}  // namespace korvane::hmi
