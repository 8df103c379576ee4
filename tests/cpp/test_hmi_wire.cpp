// SNPX/HMI frames: byte-exact writes of the handshake frames and the write
// requests, decodes of every body kind, and the frames the reader refuses.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hmi/handle.hpp"
#include "hmi/wire.hpp"
#include "log_capture.hpp"

namespace {

using namespace korvane::hmi;
using Bytes = std::vector<std::uint8_t>;

// Encodes `m` and, when encoding fails, records a non-fatal test failure carrying the encoder's
// error text and returns an empty vector.
Bytes encoded(const Message& m) {
  auto r = encode(m);
  EXPECT_TRUE(r.has_value()) << r.error();
  return r.value_or(Bytes{});
}

TEST(HmiWire, HandshakeFrames) {
  // The INIT frame is 56 zero bytes, and the second handshake frame is checked byte for byte
  // against the table below.
  EXPECT_EQ(encoded(init_frame()), Bytes(56, 0));
  const Bytes second = {0x08, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                        0x00, 0x00, 0x01, 0xC0, 0x00, 0x00, 0x00, 0x00, 0x10, 0x0E, 0x00, 0x00, 0x01, 0x01,
                        0x4F, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(encoded(second_init_frame()), second);
  // The INIT reply reads as an all-zero inline request whatever its body holds.
  Bytes reply = encoded(init_reply());
  // Fills bytes 42 to 55 with 0xAB so that decoding still yields `init_reply()`, which shows the
  // reader ignores the body of this frame kind.
  for (std::size_t i = 42; i < 56; ++i) reply[i] = 0xAB;
  auto m = decode(reply);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, init_reply());
}

// Each case builds a write request with sequence 0x17 and address 0x0203. The texts are joined
// with 0x0D between them: {"AB","CD"} gives A B 0x0D C D, five bytes. A joined text of up to six
// bytes is carried inline and zero-padded. Seven bytes ("SETASG1") switches to the extended form,
// with the payload after the 56-byte header.
TEST(HmiWire, WriteRequests) {
  struct Case {
    std::vector<std::string> texts;
    bool inline_form;
    Bytes data;  // the six data bytes, or the payload
  };
  const Case cases[] = {
      {{"CLRASG"}, true, {'C', 'L', 'R', 'A', 'S', 'G'}},
      {{"AB", "CD"}, true, {'A', 'B', 0x0D, 'C', 'D', 0}},
      {{"", "AB"}, true, {0x0D, 'A', 'B', 0, 0, 0}},
      {{}, true, {0, 0, 0, 0, 0, 0}},
      {{"SETASG1"}, false, {'S', 'E', 'T', 'A', 'S', 'G', '1'}},
  };
  for (const Case& c : cases) {
    // A fresh capture for each case, so the inline form can require no log lines and the extended
    // form exactly one.
    korvane::testing::LogCapture capture;
    const Message m = Message::new_write_req(0x17, 0x0203, c.texts);
    const Bytes b = encoded(m);
    // Joined length is the sum of the text sizes plus one separator between each pair: {"", "AB"}
    // gives 0 + 2 + 1 = 3. An empty list stays 0.
    std::size_t joined = 0;
    for (const auto& t : c.texts) joined += t.size();
    if (!c.texts.empty()) joined += c.texts.size() - 1;
    // Labels any failure in this iteration with the joined length.
    SCOPED_TRACE(joined);
    // Fields shared by both forms. The sequence appears at byte 2 (with a zero high byte at 3) and
    // again at byte 30.
    EXPECT_EQ(b[0], 2);
    EXPECT_EQ(b[2], 0x17);
    EXPECT_EQ(b[3], 0);
    EXPECT_EQ(b[30], 0x17);
    EXPECT_EQ(b[9], 0x01);   // operation type 0x100
    EXPECT_EQ(b[17], 0x01);
    EXPECT_EQ(b[36], 0x10);  // mailbox 0x0E10
    EXPECT_EQ(b[37], 0x0E);
    EXPECT_EQ(b[40], 1);
    EXPECT_EQ(b[41], 1);
    if (c.inline_form) {
      ASSERT_EQ(b.size(), 56u);
      EXPECT_EQ(b[31], 0xC0);
      EXPECT_EQ(b[42], 7);
      EXPECT_EQ(b[43], 56);
      // 16-bit fields are little-endian: 0x03 | 0x02 << 8 = 0x0203.
      EXPECT_EQ(b[44] | b[45] << 8, 0x0203);
      EXPECT_EQ(b[46] | b[47] << 8, static_cast<int>(joined));
      EXPECT_EQ(Bytes(b.begin() + 48, b.begin() + 54), c.data);
      EXPECT_TRUE(capture.messages().empty());
    } else {
      // The extended frame is the header plus the payload, e.g. 56 + 7 = 63 bytes. Its length
      // appears at bytes 4-5 and again at 54-55.
      ASSERT_EQ(b.size(), 56 + joined);
      EXPECT_EQ(b[31], 0x80);
      EXPECT_EQ(b[4] | b[5] << 8, static_cast<int>(joined));
      EXPECT_EQ(Bytes(b.begin() + 42, b.begin() + 50), (Bytes{0, 0, 0, 0, 0, 0, 1, 1}));
      EXPECT_EQ(b[50], 7);
      EXPECT_EQ(b[51], 56);
      EXPECT_EQ(b[54] | b[55] << 8, static_cast<int>(joined));
      EXPECT_EQ(Bytes(b.begin() + 56, b.end()), c.data);
      EXPECT_EQ(capture.messages(), std::vector<std::string>{"Extended write payload size: 7 bytes"});
    }
    // What the writer writes, the reader reads back.
    auto back = decode(b);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, m);
  }
}

// 65535 is the largest count the 16-bit length field holds. One text of 65535 bytes encodes.
// Adding an empty second text adds one separator, making 65536, which encode refuses with an error
// naming that count.
TEST(HmiWire, PayloadBeyondTheLengthFieldIsRefused) {
  const std::vector<std::string> texts{std::string(65535, 'x')};
  EXPECT_TRUE(encode(Message::new_write_req(1, 0, texts)).has_value());
  const std::vector<std::string> longer{std::string(65535, 'x'), ""};
  auto r = encode(Message::new_write_req(1, 0, longer));
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find("65536"), std::string::npos);
}

// Builds a raw frame: packet type little-endian at 0-1, sequence 9 at byte 2, text length at 4-5,
// message type at 31. Every byte from 42 on holds its own index (truncated to 8 bits), so a
// decoded payload's values show which offsets it was taken from.
Bytes frame(std::uint8_t msg_type, std::uint16_t text_length, std::uint16_t packet_type = 1) {
  Bytes b(56 + text_length, 0);
  b[0] = static_cast<std::uint8_t>(packet_type);
  b[1] = static_cast<std::uint8_t>(packet_type >> 8);
  b[2] = 9;
  b[4] = static_cast<std::uint8_t>(text_length);
  b[5] = static_cast<std::uint8_t>(text_length >> 8);
  b[31] = msg_type;
  for (std::size_t i = 42; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

TEST(HmiWire, DecodesEveryBodyKind) {
  {
    // Inline payload is the six bytes 44-49. The four bytes past 56 are not read as payload, even
    // though the header declares a text length of 4.
    auto m = decode(frame(0xD4, 4));  // 60 bytes: the trailing four are not payload
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(std::holds_alternative<InlineResponse>(m->body));
    EXPECT_EQ(Bytes(m->payload().begin(), m->payload().end()), (Bytes{44, 45, 46, 47, 48, 49}));
    EXPECT_TRUE(m->is_response());
  }
  {
    // A text response with length 0 decodes with an empty payload.
    auto m = decode(frame(0x94, 0));
    ASSERT_TRUE(m.has_value());
    EXPECT_TRUE(std::holds_alternative<TextResponse>(m->body));
    EXPECT_TRUE(m->payload().empty());
  }
  {
    // A text payload starts right after the 56-byte header, so length 3 yields bytes 56-58.
    auto m = decode(frame(0x94, 3));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(Bytes(m->payload().begin(), m->payload().end()), (Bytes{56, 57, 58}));
  }
  {
    // Packet type 5 is not a known code and decodes as 8, matching `decode_packet_type`. Message
    // type 0xC0 is not a response.
    auto m = decode(frame(0xC0, 0, 5));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->header.packet_type, 8);
    EXPECT_FALSE(m->is_response());
  }
  {
    // A refusal: the status at 42-43, no payload; it writes back the same.
    const Bytes b = frame(0xD1, 0, 3);
    auto m = decode(b);
    ASSERT_TRUE(m.has_value());
    const auto* refusal = std::get_if<Refusal>(&m->body);
    ASSERT_NE(refusal, nullptr);
    EXPECT_EQ(refusal->major, 42);
    EXPECT_EQ(refusal->minor, 43);
    EXPECT_TRUE(m->payload().empty());
    EXPECT_TRUE(m->is_response());
    EXPECT_EQ(encoded(*m), b);
  }
  // Message type 0x17 is unknown, so decode fails with an error that mentions "Message".
  auto m = decode(frame(0x17, 0));
  ASSERT_FALSE(m.has_value());
  EXPECT_NE(m.error().find("Message"), std::string::npos);
}

// Headers the connection thread takes as the stream being out of step, and
// the largest payload a reply may declare for the request it answers.
TEST(HmiWire, HeadersNoControllerSendsAndTheLargestReplyOfARequest) {
  // `frame` puts sequence 9 at byte 2. This helper writes `seq_again` at byte 30, so any value
  // other than 9 is reported as the sequence being "repeated as" that value.
  const auto header = [](std::uint8_t msg_type, std::uint16_t packet_type, std::uint8_t seq_again,
                         std::uint16_t text_length = 0) {
    Bytes b = frame(msg_type, text_length, packet_type);
    b[30] = seq_again;
    return b;
  };
  // An empty fault means `reply_header_fault` returns no value; `value_or("")` turns that into the
  // empty string for the comparison.
  const struct {
    Bytes header;
    std::string fault;  // empty: a reply's header
  } cases[] = {
      {header(0xD4, 3, 9), ""},
      {header(0x94, 3, 9), ""},
      {header(0x00, 1, 9), ""},  // the INIT reply's kind
      {header(0xC0, 3, 9), "message type 0xc0 is not a reply's"},
      {header(0x80, 3, 9), "message type 0x80 is not a reply's"},
      {header(0xD1, 3, 9), ""},  // a refusal
      {header(0xD1, 1, 9), "packet type 1 is not a refusal's"},
      {header(0xD1, 3, 9, 4), "a refusal with seq 9 declares 4 payload bytes, a refusal carries none"},
      {header(0xD1, 3, 8), "sequence number 9 repeated as 8"},
      {header(0x17, 3, 9), "message type 0x17 is not a reply's"},
      {header(0xD4, 2, 9), "packet type 2 is not a reply's"},
      {header(0xD4, 0x0103, 9), "packet type 259 is not a reply's"},
      {header(0xD4, 3, 8), "sequence number 9 repeated as 8"},
      {Bytes(56, 0), "packet type 0 is not a reply's"},
  };
  // The cases show the rules. Packet type is compared as the full 16 bits, so 0x0103 (259) fails
  // even though its low byte is 3. A refusal needs packet type 3 and no payload. An all-zero
  // header fails on its packet type.
  for (const auto& c : cases) {
    EXPECT_EQ(reply_header_fault(c.header).value_or(""), c.fault) << c.fault;
  }

  // Builds a register read of `count` items with sequence 5.
  const auto read = [](std::uint16_t count) {
    return encoded(Message::new_request(5, ServiceRequestCode::Read, SegmentSelector::Registers, 0, count, {}));
  };
  const std::vector<std::string> seven{"SETASG1"};
  // The bound is two bytes per requested item: 100 gives 200, and 65535 gives 131070, past 16
  // bits. It is raised to at least 6, so a count of 1 gives 6, not 2.
  EXPECT_EQ(reply_payload_bound(read(100)), 200u);
  EXPECT_EQ(reply_payload_bound(read(65535)), 131070u);
  EXPECT_EQ(reply_payload_bound(read(1)), 6u);  // never below an inline frame's six bytes
  // A seven-byte text write gives 14, and the INIT frame falls to the floor of 6.
  EXPECT_EQ(reply_payload_bound(encoded(Message::new_write_req(5, 0, seven))), 14u);  // a text request's count
  EXPECT_EQ(reply_payload_bound(encoded(init_frame())), 6u);
}

TEST(HmiWire, CodeDecodersKeepKnownCodesAndCatchTheRest) {
  // Each decoder keeps a code it knows and maps any other to Unknown: segment 86 is kept and 87 is
  // not; service 67 is kept and 68 is not. Packet type 3 is kept, while 4 and 0xFFFF both become
  // 8.
  EXPECT_EQ(decode_segment(86), SegmentSelector{86});
  EXPECT_EQ(decode_segment(87), SegmentSelector::Unknown);
  EXPECT_EQ(decode_service(67), ServiceRequestCode{67});
  EXPECT_EQ(decode_service(68), ServiceRequestCode::Unknown);
  EXPECT_EQ(decode_operation_type(0x200), OperationType::Read);
  EXPECT_EQ(decode_operation_type(2), OperationType::Unknown);
  EXPECT_EQ(decode_msg_typ(0x17), MsgTyp::Unknown);
  EXPECT_EQ(decode_packet_type(3), 3);
  EXPECT_EQ(decode_packet_type(4), 8);
  EXPECT_EQ(decode_packet_type(0xFFFF), 8);
  // Asking for 3 bytes from 2 fails, and the error states the one missing byte as "additional: 1".
  auto b = decode_bytes(Bytes{1, 2}, 3);
  ASSERT_FALSE(b.has_value());
  EXPECT_NE(b.error().find("additional: 1"), std::string::npos);
}

}  // namespace

namespace {

// Copies `data` into the start of the inline body's fixed six-byte array.
Message inline_with(Bytes data) {
  Message m;
  m.header.msg_type = MsgTyp::InlineResponse;
  InlineResponse body;
  std::copy(data.begin(), data.end(), body.data.begin());
  m.body = body;
  return m;
}

// Sets `text_length` to the payload size so the header and the text agree.
Message text_with(Bytes payload) {
  Message m;
  m.header.msg_type = MsgTyp::TextResponse;
  m.header.text_length = static_cast<std::uint16_t>(payload.size());
  m.body = TextResponse{};
  m.text = std::move(payload);
  return m;
}

// The start's position modulo 8 selects the bit in byte 0, and later bits run on into byte 1.
// Start 3 on 0b10101000 reads bits 3-7 as 1,0,1,0,1. Start 13 reads bit 5 (1) and start 8 reads
// bit 0 (0). A count of 0 on an empty text gives an empty vector.
TEST(HmiCasters, BitsFromTheStartsPositionInTheFirstByte) {
  const Message m = inline_with({0b10101000, 0b00000001});
  EXPECT_EQ(caster_array_bits(m, 3, 5).value(), (std::vector<bool>{true, false, true, false, true}));
  EXPECT_EQ(caster_array_bits(m, 3, 6).value().back(), true);  // bit 0 of byte 1
  EXPECT_EQ(caster_singular_bit(m, 13, 1).value(), true);      // bit 5 of byte 0
  EXPECT_EQ(caster_singular_bit(m, 8, 1).value(), false);
  EXPECT_EQ(caster_array_bits(text_with({}), 0, 0).value(), std::vector<bool>{});
}

// Pairs are low byte first and signed: FF FF is -1, 34 12 is 0x1234 = 4660, and 00 80 is -32768. A
// start of 7 still reads the first word. The three-byte text 02 00 09 gives 2.
TEST(HmiCasters, WordsAreSignedLittleEndian) {
  const Message m = inline_with({0xFF, 0xFF, 0x34, 0x12, 0x00, 0x80});
  EXPECT_EQ(caster_array_words(m, 0, 3).value(), (std::vector<std::int16_t>{-1, 4660, -32768}));
  EXPECT_EQ(caster_singular_word(m, 7, 9).value(), -1);
  EXPECT_EQ(caster_singular_word(text_with({0x02, 0x00, 0x09}), 0, 1).value(), 2);
}

// Each short read fails and logs exactly one "Malformed response" error. Bits at start 5 with
// count 46 need 51 bits, which rounds up to 7 bytes, against the inline body's 6. Four words need
// 8 bytes. An empty text cannot supply the 2 bytes of one word or the 1 byte of one bit.
TEST(HmiCasters, ShortPayloadsAreMalformedAndLogged) {
  struct Case {
    std::function<bool()> fails;
    std::string message;
  };
  const Case cases[] = {
      {[] { return !caster_array_bits(inline_with({}), 5, 46); }, "expected at least 7 bytes, got 6 bytes"},
      {[] { return !caster_array_words(inline_with({}), 0, 4); }, "expected at least 8 bytes, got 6 bytes"},
      {[] { return !caster_singular_word(text_with({}), 0, 1); }, "expected at least 2 bytes, got 0 bytes"},
      {[] { return !caster_singular_bit(text_with({}), 0, 1); }, "expected at least 1 bytes, got 0 bytes"},
  };
  for (const Case& c : cases) {
    korvane::testing::LogCapture capture(korvane::log::LogLevel::Error);
    EXPECT_TRUE(c.fails());
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"Malformed response: " + c.message});
  }
  // `caster_null` succeeds even on an empty payload.
  EXPECT_TRUE(caster_null(text_with({}), 0, 0).has_value());
}

TEST(HmiErrorTexts, TextsCopiesAndConversions) {
  // Texts for each error kind. `from_os` turns ECONNREFUSED into an I/O error quoting the system
  // message and the errno, and turns ETIMEDOUT into the Timeout kind. `copy()` keeps the text but
  // drops the OS error code.
  EXPECT_EQ(HmiError(HmiError::UnexpectedSequenceNumber{7}).text(), "Unexpected Sequence Number: 7");
  EXPECT_EQ(HmiError(HmiError::ResponseNotFulfilled{}).text(), "Response has not been fulfilled yet");
  EXPECT_EQ(HmiError(HmiError::Other{"x"}).text(), "Other Error: x");
  EXPECT_EQ(HmiError(HmiError::Refused{0x05, 0xF4}).text(), "Request refused by the controller (status 0x05 0xf4)");
  const HmiError refused = HmiError::from_os(korvane::OsError{ECONNREFUSED});
  EXPECT_EQ(refused.text(), "I/O Error: Connection refused (os error 111)");
  const HmiError copy = refused.copy();
  EXPECT_EQ(copy.text(), refused.text());
  EXPECT_FALSE(std::get<HmiError::Io>(copy.value).error.os_error().has_value());
  EXPECT_TRUE(HmiError::from_os(korvane::OsError{ETIMEDOUT}).is<HmiError::Timeout>());
}

}  // namespace
