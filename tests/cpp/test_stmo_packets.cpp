// Stream Motion records: joint conversions, status bits, text forms and the
// error type's texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <vector>

#include "stmo/error.hpp"
#include "stmo/packets.hpp"

namespace {

using namespace korvane::stmo;
using korvane::JointFormat;
using korvane::JointType;

constexpr JointType R = JointType::Rotary;
constexpr JointType L = JointType::Linear;
const std::vector<JointType> kSix(6, R);

TEST(StmoCommand, TryFromJointsTakesTheTemplatesAxes) {
  struct Case {
    std::vector<JointType> axes;
    JointFormat format;
    std::vector<double> values;
    std::array<double, 9> joints;
  };
  const std::vector<JointType> nine(9, R);
  const Case cases[] = {
      // Values beyond the template are ignored; the rest is zero.
      {kSix, JointFormat::FanucDeg, {1, 2, 3, 4, 5, 6, 7}, {1, 2, 3, 4, 5, 6, 0, 0, 0}},
      {nine, JointFormat::FanucDeg, {1, 2, 3, 4, 5, 6, 7, 8, 9}, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      // Absolute joint 3 becomes relative to joint 2.
      {kSix, JointFormat::AbsDeg, {10, 20, 30, 0, 0, 0}, {10, 20, 10, 0, 0, 0, 0, 0, 0}},
      // Radians become degrees on rotary axes only; the track keeps its value.
      {{R, R, R, R, L}, JointFormat::FanucRad, {M_PI, 0, 0, 0, 1500}, {180, 0, 0, 0, 1500, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    auto m = MotionCommandPacket::try_from_joints(c.format, c.axes, c.values);
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(m->joints, c.joints);
    EXPECT_TRUE(m->joint_format);
    EXPECT_EQ(m->seq, 0u);
    EXPECT_EQ(m->fixed_words, kFixedWords);
    EXPECT_EQ(m->read_io_type, IoType::None);
  }
}

TEST(StmoCommand, TryFromJointsErrors) {
  auto few = MotionCommandPacket::try_from_joints(JointFormat::FanucDeg, kSix, {1, 2, 3, 4});
  ASSERT_FALSE(few.has_value());
  EXPECT_EQ(few.error().text(), "Joint data len is too small: 4");
  // Templates of other than 4 to 9 axes; the whole count is reported, not its
  // low byte (260 would read as 4).
  for (const std::size_t n : {3u, 10u, 260u}) {
    const std::vector<JointType> axes(n, R);
    auto bad = MotionCommandPacket::try_from_joints(JointFormat::FanucDeg, axes,
                                                    std::vector<double>(n, 0.0));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "Invalid Joint Count: " + std::to_string(n));
  }
}

TEST(StmoCommand, FromPoseAndText) {
  PoseData p{1, 2, 3, 4, 5, 6, 0, 0, 2.5f};
  auto m = MotionCommandPacket::from_pose(p);
  EXPECT_FALSE(m.joint_format);
  EXPECT_EQ(m.joints[8], 2.5);
  m.set_write_io(IoType::DO, 3, 1, 1);
  m.set_last_command(true);
  EXPECT_EQ(to_text(m),
            "MotionCommandPacketDouble { seq: 0, last_command: true, read_io_type: None, "
            "read_io_index: 0, read_io_mask: 0, joint_format: false, write_io_type: DO, "
            "write_io_index: 3, write_io_mask: 1, write_io_value: 1, joints: [1.0, 2.0, 3.0, 4.0, "
            "5.0, 6.0, 0.0, 0.0, 2.5] }");
}

TEST(StmoPose, Text) {
  EXPECT_EQ(to_text(PoseData{1, 2, 3, 4, 5, 6}),
            "PoseData { x: 1, y: 2, z: 3, w: 4, p: 5, r: 6, e1: 0, e2: 0, e3: 0 }");
  EXPECT_EQ(to_text(PoseData{0.1f, -1e-7f, 1e20f, NAN, INFINITY, -INFINITY}),
            "PoseData { x: 0.1, y: -0.0000001, z: 100000000000000000000, w: NaN, p: inf, "
            "r: -inf, e1: 0, e2: 0, e3: 0 }");
}

TEST(StmoStatus, BitsAndText) {
  RobotStatusPacket s;
  s.seq = 5;
  s.status = 0x23;
  s.read_io_type = 2;
  s.time_stamp = 1000;
  s.pose = PoseData{1, 2, 3, 4, 5, 6};
  s.joints = {10, 20, 30, 0, 0, 0, 0, 0, 0};
  s.motor_current = {0.5f, 1e-5f, 0, 0, 0, 0, 0, 0, 2e16f};
  const auto b = s.status_bits();
  EXPECT_TRUE(b.ready_for_commands);
  EXPECT_TRUE(b.command_received);
  EXPECT_FALSE(b.sysrdy);
  EXPECT_FALSE(b.in_motion);
  EXPECT_EQ(b.packet_rate, 2);
  EXPECT_EQ(to_text(StatusBitfield::from_byte(0xFC)),
            "StatusBitfield(ready_for_commands: false, command_received: false, sysrdy: true, "
            "in_motion: true, packet_rate: 15)");
  EXPECT_EQ(to_text(s),
            "RobotStatePacket ( seq: 5, status: StatusBitfield(ready_for_commands: true, "
            "command_received: true, sysrdy: false, in_motion: false, packet_rate: 2), "
            "read_io_type: 2, read_io_index: 0, read_io_mask: 0, read_io_value: 0, "
            "time_stamp: 1000, pose: PoseData { x: 1, y: 2, z: 3, w: 4, p: 5, r: 6, e1: 0, "
            "e2: 0, e3: 0 }, joints: [10.0, 20.0, 30.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0], "
            "motor_current: [0.5, 1e-5, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 2e16] )");
}

TEST(StmoStatus, JointsInEveryFormat) {
  const std::array<float, 9> stored{10, 20, 30, 40, 0, 0, 0, 0, 500};
  const std::vector<JointType> axes{R, R, R, L};
  constexpr float kPi = 3.1415927f;
  auto rad = [&](float v) { return v / 180.0f * kPi; };
  struct Case {
    JointFormat format;
    std::array<float, 9> want;
  };
  const Case cases[] = {
      {JointFormat::FanucDeg, stored},
      {JointFormat::AbsDeg, {10, 20, 50, 40, 0, 0, 0, 0, 500}},
      {JointFormat::FanucRad, {rad(10), rad(20), rad(30), 40, 0, 0, 0, 0, 500}},
      {JointFormat::AbsRad, {rad(10), rad(20), rad(50), 40, 0, 0, 0, 0, 500}},
  };
  for (const auto& c : cases) EXPECT_EQ(joints_in_format(stored, c.format, axes), c.want);
  // Joint 3 is made absolute even when the template does not reach it.
  EXPECT_EQ(joints_in_format(stored, JointFormat::AbsDeg, {})[2], 50.0f);
}

TEST(StmoError, TextsAndDebugForms) {
  using E = StreamMotionError;
  struct Case {
    E error;
    std::string text, debug;
  };
  const Case cases[] = {
      {E::Timeout{}, "Timeout", "Timeout"},
      {E::NotConnected{}, "Not connected", "NotConnected"},
      {E::NotStarted{}, "Not started", "NotStarted"},
      {E::JointDataSizeError{4}, "Joint data len is too small: 4",
       "JointDataSizeError(JointDataSizeError(4))"},
      {E::InvalidJointCount{3}, "Invalid Joint Count: 3", "InvalidJointCount(3)"},
      {E::EncodingError{"a\"b"}, "Encoding Error: a\"b", "EncodingError(\"a\\\"b\")"},
      {E::DecodingError{"x"}, "Decoding Error: x", "DecodingError(\"x\")"},
      {E::ResponseNotFulfilled{}, "Response has not been fulfilled yet",
       "ResponseNotFulfilled(ResponseNotFulfilled)"},
      {E::Other{"o"}, "Other Error: o", "Other(\"o\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  EXPECT_EQ(E(E::InvalidJointCount{3}).debug(true), "InvalidJointCount(\n    3,\n)");
  EXPECT_EQ(E(E::NotStarted{}).debug(true), "NotStarted");
}

TEST(StmoError, FromOsError) {
  EXPECT_TRUE(StreamMotionError::from_os(korvane::OsError{ETIMEDOUT}).is<StreamMotionError::Timeout>());
  const auto refused = StreamMotionError::from_os(korvane::OsError{ECONNREFUSED});
  ASSERT_TRUE(refused.is<StreamMotionError::Io>());
  EXPECT_EQ(refused.text(), "I/O Error: Connection refused (os error 111)");
  EXPECT_EQ(refused.debug(),
            "Io(Os { code: 111, kind: ConnectionRefused, message: \"Connection refused\" })");
  EXPECT_EQ(refused.debug(true),
            "Io(\n    Os {\n        code: 111,\n        kind: ConnectionRefused,\n        "
            "message: \"Connection refused\",\n    },\n)");
}

}  // namespace
