// Byte-exact encodings of every outgoing Stream Motion datagram and decodes of
// every incoming one, with the warnings of bad datagrams.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "core/byte_order.hpp"
#include "core/log.hpp"
#include "stmo/datagram.hpp"

namespace {

using namespace korvane::stmo;
using Bytes = std::vector<std::uint8_t>;

// Hand-built big-endian fields, independent of the codec's helpers.
void be(Bytes& b, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
void be_f32(Bytes& b, float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  be(b, u, 4);
}
void be_f64(Bytes& b, double d) {
  std::uint64_t u;
  std::memcpy(&u, &d, 8);
  be(b, u, 8);
}

struct CollectLog final : DecodeLog {
  struct Record {
    std::string target, message;
  };
  std::vector<Record> records;
  bool enabled = true;
  bool warnings_enabled() const override { return enabled; }
  void warn(std::string_view t, std::string_view m) override {
    records.push_back({std::string(t), std::string(m)});
  }
};

Bytes encode(const TxPackets& p, std::uint32_t version) {
  std::array<std::uint8_t, kTxBufferSize> buf{};
  auto n = p.encode_into(version, buf);
  EXPECT_TRUE(n.has_value());
  return Bytes(buf.begin(), buf.begin() + (n ? *n : 0));
}

MotionCommandPacket sample_command(bool joint_format) {
  MotionCommandPacket m;
  m.seq = 0x01020304;
  m.last_command = true;
  m.set_read_io(IoType::DI, 0x1234, 0xF0F0);
  m.set_write_io(IoType::WSO, 7, 0x00FF, 0xBEEF);
  m.joint_format = joint_format;
  for (int i = 0; i < 9; ++i) m.joints[i] = 1.5 * (i + 1) - 4.0;
  return m;
}

// The common part of both motion layouts, up to offset 26.
Bytes motion_prefix(std::uint32_t type, std::uint32_t version, const MotionCommandPacket& m,
                    std::uint8_t style) {
  Bytes b;
  be(b, type, 4);
  be(b, version, 4);
  be(b, m.seq, 4);
  be(b, 1, 1);
  be(b, 1, 1);  // DI
  be(b, 0x1234, 2);
  be(b, 0xF0F0, 2);
  be(b, style, 1);
  be(b, 27, 1);  // WSO
  be(b, 7, 2);
  be(b, 0x00FF, 2);
  be(b, 0xBEEF, 2);
  return b;
}

Bytes expected_type5(std::uint32_t version, const MotionCommandPacket& m) {
  Bytes b = motion_prefix(5, version, m, 1);
  be(b, 0xFFFF, 2);
  be(b, 0x3333, 2);
  be(b, 0x3333, 2);
  for (double v : m.joints) be_f64(b, v);
  return b;
}

Bytes expected_type1(std::uint32_t version, const MotionCommandPacket& m) {
  Bytes b = motion_prefix(1, version, m, m.joint_format ? 1 : 0);
  be(b, 0xFFFF, 2);
  for (double v : m.joints) be_f32(b, static_cast<float>(v));
  return b;
}

TEST(StmoEncode, MotionCommandLayoutByVersionAndFormat) {
  struct Case {
    std::uint32_t version;
    bool joint_format;
    bool doubles;
  };
  for (const Case c : {Case{0, true, false}, Case{1, true, false}, Case{2, true, true},
                       Case{3, true, true}, Case{7, true, true}, Case{0, false, false},
                       Case{3, false, false}}) {
    SCOPED_TRACE(testing::Message() << "version " << c.version << " joints " << c.joint_format);
    const auto m = sample_command(c.joint_format);
    const Bytes got = encode(TxPackets{m}, c.version);
    EXPECT_EQ(got, c.doubles ? expected_type5(c.version, m) : expected_type1(c.version, m));
    EXPECT_EQ(got.size(), c.doubles ? 104u : 64u);
  }
}

TEST(StmoEncode, HugePositionIsInfinityInSingleLayoutOnly) {
  MotionCommandPacket m;
  m.joints[0] = 1.0e40;
  m.joints[1] = -1.0e40;
  const Bytes single = encode(TxPackets{m}, 1);
  EXPECT_EQ(korvane::bytes::load_be<float>(single, 28), std::numeric_limits<float>::infinity());
  EXPECT_EQ(korvane::bytes::load_be<float>(single, 32), -std::numeric_limits<float>::infinity());
  const Bytes dbl = encode(TxPackets{m}, 2);
  EXPECT_EQ(korvane::bytes::load_be<double>(dbl, 32), 1.0e40);
}

// The double layout carries the packet's three fixed words; the single layout
// has room for one and always writes FF FF there.
TEST(StmoEncode, FixedWordsGoOnlyIntoTheDoubleLayout) {
  auto m = sample_command(true);
  m.fixed_words = {0x0102, 0x0304, 0x0506};
  const Bytes dbl = encode(TxPackets{m}, 2);
  EXPECT_EQ(Bytes(dbl.begin() + 26, dbl.begin() + 32), (Bytes{1, 2, 3, 4, 5, 6}));
  const Bytes single = encode(TxPackets{m}, 1);
  EXPECT_EQ(Bytes(single.begin() + 26, single.begin() + 28), (Bytes{0xFF, 0xFF}));
}

TEST(StmoEncode, HeaderOnlyAndThresholdRequests) {
  struct Case {
    TxPackets packet;
    Bytes bytes;
  };
  const Case cases[] = {
      {{TxPackets::Start{}}, {0, 0, 0, 0, 0, 0, 0, 3}},
      {{TxPackets::Stop{}}, {0, 0, 0, 2, 0, 0, 0, 3}},
      {{TxPackets::CommandPositionRequest{}}, {0, 0, 0, 4, 0, 0, 0, 3}},
      {{TxPackets::VersionRequest{}}, {0, 0, 0, 6, 0, 0, 0, 3}},
      {{ThresholdTableRequest{7, 1}}, {0, 0, 0, 3, 0, 0, 0, 3, 0, 0, 0, 7, 0, 0, 0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode(c.packet, 3), c.bytes);
}

TEST(StmoEncode, TooSmallBufferIsEncodingError) {
  std::array<std::uint8_t, 60> small{};
  auto r = TxPackets{MotionCommandPacket{}}.encode_into(1, small);
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is<StreamMotionError::EncodingError>());
  EXPECT_EQ(r.error().text(), "Encoding Error: BufferTooSmall { needed: 4, remaining: 0 }");
  std::array<std::uint8_t, 8> header_only{};
  EXPECT_EQ(TxPackets{TxPackets::Stop{}}.encode_into(0, header_only).value(), 8u);
}

// A received status of the given length: the 132-byte layout, padded or cut.
Bytes status_datagram(std::size_t length) {
  Bytes b;
  be(b, 0, 4);
  be(b, 99, 4);  // version, not read
  be(b, 4242, 4);
  be(b, 0x23, 1);
  be(b, 9, 1);
  be(b, 3, 2);
  be(b, 0xFF00, 2);
  be(b, 0x0102, 2);
  be(b, 123456, 4);
  for (int i = 0; i < 27; ++i) be_f32(b, 0.5f * i);
  b.resize(length, 0xAA);
  return b;
}

TEST(StmoDecode, StatusFields) {
  CollectLog log;
  auto r = decode_datagram(status_datagram(132), log);
  ASSERT_TRUE(r && std::holds_alternative<RobotStatusPacket>(*r));
  const auto& s = std::get<RobotStatusPacket>(*r);
  EXPECT_EQ(s.seq, 4242u);
  EXPECT_EQ(s.status, 0x23);
  EXPECT_EQ(s.read_io_type, 9);
  EXPECT_EQ(s.read_io_index, 3);
  EXPECT_EQ(s.read_io_mask, 0xFF00);
  EXPECT_EQ(s.read_io_value, 0x0102);
  EXPECT_EQ(s.time_stamp, 123456u);
  EXPECT_EQ(s.pose.x, 0.0f);
  EXPECT_EQ(s.pose.e3, 4.0f);
  EXPECT_EQ(s.joints[0], 4.5f);
  EXPECT_EQ(s.motor_current[8], 13.0f);
  EXPECT_TRUE(log.records.empty());
}

TEST(StmoDecode, CommandPositionAndThresholdTableFields) {
  Bytes cp;
  be(cp, 4, 4);
  be(cp, 0, 4);
  be(cp, 77, 4);
  for (int i = 0; i < 18; ++i) be_f32(cp, static_cast<float>(i));
  ASSERT_EQ(cp.size(), 84u);
  CollectLog log;
  auto r = decode_datagram(cp, log);
  ASSERT_TRUE(r && std::holds_alternative<CommandPositionResponsePacket>(*r));
  const auto& c = std::get<CommandPositionResponsePacket>(*r);
  EXPECT_EQ(c.timestamp, 77u);
  EXPECT_EQ(c.position.r, 5.0f);
  EXPECT_EQ(c.joints[8], 17.0f);

  Bytes tt;
  be(tt, 3, 4);
  be(tt, 0, 4);
  for (std::uint32_t v : {2u, 1u, 1500u, 0xDEADBEEFu}) be(tt, v, 4);
  for (int i = 0; i < 40; ++i) be_f32(tt, static_cast<float>(i) + 0.25f);
  ASSERT_EQ(tt.size(), 184u);
  r = decode_datagram(tt, log);
  ASSERT_TRUE(r && std::holds_alternative<ThresholdTableResponsePacket>(*r));
  const auto& t = std::get<ThresholdTableResponsePacket>(*r);
  EXPECT_EQ(t.axis, 2u);
  EXPECT_EQ(t.kind, 1u);
  EXPECT_EQ(t.vmax, 1500u);
  EXPECT_EQ(t.fourth_word, 0xDEADBEEFu);
  EXPECT_EQ(t.no_payload[0], 0.25f);
  EXPECT_EQ(t.max_payload[19], 39.25f);
  EXPECT_TRUE(log.records.empty());
}

TEST(StmoDecode, LongerThanLayoutIsAcceptedWithWarning) {
  struct Case {
    Bytes datagram;
    std::string message;
  };
  Bytes cp(90, 0);
  cp[3] = 4;
  Bytes tt(200, 0);
  tt[3] = 3;
  const Case cases[] = {
      {status_datagram(140),
       "Warning: RobotStatusPacket decoded length 124 does not match data length 132"},
      {cp, "Warning: CommandPositionResponsePacket decoded length 76 does not match data length 82"},
      {tt, "Warning: ThresholdTableResponsePacket decoded length 176 does not match data length "
           "192"},
  };
  for (const auto& c : cases) {
    CollectLog log;
    EXPECT_TRUE(decode_datagram(c.datagram, log).has_value());
    ASSERT_EQ(log.records.size(), 1u);
    EXPECT_EQ(log.records[0].target, "korvane::stmo::proto");
    EXPECT_EQ(log.records[0].message, c.message);
  }
}

TEST(StmoDecode, VersionReplyIgnoresTrailingBytes) {
  CollectLog log;
  const Bytes v{0, 0, 0, 6, 0, 0, 0, 3, 1, 2, 3, 4};
  auto r = decode_datagram(v, log);
  ASSERT_TRUE(r && std::holds_alternative<VersionReply>(*r));
  EXPECT_EQ(std::get<VersionReply>(*r).version, 3u);
  EXPECT_TRUE(log.records.empty());
}

TEST(StmoDecode, DroppedDatagramsAndTheirRecords) {
  const std::string unknown_target = "korvane::stmo::driver";
  struct Case {
    std::string name;
    Bytes datagram;
    std::vector<CollectLog::Record> records;
  };
  Bytes type7{0, 0, 0, 7, 0, 0, 0, 0};
  const Case cases[] = {
      {"too short", {0, 0, 0, 0, 0xAB},
       {{"korvane::stmo::proto", "Received packet too short: 5 bytes"},
        {unknown_target, "Received unknown packet: (5) [00, 00, 00, 00, AB]"}}},
      {"cut status", status_datagram(100), {}},
      {"cut table", Bytes{0, 0, 0, 3, 0, 0, 0, 0, 0, 0}, {}},
      {"type 7", type7, {{unknown_target, "Received unknown packet: (8) [00, 00, 00, 07, 00, 00, 00, 00]"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CollectLog log;
    EXPECT_FALSE(decode_datagram(c.datagram, log).has_value());
    if (c.records.empty()) {
      // A cut body is reported as unknown only, without a length warning.
      ASSERT_EQ(log.records.size(), 1u);
      EXPECT_EQ(log.records[0].target, unknown_target);
      EXPECT_TRUE(log.records[0].message.starts_with(
          "Received unknown packet: (" + std::to_string(c.datagram.size()) + ") [00, 00, 00, 0"));
    } else {
      ASSERT_EQ(log.records.size(), c.records.size());
      for (std::size_t i = 0; i < c.records.size(); ++i) {
        EXPECT_EQ(log.records[i].target, c.records[i].target);
        EXPECT_EQ(log.records[i].message, c.records[i].message);
      }
    }
  }
}

TEST(StmoDecode, ClientOnlyTypesAreUnknown) {
  for (std::uint32_t type : {1u, 2u, 5u, 7u}) {
    Bytes d(104, 0);
    d[3] = static_cast<std::uint8_t>(type);
    CollectLog log;
    EXPECT_FALSE(decode_datagram(d, log).has_value()) << type;
    EXPECT_EQ(log.records.size(), 1u);
  }
}

TEST(StmoDecode, NoRecordsWhenWarningsAreOff) {
  CollectLog log;
  log.enabled = false;
  EXPECT_FALSE(decode_datagram(Bytes{1, 2}, log).has_value());
  EXPECT_TRUE(decode_datagram(status_datagram(200), log).has_value());
  EXPECT_TRUE(log.records.empty());
}

}  // namespace

namespace {

// The byte-order helper that the wire codecs share: both orders, every width.
TEST(ByteOrder, BothOrdersEveryWidth) {
  using namespace korvane::bytes;
  std::array<std::uint8_t, 16> buf{};
  store_be<std::uint16_t>(buf, 1, 0x0102);
  store_le<std::uint32_t>(buf, 3, 0x03040506);
  store_be<std::int64_t>(buf, 7, -2);
  store_le<std::int8_t>(buf, 15, -1);
  const std::array<std::uint8_t, 16> want{0,    1,    2,    6,    5,    4,    3,    0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE, 0xFF};
  EXPECT_EQ(buf, want);
  EXPECT_EQ(load_be<std::uint16_t>(buf, 1), 0x0102);
  EXPECT_EQ(load_le<std::uint32_t>(buf, 3), 0x03040506u);
  EXPECT_EQ(load_be<std::int64_t>(buf, 7), -2);
  EXPECT_EQ(load_le<std::int8_t>(buf, 15), -1);

  store_be<float>(buf, 0, 1.0f);
  store_le<double>(buf, 4, -2.0);
  EXPECT_EQ((std::array<std::uint8_t, 4>{buf[0], buf[1], buf[2], buf[3]}),
            (std::array<std::uint8_t, 4>{0x3F, 0x80, 0, 0}));
  EXPECT_EQ(buf[11], 0xC0);
  EXPECT_EQ(load_be<float>(buf, 0), 1.0f);
  EXPECT_EQ(load_le<double>(buf, 4), -2.0);
}

TEST(ByteOrder, CursorsStopAtTheEnd) {
  using namespace korvane::bytes;
  const std::array<std::uint8_t, 5> in{0, 0, 1, 0, 9};
  LeReader r(in);
  std::uint32_t v = 0;
  std::uint16_t w = 0;
  EXPECT_TRUE(r.read(v));
  EXPECT_EQ(v, 0x00010000u);
  EXPECT_FALSE(r.read(w));  // one byte left
  EXPECT_EQ(r.position(), 4u);

  std::array<std::uint8_t, 6> out{};
  BeWriter wr(out);
  wr.write<std::uint32_t>(7).write<std::uint32_t>(8).write<std::uint8_t>(1);
  EXPECT_FALSE(wr.ok());
  EXPECT_EQ(wr.failed_field_size(), 4u);
  EXPECT_EQ(wr.position(), 4u);
}

}  // namespace

namespace {

std::vector<std::string>* g_records = nullptr;

// The default decode path writes its warnings as records of the process log.
TEST(StmoDecode, WarningsGoToTheProcessLog) {
  namespace log = korvane::log;
  std::vector<std::string> records;
  g_records = &records;
  const auto level = log::max_level();
  log::set_record_sink([](std::string_view r) { g_records->emplace_back(r); });
  log::set_max_level(log::LogLevel::Warn);
  EXPECT_FALSE(decode_datagram(Bytes{0, 0, 0}).has_value());
  log::set_max_level(log::LogLevel::Error);
  EXPECT_FALSE(decode_datagram(Bytes{0, 0, 0}).has_value());
  log::set_record_sink(nullptr);
  log::set_max_level(level);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[0].ends_with(" WARN  korvane::stmo::proto] Received packet too short: 3 bytes\n"))
      << records[0];
  EXPECT_TRUE(records[1].ends_with(
      " WARN  korvane::stmo::driver] Received unknown packet: (3) [00, 00, 00]\n"))
      << records[1];
}

}  // namespace
