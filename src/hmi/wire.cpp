/*
 * Turns Message values into wire bytes and back. new_request picks the inline body for data of up
 * to six bytes, or otherwise the text body with a trailing payload. encode then writes the header
 * and body field by field, little-endian, through LeWriter, and appends that payload. On receipt,
 * reply_header_fault can screen the raw header bytes by offset, and frame_length says how many
 * bytes make the whole frame. decode reads the header, maps every code through a table that turns
 * unlisted values into Unknown, and chooses the body layout by the message type.
 */
#include "hmi/wire.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/byte_order.hpp"
#include "core/log.hpp"

namespace korvane::hmi {

namespace {

// Searches the accepted list linearly. A listed value is cast to the enum, and anything else
// becomes the catch-all. The list must hold only values the enum can carry, because a listed value
// that has no enumerator still casts through.
template <class E, class U, std::size_t N>
E decode_code(U v, const std::array<U, N>& accepted, E unknown) noexcept {
  return std::find(accepted.begin(), accepted.end(), v) != accepted.end() ? static_cast<E>(v) : unknown;
}

// Each table lists the codes its decoder lets through unchanged. It includes the Unknown code
// itself where that code is listed, such as 0xFFFFFFFF for OperationType.
constexpr std::array<std::uint8_t, 6> kMsgTyps{0x00, 0x80, 0x94, 0xC0, 0xD1, 0xD4};
constexpr std::array<std::uint32_t, 5> kOperationTypes{0, 1, 0x100, 0x200, 0xFFFFFFFF};
// Holds more codes than SegmentSelector names, so codes such as 0 or 1 decode to enum values
// without a name. The init frames rely on those values.
constexpr std::array<std::uint8_t, 24> kSegments{0,  1,  4,  8,  10, 12, 16, 18, 20, 22, 24, 26,
                                                 28, 30, 56, 70, 72, 74, 76, 78, 80, 82, 84, 86};
constexpr std::array<std::uint8_t, 18> kServices{0,  3,  4,  5,  6,  7,  8,  9,  32,
                                                 33, 34, 35, 36, 37, 56, 57, 67, 79};

// Gives the underlying integer, so that LeWriter writes each enum at its declared width: one byte
// for MsgTyp and four for OperationType.
template <class E>
constexpr auto raw(E e) noexcept {
  return static_cast<std::underlying_type_t<E>>(e);
}

// A request header as the system builds it: packet type 2, the sequence
// number twice, both operation types, the mailbox and packet 1 of 1.
Header request_header(std::uint8_t seq, OperationType op, MsgTyp type, std::uint16_t text_length) {
  Header h;
  h.packet_type = 2;
  h.seq = seq;
  h.text_length = text_length;
  h.op1 = op;
  h.op2 = op;
  h.seq_again = seq;
  h.msg_type = type;
  h.mailbox = 0x0E10;
  h.packet_number = 1;
  h.packet_count = 1;
  return h;
}

}  // namespace

MsgTyp decode_msg_typ(std::uint8_t v) noexcept { return decode_code(v, kMsgTyps, MsgTyp::Unknown); }
OperationType decode_operation_type(std::uint32_t v) noexcept {
  return decode_code(v, kOperationTypes, OperationType::Unknown);
}
SegmentSelector decode_segment(std::uint8_t v) noexcept { return decode_code(v, kSegments, SegmentSelector::Unknown); }
ServiceRequestCode decode_service(std::uint8_t v) noexcept {
  return decode_code(v, kServices, ServiceRequestCode::Unknown);
}
std::uint16_t decode_packet_type(std::uint16_t v) noexcept { return v <= 3 ? v : 8; }

// The inline kinds return a span into `body` itself, so the span is valid only while this Message
// lives with that body. A refusal and the text kinds return `text`, which decode leaves empty for
// a refusal.
std::span<const std::uint8_t> Message::payload() const noexcept {
  if (const auto* r = std::get_if<InlineRequest>(&body)) return r->data;
  if (const auto* r = std::get_if<InlineResponse>(&body)) return r->data;
  return text;
}

Message Message::new_request(std::uint8_t seq, ServiceRequestCode service, SegmentSelector segment,
                             std::uint16_t offset, std::uint16_t count, std::span<const std::uint8_t> data) {
  // Every service other than Read, Init included, is sent as a Write operation.
  const OperationType op = service == ServiceRequestCode::Read ? OperationType::Read : OperationType::Write;
  Message m;
  // Four data bytes fill the first four of the six inline bytes, and the last two stay zero. Ten
  // bytes become a text request whose text_length and payload are both 10. `count` is passed
  // through as given and not derived from the data.
  if (data.size() <= kInlineData) {
    InlineRequest body{service, segment, offset, count, {}, 0};
    std::copy(data.begin(), data.end(), body.data.begin());
    m.header = request_header(seq, op, MsgTyp::InlineRequest, 0);
    m.body = body;
    return m;
  }
  log::debug(kWireTarget, "Extended write payload size: {} bytes", data.size());
  TextRequest body;
  body.service = service;
  body.segment = segment;
  body.offset = offset;
  body.count = count;
  // A length beyond the 16-bit field is kept whole in the payload, so that the
  // writer refuses the frame instead of sending a cut one.
  m.header = request_header(seq, op, MsgTyp::TextRequest, static_cast<std::uint16_t>(data.size()));
  m.body = body;
  m.text.assign(data.begin(), data.end());
  return m;
}

// Texts {"AB", "CD"} join to "AB\rCD": five bytes, count 5, so the request goes inline. An empty
// span gives an inline write with count 0. The count cast wraps above 65535 bytes, but encode
// still refuses such a frame through its payload check.
Message Message::new_write_req(std::uint8_t seq, std::uint16_t offset, std::span<const std::string> texts) {
  std::vector<std::uint8_t> joined;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i != 0) joined.push_back('\r');
    joined.insert(joined.end(), texts[i].begin(), texts[i].end());
  }
  return new_request(seq, ServiceRequestCode::Write, SegmentSelector::Text, offset,
                     static_cast<std::uint16_t>(joined.size()), joined);
}

// Every header field keeps its default and the body is all zero, so the encoded frame is 56 zero
// bytes.
Message init_frame() {
  Message m;
  m.body = InlineRequest{ServiceRequestCode{0}, SegmentSelector{0}, 0, 0, {}, 0};
  return m;
}

Message second_init_frame() {
  // A write request with sequence number 1 in all but its packet type.
  Message m;
  m.header = request_header(1, OperationType::Write, MsgTyp::InlineRequest, 0);
  // Uses 8 because decode_packet_type maps any value of 4 or more to 8, so a decoded copy of this
  // frame compares equal.
  m.header.packet_type = 8;
  m.body = InlineRequest{ServiceRequestCode::Init, SegmentSelector{1}, 0, 0, {}, 0};
  return m;
}

// Message has a defaulted ==, so a received reply matches this only when every other field is
// zero. decode always gives a Init frame the zeroed inline body whatever its body bytes hold, so
// only the header decides.
Message init_reply() {
  Message m = init_frame();
  m.header.packet_type = 1;
  m.header.op1 = OperationType::InitReply;
  return m;
}

std::expected<std::vector<std::uint8_t>, std::string> encode(const Message& m) {
  const bool is_text = std::holds_alternative<TextRequest>(m.body) || std::holds_alternative<TextResponse>(m.body);
  // The inline kinds never carry a payload, and a non-empty `text` on them is ignored.
  const std::size_t payload = is_text ? m.text.size() : 0;
  if (payload > kMaxPayload) {
    return std::unexpected(fmt::format("payload of {} bytes exceeds the 16-bit length field (at most {})", payload,
                                       kMaxPayload));
  }
  if (is_text && m.header.text_length != payload) {
    return std::unexpected(
        fmt::format("text length {} disagrees with a payload of {} bytes", m.header.text_length, payload));
  }
  // Sized exactly. If any write would run past the vector, LeWriter reports it through ok()
  // instead of overrunning.
  std::vector<std::uint8_t> out(kFrameSize + payload);
  bytes::LeWriter w(out);
  const Header& h = m.header;
  // Field order is the wire order, giving these offsets: packet type 0, seq 2, text length 4, op1
  // 8, op2 16, seq_again 30, message type 31, mailbox 36, packet number 40 and count 41. Together
  // they make 42 bytes. reply_header_fault reads bytes at those same offsets.
  w.write(h.packet_type).write(h.seq).write(h.text_length).write(h.reserved6);
  w.write(raw(h.op1)).write(h.reserved12).write(raw(h.op2)).write(h.reserved20).write(h.reserved24);
  for (auto b : h.reserved26) w.write(b);
  w.write(h.reserved29).write(h.seq_again).write(raw(h.msg_type)).write(h.reserved32).write(h.mailbox);
  w.write(h.packet_number).write(h.packet_count);
  std::visit(
      [&](const auto& b) {
        using B = std::decay_t<decltype(b)>;
        // Each body is 14 bytes. In the inline request, service sits at 42, segment at 43, offset
        // at 44 and count at 46.
        if constexpr (std::is_same_v<B, InlineRequest>) {
          w.write(raw(b.service)).write(raw(b.segment)).write(b.offset).write(b.count);
          for (auto d : b.data) w.write(d);
          w.write(b.last);
        } else if constexpr (std::is_same_v<B, InlineResponse>) {
          w.write(b.status);
          for (auto d : b.data) w.write(d);
          w.write(b.byte50).write(b.byte51).write(b.word52).write(b.word54);
        } else if constexpr (std::is_same_v<B, Refusal>) {
          w.write(b.major).write(b.minor);
          for (auto d : b.rest) w.write(d);
        } else {
          for (auto d : b.lead) w.write(d);
          w.write(b.one_a).write(b.one_b).write(raw(b.service)).write(raw(b.segment)).write(b.offset).write(b.count);
        }
      },
      m.body);
  if (!w.ok()) return std::unexpected(fmt::format("field of {} bytes does not fit the frame", w.failed_field_size()));
  if (payload != 0) std::memcpy(out.data() + kFrameSize, m.text.data(), payload);
  return out;
}

// Reads the fields in the order encode writes them. The input must hold at least 42 bytes, because
// span::first does not check. Codes are read into plain integers first, so values off the lists
// become Unknown.
Header decode_header(std::span<const std::uint8_t> bytes) noexcept {
  bytes::LeReader r(bytes.first(kHeaderSize));
  Header h;
  std::uint16_t packet_type = 0;
  std::uint32_t op1 = 0, op2 = 0;
  std::uint8_t msg_type = 0;
  r.read(packet_type);
  r.read(h.seq);
  r.read(h.text_length);
  r.read(h.reserved6);
  r.read(op1);
  r.read(h.reserved12);
  r.read(op2);
  r.read(h.reserved20);
  r.read(h.reserved24);
  for (auto& b : h.reserved26) r.read(b);
  r.read(h.reserved29);
  r.read(h.seq_again);
  r.read(msg_type);
  r.read(h.reserved32);
  r.read(h.mailbox);
  r.read(h.packet_number);
  r.read(h.packet_count);
  h.packet_type = decode_packet_type(packet_type);
  h.op1 = decode_operation_type(op1);
  h.op2 = decode_operation_type(op2);
  h.msg_type = decode_msg_typ(msg_type);
  return h;
}

// A text length of 10 gives 66 bytes, and an inline frame declaring 0 gives 56.
std::size_t frame_length(const Header& h) noexcept { return kFrameSize + h.text_length; }

// Checks the raw bytes instead of decode_header, so the codes are tested before they are mapped.
// Offsets are type 31, packet type 0, length 4, seq 2 and its repeat 30. A 0xD1 frame with packet
// type 1 stops at the refusal check with the more specific message.
std::optional<std::string> reply_header_fault(std::span<const std::uint8_t> header) {
  const std::uint8_t type = header[31];
  const bool refusal = type == raw(MsgTyp::Refusal);
  if (!refusal && type != raw(MsgTyp::Init) && type != raw(MsgTyp::TextResponse) &&
      type != raw(MsgTyp::InlineResponse)) {
    return fmt::format("message type {:#04x} is not a reply's", type);
  }
  const std::uint16_t packet_type = bytes::load_le<std::uint16_t>(header, 0);
  if (refusal && packet_type != 3) return fmt::format("packet type {} is not a refusal's", packet_type);
  if (packet_type != 1 && packet_type != 3) return fmt::format("packet type {} is not a reply's", packet_type);
  // A refusal is the whole 56-byte block: a length means the bytes after it
  // are not where the next frame starts.
  if (const auto length = bytes::load_le<std::uint16_t>(header, 4); refusal && length != 0) {
    return fmt::format("a refusal with seq {} declares {} payload bytes, a refusal carries none", header[2], length);
  }
  // Compares only seq's low byte, because the repeat is one byte wide.
  if (header[30] != header[2]) {
    return fmt::format("sequence number {} repeated as {}", header[2], header[30]);
  }
  return std::nullopt;
}

std::size_t reply_payload_bound(std::span<const std::uint8_t> frame) noexcept {
  if (frame.size() < kFrameSize) return kInlineData;
  // The count sits at 46 in the inline body, at 54 in the text body.
  const std::size_t at = frame[31] == raw(MsgTyp::TextRequest) ? 54 : 46;
  // A count of 100 gives 200 bytes. A count of 2 gives max(6, 4), which is 6. A frame shorter than
  // 56 bytes gives 6.
  return std::max<std::size_t>(kInlineData, 2 * std::size_t{bytes::load_le<std::uint16_t>(frame, at)});
}

std::expected<std::vector<std::uint8_t>, std::string> decode_bytes(std::span<const std::uint8_t> input,
                                                                   std::size_t n) {
  // Three input bytes against n of 5 report "additional: 2". Bytes beyond n are left out.
  if (input.size() < n) {
    return std::unexpected(fmt::format("UnexpectedEnd {{ additional: {} }}", n - input.size()));
  }
  return std::vector<std::uint8_t>(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
}

std::expected<Message, std::string> decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kFrameSize) {
    return std::unexpected(fmt::format("UnexpectedEnd {{ additional: {} }}", kFrameSize - bytes.size()));
  }
  Message m;
  m.header = decode_header(bytes);
  // The reader covers only the 14 body bytes from offset 42. Every branch reads within that
  // window.
  bytes::LeReader r(bytes.subspan(kHeaderSize, kFrameSize - kHeaderSize));
  // Takes its body by value, fills it and stores it in `m`. It then reads text_length bytes after
  // the 56-byte block, and fails if fewer are present.
  const auto text_body = [&]<class B>(B b) -> std::expected<Message, std::string> {
    std::uint8_t service = 0, segment = 0;
    for (auto& d : b.lead) r.read(d);
    r.read(b.one_a);
    r.read(b.one_b);
    r.read(service);
    r.read(segment);
    r.read(b.offset);
    r.read(b.count);
    b.service = decode_service(service);
    b.segment = decode_segment(segment);
    m.body = b;
    auto text = decode_bytes(bytes.subspan(kFrameSize), m.header.text_length);
    if (!text) return std::unexpected(std::move(text.error()));
    m.text = std::move(*text);
    return std::move(m);
  };
  switch (m.header.msg_type) {
    case MsgTyp::Init:
      // A Init frame's body bytes are never read and always give the zeroed inline body.
      m.body = InlineRequest{ServiceRequestCode{0}, SegmentSelector{0}, 0, 0, {}, 0};
      return m;
    case MsgTyp::InlineRequest: {
      InlineRequest b;
      std::uint8_t service = 0, segment = 0;
      r.read(service);
      r.read(segment);
      r.read(b.offset);
      r.read(b.count);
      for (auto& d : b.data) r.read(d);
      r.read(b.last);
      b.service = decode_service(service);
      b.segment = decode_segment(segment);
      m.body = b;
      return m;
    }
    case MsgTyp::InlineResponse: {
      InlineResponse b;
      r.read(b.status);
      for (auto& d : b.data) r.read(d);
      r.read(b.byte50);
      r.read(b.byte51);
      r.read(b.word52);
      r.read(b.word54);
      m.body = b;
      return m;
    }
    case MsgTyp::TextRequest: return text_body(TextRequest{});
    case MsgTyp::TextResponse: return text_body(TextResponse{});
    case MsgTyp::Refusal: {
      Refusal b;
      r.read(b.major);
      r.read(b.minor);
      for (auto& d : b.rest) r.read(d);
      m.body = b;
      return m;
    }
    case MsgTyp::Unknown: break;
  }
  // Reports the raw byte at offset 31, because the mapped type has already lost the code.
  return std::unexpected(fmt::format("invalid value {:#04x} of message type for Message", bytes[31]));
}

}  // namespace korvane::hmi
