// Position-output datagrams: lengths, offsets, joint conversions and texts.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "core/byte_order.hpp"
#include "hspo/packets.hpp"

namespace korvane::hspo {
namespace {

// A datagram of `length` bytes with the given header; the rest counts up from 0x40.
std::vector<std::uint8_t> datagram(std::uint16_t type, std::size_t length) {
  // The buffer is first made at least kHeaderSize long so the four header stores always fit, even
  // in the 13-byte case; the resize at the end trims it back to the requested length.
  std::vector<std::uint8_t> d(std::max<std::size_t>(length, kHeaderSize), 0);
  bytes::store_be<std::uint32_t>(d, 0, 7);
  bytes::store_be<std::uint32_t>(d, 4, 0x01020304);
  bytes::store_be<std::uint32_t>(d, 8, 0xFFFFFFF0);
  bytes::store_be<std::uint16_t>(d, 12, type);
  // Each body byte holds 0x40 plus its offset, wrapping through the cast, so neighbouring offsets
  // carry different values and a field read from the wrong place shows up as a mismatch.
  for (std::size_t i = kHeaderSize; i < d.size(); ++i) d[i] = static_cast<std::uint8_t>(0x40 + i);
  d.resize(length);
  return d;
}

TEST(HspoPackets, DecodedExactlyWhenTheRecordIsWhole) {
  struct Case {
    std::uint16_t type;
    std::size_t length;
    bool decodes;
  };
  // Each accepted type needs a fixed minimum length: 48 bytes for type 1, 60 for type 4 and 54 for
  // type 16. One byte less is rejected, longer datagrams still decode, and types 2 and 0 are
  // rejected at any length.
  const Case cases[] = {{1, 47, false}, {1, 48, true}, {1, 100, true}, {4, 59, false}, {4, 60, true},
                        {16, 53, false}, {16, 54, true}, {2, 100, false}, {0, 100, false}, {1, 13, false}};
  for (const Case& c : cases) {
    const auto d = datagram(c.type, c.length);
    EXPECT_EQ(decode(d).has_value(), c.decodes) << c.type << " " << c.length;
  }
  // Thirteen bytes is one short of the header, whose type field ends at offset 14, so even the
  // header alone does not decode.
  EXPECT_FALSE(decode_header(datagram(1, 13)).has_value());
}

TEST(HspoPackets, FieldsAtTheirOffsets) {
  const auto t = datagram(1, 48);
  // std::get throws if decode produced a different alternative, and that fails the test.
  const auto tcp = std::get<TcpCartesianPositionPacket>(*decode(t));
  EXPECT_EQ(tcp.header, (PacketHeader{7, 0x01020304, 0xFFFFFFF0, 1}));
  EXPECT_EQ(tcp.motion_group, bytes::load_be<std::uint16_t>(t, 14));
  // Floats are compared through their bit patterns, so the check holds whatever value the filler
  // bytes happen to form, NaN included.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(tcp.x), bytes::load_be<std::uint32_t>(t, 16));
  // Six 4-byte floats follow the motion group from offset 16: x at 16 through roll at 16 + 5 * 4 =
  // 36, then status at 40 and io at 44, ending at 48.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(tcp.roll), bytes::load_be<std::uint32_t>(t, 36));
  EXPECT_EQ(tcp.status, bytes::load_be<std::uint32_t>(t, 40));
  EXPECT_EQ(tcp.io, bytes::load_be<std::uint32_t>(t, 44));

  const auto j = datagram(4, 60);
  const auto joint = std::get<JointAnglesPacket>(*decode(j));
  // Nine joint floats start at 16, so joints[8] sits at 16 + 8 * 4 = 48, and status and io after
  // it end at 60.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(joint.joints[8]), bytes::load_be<std::uint32_t>(j, 48));
  EXPECT_EQ(joint.status, bytes::load_be<std::uint32_t>(j, 52));
  EXPECT_EQ(joint.io, bytes::load_be<std::uint32_t>(j, 56));

  // Variables have no motion group: the data starts right after the header.
  const auto v = datagram(16, 54);
  const auto var = std::get<VariablesPacket>(*decode(v));
  EXPECT_EQ(std::bit_cast<std::uint32_t>(var.data[0]), bytes::load_be<std::uint32_t>(v, 14));
  // Ten data floats from offset 14 put data[9] at 14 + 9 * 4 = 50, ending at 54.
  EXPECT_EQ(std::bit_cast<std::uint32_t>(var.data[9]), bytes::load_be<std::uint32_t>(v, 50));
}

TEST(HspoPackets, JointConversions) {
  JointAnglesPacket p;
  for (std::size_t i = 0; i < 9; ++i) p.joints[i] = 0.1f * static_cast<float>(i + 1);
  // The absolute J3 is J2 plus the relative J3 held in the packet.
  const float j3 = p.joints[1] + p.joints[2];
  // Degrees are computed in float with this exact expression, so the expected values match bit for
  // bit.
  const auto deg = [](float v) { return (v * 180.0f) / 3.1415927f; };

  EXPECT_EQ(p.joints_as(JointFormat::FanucRad, kSix), p.joints);
  // An empty axis template still gets the J3 step.
  auto abs_rad = p.joints_as(JointFormat::AbsRad, {});
  EXPECT_EQ(abs_rad[2], j3);
  auto abs_deg = p.joints_as(JointFormat::AbsDeg, kSix);
  EXPECT_EQ(abs_deg[0], deg(p.joints[0]));
  EXPECT_EQ(abs_deg[2], deg(j3));
  EXPECT_EQ(abs_deg[5], deg(p.joints[5]));
  // kSix covers indices 0 to 5, so index 6 is left as it came.
  EXPECT_EQ(abs_deg[6], p.joints[6]);
  auto track = p.joints_as(JointFormat::FanucDeg, kSixLinearTrack);
  // FanucDeg has no J3 step, so only the unit changes.
  EXPECT_EQ(track[2], deg(p.joints[2]));
  EXPECT_EQ(track[6], p.joints[6]);  // the linear track keeps its value
  EXPECT_EQ(track[8], p.joints[8]);
}

TEST(HspoPackets, Texts) {
  TcpCartesianPositionPacket t{.header = {1, 2, 3, 1}, .motion_group = 1, .x = 1.0f, .y = 0.5f, .z = 1e-7f};
  // Cartesian floats print without a trailing .0 and in plain decimal, even for 1e-7.
  EXPECT_EQ(to_text(t),
            "TcpCartesianPositionPacket { version: 1, index: 2, clock: 3, type: 1, motion_group: 1, x: 1, y: 0.5, "
            "z: 0.0000001, yaw: 0, pitch: 0, roll: 0, status: 0, io: 0 }");
  JointAnglesPacket j{.header = {1, 2, 3, 4}};
  // Joint floats print with .0 on whole numbers and in exponent form for very small or large
  // magnitudes, and NaN, inf and the sign of zero are spelled out.
  j.joints = {1.0f, 1e-5f, 2.5e16f, NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 0.25f};
  EXPECT_EQ(to_text(j),
            "JointAnglesPacket { version: 1, index: 2, clock: 3, type: 4, motion_group: 0, joints: [1.0, 1e-5, "
            "2.5e16, NaN, inf, -inf, 0.0, -0.0, 0.25], status: 0, io: 0 }");
  // The variables text lists only the header and the data, with no motion group, status or io.
  VariablesPacket v{.header = {1, 2, 3, 16}};
  EXPECT_EQ(to_text(v),
            "VariablesPacket { version: 1, index: 2, clock: 3, type: 16, data: [0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, "
            "0.0, 0.0, 0.0] }");
}

}  // namespace
}  // namespace korvane::hspo
