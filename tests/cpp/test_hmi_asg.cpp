// The ASG value codec: whole and partial decodes of the nine kinds with the
// exact records of short or invalid bytes, I/O signals in one register each,
// the position validity as a word, the encodings of writes, and the texts of
// the HMI records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "hmi/asg.hpp"
#include "hmi/record_text.hpp"
#include "log_capture.hpp"

namespace {

using namespace korvane::hmi;
using korvane::testing::LogCapture;
using Bytes = std::vector<std::uint8_t>;

// Appends the low `width` bytes of `v`, least significant first, and drops any higher bytes; for
// example, v = 0x1234 with width 2 gives 34 12.
void le(Bytes& b, std::uint64_t v, int width) {
  for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Copies the float's bit pattern into an integer with memcpy, then writes it little-endian, so
// 1.0f becomes 00 00 80 3F.
void le_f32(Bytes& b, float f) {
  std::uint32_t u;
  std::memcpy(&u, &f, 4);
  le(b, u, 4);
}
// Writes a fixed-width text field: `s` is cut at `width`, or padded with zero bytes up to it, so
// "MAIN" in 16 bytes is four letters and twelve zeros.
void text(Bytes& b, const std::string& s, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) b.push_back(i < s.size() ? static_cast<std::uint8_t>(s[i]) : 0);
}

// A position in its 100-byte form, built by hand from the layout.
Bytes position_bytes(std::uint16_t flip = 1) {
  // Offsets: cartesian floats 0–35, flip at 36, six more words 38–49, cartesian validity 50–51,
  // joint floats 52–87, joint validity 88–89, uf 90, ut 92, reserved 94–99. The truncation cases
  // in ShortOrInvalidBytesFailWithTheirRecord depend on these offsets.
  Bytes b;
  // The values are -2.0 for i = 0 (x) up to 10.0 for i = 8 (e3), which RecordsFieldByField checks
  // at both ends.
  for (int i = 0; i < 9; ++i) le_f32(b, 1.5f * i - 2.0f);
  // The default 1 is read back as FlipState::Flipped. A value of 2 names no flip state, and the
  // decode fails without a record.
  le(b, flip, 2);
  // The three words 0, 1, 1 at 38, 40 and 42 are read back as lr Right and fb Front.
  le(b, 0, 2);
  le(b, 1, 2);
  le(b, 1, 2);
  // -1 cast to 16 bits is FF FF, and decodes as turn4 = -1, so the turn words are signed.
  le(b, static_cast<std::uint16_t>(-1), 2);
  le(b, 2, 2);
  le(b, 3, 2);
  b.push_back(0xAA);  // the validity word 0x02AA: not 0, valid
  b.push_back(0x02);
  // The joint floats are 10.0 to 18.0, so j1 = 10 and j9 = 18.
  for (int i = 0; i < 9; ++i) le_f32(b, 10.0f + i);
  // The joint validity bytes 00 01 form the word 0x0100. It is not 0, so the joint view is valid.
  b.push_back(0);
  b.push_back(1);
  le(b, 4, 2);
  // ut is -5, stored as FB FF, so it is signed. The reserved words that follow stay unsigned, and
  // the last one is 65535.
  le(b, static_cast<std::uint16_t>(-5), 2);
  le(b, 7, 2);
  le(b, 8, 2);
  le(b, 65535, 2);
  // 100 bytes in all.
  return b;
}

// Layout: four words 0–7, severity 8–9, six time words 10–21, msg 22–101, cause_msg 102–181,
// severity_msg 182–199, 200 bytes in all.
Bytes alarm_bytes(std::uint16_t severity = 0) {
  Bytes b;
  for (int v : {11, -12, 13, 14}) le(b, static_cast<std::uint16_t>(v), 2);
  // Severity 0 decodes as Warning, and 1 fails without a record. Other codes, such as 38, 123 and
  // 128, decode as their own values.
  le(b, severity, 2);
  for (int v : {2024, 5, 1, 13, 2, 9}) le(b, static_cast<std::uint16_t>(v), 2);
  text(b, "SRVO-001 Operator panel E-stop", 80);
  text(b, "", 80);
  text(b, "SERVO", 18);
  return b;
}

// Layout: name 0–15, line number 16–17, state 18–19, parent name 20–35. State 2 reads as Running,
// state 1 round-trips, and state 3 fails without a record.
Bytes program_bytes(std::uint16_t state = 2) {
  Bytes b;
  text(b, "MAIN", 16);
  le(b, 12, 2);
  le(b, state, 2);
  text(b, "", 16);
  return b;
}

// A decode that gives `want` and writes no record, or, without `want`,
// fails with the one record `log`.
void expect_decoded(const AsgDecoded<AsgValue>& r, const LogCapture& capture, const std::optional<AsgValue>& want,
                    const std::string& log) {
  // On success, the decode must also have logged nothing at all.
  if (want) {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, *want);
    EXPECT_TRUE(capture.messages().empty());
  } else {
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(capture.messages(), std::vector<std::string>{log});
  }
}

struct DecodeCase {
  const char* what;
  AsgType type;
  Bytes src;
  std::vector<std::string> log;  // empty: decodes without a record
};

TEST(HmiAsgDecode, ShortOrInvalidBytesFailWithTheirRecord) {
  // The cuts at 30 and 10 leave 2 bytes of the float at 28 or 8. The cuts at 50/51 and 88/89 leave
  // 0 or 1 byte of a validity word, which is read as i16.
  const std::string f32_2 = "Malformed response: expected at least 4 bytes for f32, got 2 bytes";
  const std::string valid_0 = "Malformed response: expected at least 2 bytes for i16, got 0 bytes";
  const std::string valid_1 = "Malformed response: expected at least 2 bytes for i16, got 1 bytes";
  // Copies the first `n` bytes; `n` must not exceed the source size.
  auto head = [](const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + n); };
  Bytes bad_flip = position_bytes(2);
  // The last three cases fail with an empty log: an out-of-range enumeration is rejected silently.
  // Short reads its full 32-bit word, hence the i32 record for two bytes.
  const std::vector<DecodeCase> cases{
      {"integer of 3 bytes", AsgType::Integer, {1, 2, 3},
       {"Malformed response: expected at least 4 bytes for i32, got 3 bytes"}},
      {"short needs the whole word", AsgType::Short, {0x34, 0x12},
       {"Malformed response: expected at least 4 bytes for i32, got 2 bytes"}},
      {"real of 1 byte", AsgType::Real, {0},
       {"Malformed response: expected at least 4 bytes for f32, got 1 bytes"}},
      {"string of 79 bytes", AsgType::String, Bytes(79, 0x41),
       {"Malformed response: expected at least 80 bytes for String, got 79 bytes"}},
      {"position ending in e2", AsgType::Position, head(position_bytes(), 30), {f32_2}},
      {"position ending in z", AsgType::Position, head(position_bytes(), 10), {f32_2}},
      {"position of 50 bytes", AsgType::Position, head(position_bytes(), 50), {valid_0}},
      {"position of 51 bytes", AsgType::Position, head(position_bytes(), 51), {valid_1}},
      {"position of 88 bytes", AsgType::Position, head(position_bytes(), 88), {valid_0}},
      {"position of 89 bytes", AsgType::Position, head(position_bytes(), 89), {valid_1}},
      {"position ending in flip", AsgType::Position, head(position_bytes(), 37),
       {"Malformed response: expected at least 2 bytes for u16, got 1 bytes"}},
      {"position ending in reserved", AsgType::Position, head(position_bytes(), 99),
       {"Malformed response: expected at least 2 bytes for u16, got 1 bytes"}},
      {"alarm ending in severity", AsgType::Alarm, head(alarm_bytes(), 9),
       {"Malformed response: expected at least 2 bytes for i16, got 1 bytes"}},
      {"alarm ending in severity_msg", AsgType::Alarm, head(alarm_bytes(), 190),
       {"Malformed response: cannot partial unpack with view_size 18 from src of size 8 and start_offset 0"}},
      {"alarm ending in cause_msg", AsgType::Alarm, head(alarm_bytes(), 150),
       {"Malformed response: expected at least 80 bytes for String, got 48 bytes"}},
      {"program of 10 bytes", AsgType::Program, head(program_bytes(), 10),
       {"Malformed response: cannot partial unpack with view_size 16 from src of size 10 and start_offset 0"}},
      {"position with flip 2", AsgType::Position, bad_flip, {}},
      {"alarm with severity 1", AsgType::Alarm, alarm_bytes(1), {}},
      {"program in state 3", AsgType::Program, program_bytes(3), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh capture per case, so records of one case are not counted in the next.
    LogCapture capture;
    EXPECT_FALSE(decode_asg(c.type, c.src).has_value());
    EXPECT_EQ(capture.messages(), c.log);
    // Checks the full form of each record: ERROR level and the asg target.
    for (const auto& r : capture.records()) EXPECT_NE(r.find("ERROR korvane::hmi::proto::asg] "), std::string::npos);
  }
}

TEST(HmiAsgDecode, WholeScalars) {
  struct Case {
    AsgType type;
    Bytes src;
    AsgValue want;
  };
  const std::vector<Case> cases{
      {AsgType::Integer, {0x2A, 0, 0, 0}, {std::int32_t{42}}},
      {AsgType::Integer, {0xFF, 0xFF, 0xFF, 0xFF, 0x99}, {std::int32_t{-1}}},
      {AsgType::Short, {0x34, 0x12, 0, 0}, {std::int16_t{0x1234}}},
      {AsgType::Short, {0xFF, 0xFF, 0, 0}, {std::int16_t{-1}}},
      {AsgType::Byte, {0x80, 0x12, 0, 0}, {std::int8_t{-128}}},
      {AsgType::Bool, {0, 1, 0, 0}, {true}},
      {AsgType::Bool, {0, 0, 0, 0}, {false}},
      {AsgType::Real, {0, 0, 0x80, 0x3F}, {1.0f}},
  };
  for (const auto& c : cases) {
    auto r = decode_asg(c.type, c.src);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.want);
  }
}

TEST(HmiAsgDecode, TextFields) {
  Bytes abc;
  text(abc, "ABC", 80);
  // The text stops at the first zero byte.
  abc[5] = 'Z';  // after the zero byte: not part of the text
  EXPECT_EQ(decode_asg(AsgType::String, abc)->value, AsgValue::Variant(std::string("ABC")));
  const Bytes full(80, 'x');
  // A full field with no zero byte yields all 80 characters.
  EXPECT_EQ(std::get<std::string>(decode_asg(AsgType::String, full)->value), std::string(80, 'x'));
  Bytes bad{0x41, 0xFF, 0x42};
  bad.resize(80, 0);
  // The invalid byte 0xFF becomes U+FFFD (EF BF BD). The literal is split so that "B" is not read
  // as part of the \xBD escape.
  EXPECT_EQ(std::get<std::string>(decode_asg(AsgType::String, bad)->value), "A\xEF\xBF\xBD" "B");
  // A multi-byte character cut by the end of the field is one replacement.
  Bytes cut(78, ' ');
  // E2 82 is the start of a three-byte sequence with its last byte missing. The 78 spaces before
  // it are kept, not trimmed.
  cut.push_back(0xE2);
  cut.push_back(0x82);
  EXPECT_EQ(std::get<std::string>(decode_asg(AsgType::String, cut)->value), std::string(78, ' ') + "\xEF\xBF\xBD");
}

TEST(HmiAsgDecode, RecordsFieldByField) {
  auto p = decode_position(position_bytes());
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->cartesian.x, -2.0f);
  EXPECT_EQ(p->cartesian.e3, 10.0f);
  EXPECT_EQ(p->cartesian.flip, FlipState::Flipped);
  EXPECT_EQ(p->cartesian.lr, LeftRight::Right);
  EXPECT_EQ(p->cartesian.fb, FrontBack::Front);
  EXPECT_EQ(p->cartesian.turn4, -1);
  EXPECT_EQ(p->cartesian.turn6, 3);
  EXPECT_TRUE(p->cartesian.is_valid);
  EXPECT_EQ(p->joint.j1, 10.0f);
  EXPECT_EQ(p->joint.j9, 18.0f);
  EXPECT_TRUE(p->joint.is_valid);
  EXPECT_EQ(p->frame.uf, 4);
  EXPECT_EQ(p->frame.ut, -5);
  EXPECT_EQ(p->frame.reserved, (std::array<std::uint16_t, 3>{7, 8, 65535}));

  // Severity codes outside the named ones survive as their numbers.
  for (std::uint16_t code : {123, 128}) {
    auto a = decode_alarm(alarm_bytes(code));
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(static_cast<int>(a->severity), code);
  }
  // The decode is not checked here; it relies on the loop above having shown that alarms decode.
  auto a = decode_alarm(alarm_bytes(0));
  EXPECT_EQ(a->number, -12);
  EXPECT_EQ(a->severity, AlarmSeverity::Warning);
  EXPECT_EQ(a->msg, "SRVO-001 Operator panel E-stop");
  EXPECT_EQ(a->cause_msg, "");
  EXPECT_EQ(a->severity_msg, "SERVO");
  EXPECT_EQ(a->time.year, 2024);

  auto g = decode_program(program_bytes());
  ASSERT_TRUE(g.has_value());
  // An empty parent name prints nothing after its colon.
  EXPECT_EQ(record_text(*g), "ProgramStatus { name: MAIN, line_number: 12, state: Running, parent_name:  }");
}

// Each view's validity is a 16-bit integer, valid when not 0 whichever byte
// holds it: a controller storing 1 sends 01 00.
TEST(HmiAsgDecode, PositionValidityIsAWord) {
  struct Case {
    Bytes cartesian, joint;
    bool cartesian_valid, joint_valid;
  };
  const std::vector<Case> cases{
      {{0x01, 0x00}, {0x00, 0x00}, true, false},
      {{0x00, 0x01}, {0x01, 0x00}, true, true},
      {{0x00, 0x00}, {0x00, 0x01}, false, true},
  };
  for (const auto& c : cases) {
    Bytes b = position_bytes();
    // Overwrites the cartesian validity word at offset 50 and the joint validity word at offset
    // 88. In the second case, 00 01 (0x0100) and 01 00 are both valid.
    std::copy(c.cartesian.begin(), c.cartesian.end(), b.begin() + 50);
    std::copy(c.joint.begin(), c.joint.end(), b.begin() + 88);
    const auto p = decode_position(b);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->cartesian.is_valid, c.cartesian_valid);
    EXPECT_EQ(p->joint.is_valid, c.joint_valid);
  }
}

// An I/O signal sits alone in one register: its element is those two bytes,
// whatever follows them.
TEST(HmiAsgSignal, DecodedFromItsOwnRegister) {
  struct Case {
    const char* what;
    AsgType type;
    Bytes src;
    std::optional<AsgValue> want;  // nullopt: fails with `log`
    std::string log;
  };
  const std::vector<Case> cases{
      {"bit off, the next on", AsgType::Bool, {0x00, 0x00, 0x01, 0x00}, AsgValue{false}, ""},
      {"bit 01 00", AsgType::Bool, {0x01, 0x00}, AsgValue{true}, ""},
      {"bit 00 01", AsgType::Bool, {0x00, 0x01}, AsgValue{true}, ""},
      {"word -2, the next 7", AsgType::Short, {0xFE, 0xFF, 0x07, 0x00}, AsgValue{std::int16_t{-2}}, ""},
      {"word of 1 byte", AsgType::Short, {0x01}, std::nullopt,
       "Malformed response: expected at least 2 bytes for i16, got 1 bytes"},
      {"bit of no byte", AsgType::Bool, {}, std::nullopt,
       "Malformed response: expected at least 2 bytes for u16, got 0 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture capture;
    const auto r = decode_element(AsgForm::Signal, c.type, c.src);
    if (c.want) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(*r, *c.want);
      EXPECT_TRUE(capture.messages().empty());
    } else {
      EXPECT_FALSE(r.has_value());
      EXPECT_EQ(capture.messages(), std::vector<std::string>{c.log});
    }
  }
  // A system variable of the same kinds keeps its 32-bit integer.
  EXPECT_EQ(decode_element(AsgForm::Value, AsgType::Bool, Bytes{0x00, 0x00, 0x01, 0x00}), AsgValue{true});
}

TEST(HmiAsgSignal, WrittenAsOneRegister) {
  struct Case {
    AsgType type;
    AsgValue value;
    Bytes want;
  };
  const std::vector<Case> cases{
      {AsgType::Bool, {true}, {0x01, 0x00}},
      {AsgType::Bool, {false}, {0x00, 0x00}},
      {AsgType::Short, {std::int16_t{-2}}, {0xFE, 0xFF}},
      {AsgType::Short, {std::int16_t{-32768}}, {0x00, 0x80}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_element(AsgForm::Signal, c.type, c.value), c.want);
  // The same bool as a system variable takes four bytes.
  EXPECT_EQ(encode_element(AsgForm::Value, AsgType::Bool, AsgValue{true}), (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(encode_element(AsgForm::Signal, AsgType::Short, AsgValue{true}).error(), "Incompatible ASG value");
}

TEST(HmiAsgDecode, PartialViews) {
  struct Case {
    const char* what;
    AsgType type;
    Bytes src;
    // `start` is the view's byte offset within the whole value; `src` holds only the view's bytes.
    std::size_t start, view;
    std::optional<AsgValue> want;  // nullopt: fails with the view record
  };
  Bytes f15;
  le_f32(f15, 1.5f);
  PositionData y15;
  y15.cartesian.y = 1.5f;
  const std::vector<Case> cases{
      {"upper half of an integer", AsgType::Integer, {0x01, 0x00}, 2, 2, AsgValue{std::int32_t{65536}}},
      {"both register bytes high", AsgType::Integer, {0x00, 0x01}, 2, 2, AsgValue{std::int32_t{1 << 24}}},
      {"integer view past its end", AsgType::Integer, {0x01, 0x00}, 3, 2, std::nullopt},
      {"view larger than the source", AsgType::Integer, {0x01}, 0, 2, std::nullopt},
      {"empty short view at 2", AsgType::Short, {}, 2, 0, AsgValue{std::int16_t{0}}},
      {"bool view at 2", AsgType::Bool, {0, 1, 0, 0}, 2, 2, std::nullopt},
      {"real view", AsgType::Real, f15, 0, 4, AsgValue{1.5f}},
      {"position y alone", AsgType::Position, f15, 4, 4, AsgValue{y15}},
      {"position view ending at 81", AsgType::Position, f15, 78, 4, std::nullopt},
      {"string tail", AsgType::String, {'H', 'I'}, 10, 2, AsgValue{std::string()}},
      {"string head", AsgType::String, {'H', 'I'}, 0, 2, AsgValue{std::string("HI")}},
      {"zero alarm view", AsgType::Alarm, {}, 0, 0, AsgValue{AlarmData{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture capture;
    // The expected failure record is built from the case's own view size, source size and start.
    expect_decoded(decode_asg_view(c.type, c.src, c.start, c.view), capture, c.want,
                   "Malformed response: cannot partial unpack with view_size " + std::to_string(c.view) +
                       " from src of size " + std::to_string(c.src.size()) + " and start_offset " +
                       std::to_string(c.start));
  }
}

TEST(HmiAsgEncode, ScalarsTextsAndRecords) {
  struct Case {
    AsgType type;
    AsgValue value;
    Bytes want;
  };
  const std::vector<Case> cases{
      {AsgType::Bool, {true}, {1, 0, 0, 0}},
      {AsgType::Short, {std::int16_t{-2}}, {0xFE, 0xFF, 0xFF, 0xFF}},
      {AsgType::Byte, {std::int8_t{-1}}, {0xFF, 0xFF, 0xFF, 0xFF}},
      {AsgType::Integer, {std::int32_t{0x01020304}}, {4, 3, 2, 1}},
      {AsgType::Real, {1.0f}, {0, 0, 0x80, 0x3F}},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_asg(c.type, c.value), c.want);

  // A 90-character text is cut to the 80-byte field, with no terminator.
  const auto long_text = encode_asg(AsgType::String, AsgValue{std::string(90, 'q')});
  EXPECT_EQ(*long_text, Bytes(80, 'q'));

  // Records read back as they were written.
  auto p = decode_position(position_bytes());
  // Writing the decoded position and decoding it again gives the same record.
  Bytes written = *encode_asg(AsgType::Position, AsgValue{*p});
  EXPECT_EQ(decode_position(written), p);
  Bytes expected = position_bytes();
  // Bytes 50–51 become 00 01, the same form the joint validity at 88–89 already has, so only these
  // two bytes differ from the source.
  expected[50] = 0;  // reserved bytes are written as 0, is_valid as 1
  expected[51] = 1;
  EXPECT_EQ(written, expected);
  // The alarm round-trips byte for byte, including its zero padding.
  EXPECT_EQ(*encode_asg(AsgType::Alarm, AsgValue{*decode_alarm(alarm_bytes(38))}), alarm_bytes(38));
  EXPECT_EQ(*encode_asg(AsgType::Program, AsgValue{*decode_program(program_bytes(1))}), program_bytes(1));
  ProgramStatus long_name{std::string(20, 'N'), 1, ProgramState::Paused, "P"};
  // A 20-character name is written as its first 16.
  EXPECT_EQ(decode_program(*encode_asg(AsgType::Program, AsgValue{long_name}))->name, std::string(16, 'N'));

  EXPECT_EQ(encode_asg(AsgType::Integer, AsgValue{1.0f}).error(), "Incompatible ASG value");
  // Bytes pair up little-endian into words; a trailing odd byte is dropped.
  EXPECT_EQ(bytes_to_words(Bytes{1, 2, 3}), (std::vector<std::uint16_t>{0x0201}));
  EXPECT_EQ(bytes_to_words(Bytes{0xFE, 0xFF, 0xFF, 0xFF}), (std::vector<std::uint16_t>{0xFFFE, 0xFFFF}));
}

TEST(HmiRecordText, FieldsInTheirForms) {
  // Arrays print in brackets.
  FrameData f{1, 2, {0, 0, 0}};
  EXPECT_EQ(record_text(f), "FrameData { uf: 1, ut: 2, reserved: [0, 0, 0] }");
  JointData j;
  j.is_valid = true;
  EXPECT_EQ(record_text(j),
            "JointData { j1: 0, j2: 0, j3: 0, j4: 0, j5: 0, j6: 0, j7: 0, j8: 0, j9: 0, is_valid: true }");
  CartesianData c;
  c.x = 0.1f;
  c.y = 1.5e-7f;
  c.z = -0.0f;
  c.flip = FlipState::Flipped;
  c.turn4 = -3;
  // Floats print without an exponent, as 0.00000015, and negative zero prints as -0. The
  // enumerations of a default record print as Right, Down and Back.
  EXPECT_EQ(record_text(c),
            "CartesianData { x: 0.1, y: 0.00000015, z: -0, w: 0, p: 0, r: 0, e1: 0, e2: 0, e3: 0, flip: Flipped, "
            "lr: Right, ud: Down, fb: Back, turn4: -3, turn5: 0, turn6: 0, is_valid: false }");
  TimeData t{2024, 5, 1, 13, 2, 9};
  EXPECT_EQ(record_text(t), "TimeData { year: 2024, month: 5, day: 1, hour: 13, minute: 2, second: 9 }");
  AlarmData a;
  a.severity = AlarmSeverity::None;
  a.msg = "M";
  // Nested records print inline, and empty texts leave nothing after their colon.
  EXPECT_EQ(record_text(a),
            "AlarmData { id: 0, number: 0, cause_id: 0, cause_cnt: 0, severity: None, time: TimeData { year: 0, "
            "month: 0, day: 0, hour: 0, minute: 0, second: 0 }, msg: M, cause_msg: , severity_msg:  }");
  // The first 42 characters: the outer record's name and its first field opening a nested record.
  EXPECT_EQ(record_text(PositionData{}).substr(0, 42), "PositionData { cartesian: CartesianData { ");
}

}  // namespace
