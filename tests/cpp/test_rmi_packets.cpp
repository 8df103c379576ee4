/*
 * Checks how packets become indented text and one-line wire JSON, and how replies are read back. A
 * send packet yields text through to_text and a wire value through to_json_object. FakeMotion,
 * wrapped in a PacketUnion, shows key order, flattened records, absent options and float handling
 * in both forms, and the ValueBuilder reports the first non-finite number by its path. Replies are
 * read through ResponsePacket::deserialize, which reports the untagged-enum message when no
 * variant fits, through FrcConnectResponse::deserialize for the handshake, and through read_record
 * for member records. The last test checks that JointAngles stores degrees whatever format it is
 * built from.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "json/reader.hpp"
#include "json/sink.hpp"
#include "rmi/member_structs.hpp"
#include "rmi/packets.hpp"

using namespace korvane;
using namespace korvane::rmi;

namespace {

// Returns the packet's compact wire line; the EXPECT_TRUE fails the test when the packet has no
// wire object.
std::string compact(const SendPacket& p) {
  auto v = p.to_json_object();
  EXPECT_TRUE(v.has_value());
  return json::to_compact(*v);
}

// A record shaped like the catalogs' motion instructions, to show records,
// enums and entry forms inside a packet.
struct FakeMotion {
  // Left unset, this is written as "SequenceID": null; once set to 3 it is written as 3.
  SequenceId sequence_id;
  Configuration config;
  Position position;
  // Written on the wire as "Time", not by its C++ name.
  SpeedType speed_type = SpeedType::TimeSec;
  float speed = 0;
  // While empty, its key is left out of the packet entirely, as in the first output below, where
  // no "TermType" appears.
  std::optional<TermType> term_type;
  std::optional<std::int32_t> alim;
  // A default Flag writes no key; Flag{true} writes "NoBlend":"ON".
  Flag no_blend;
  // Flattened: its keys (LCBType, LCBValue, PortType, portNumber, portValue) sit directly in the
  // packet at this position, and nothing is written while it is empty.
  std::optional<LocalConditionBlock> lcb;
  // Flattened too; only offsets that are set appear, so setting tool_offset to 5 adds only
  // "ToolOffsetPRNumber":5.
  OffsetRegisterNumbers offsets;
  std::string program;
  FrameData frame;
  JointAngles joints;

  static constexpr std::string_view kName = "FakeMotion";
  // The value written under the category key, here "Instruction": "FRC_FakeMotion".
  static constexpr std::string_view kWireName = "FRC_FakeMotion";
  static constexpr auto fields() {
    using F = FakeMotion;
    // The tuple order is the key order in both the text and the wire form. Flatten entries carry
    // no key of their own.
    return std::tuple{field("SequenceID", &F::sequence_id), field("Configuration", &F::config),
                      field("Position", &F::position),   field("SpeedType", &F::speed_type),
                      field("Speed", &F::speed),         field("TermType", &F::term_type),
                      field("ALIM", &F::alim),           field("NoBlend", &F::no_blend),
                      flatten(&F::lcb),                  flatten(&F::offsets),
                      field("ProgramName", &F::program), field("Frame", &F::frame),
                      field("JointAngle", &F::joints)};
  }
};

using FakeUnion = PacketUnion<Category<"Instruction", "FakeInstruction">, FakeMotion>;

// Wrapping the record in the union puts the category tag first, then the fields, in the indented
// form.
std::string text_of(const FakeMotion& m) {
  json::IndentedWriter w;
  FakeUnion(m).serialize(w);
  return w.take();
}
// The wire form widens each float to double, so 0.1f is written as 0.10000000149011612 here.
std::string wire_of(const FakeMotion& m) {
  json::ValueBuilder b;
  FakeUnion(m).serialize(b);
  return json::to_compact(b.take());
}

}  // namespace

TEST(ConnectionPackets, TextAndWireForms) {
  struct Case { SendPacket packet; const char* text; const char* wire; };
  const Case cases[] = {
      {Communication(FrcConnect{}), "{\n  \"Communication\": \"FRC_Connect\"\n}", R"({"Communication":"FRC_Connect"})"},
      {Communication(FrcDisconnect{}), "{\n  \"Communication\": \"FRC_Disconnect\"\n}",
       R"({"Communication":"FRC_Disconnect"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.packet.to_text(), c.text);
    EXPECT_EQ(compact(c.packet), c.wire);
  }
  // The text has no trailing newline: 1 + 1 + 2 + 15 + 2 + 13 + 1 + 1 characters give 36.
  EXPECT_EQ(SendPacket(Communication(FrcConnect{})).to_text().size(), 36u);
  // connect_json builds the same wire object as Communication(FrcConnect{}).
  EXPECT_EQ(json::to_compact(connect_json()), R"({"Communication":"FRC_Connect"})");
}

// error_id() reads the reply's ErrorID, and replies without one report 0.
TEST(ConnectionPackets, ResponseTexts) {
  struct Case { ResponsePacket packet; const char* text; const char* name; std::uint32_t error_id; };
  const Case cases[] = {
      {CommunicationResponse(FrcConnectResponse{5, 65535, 0, 7}),
       "{\n  \"Communication\": \"FRC_Connect\",\n  \"ErrorID\": 5,\n  \"PortNumber\": 65535,\n"
       "  \"MajorVersion\": 0,\n  \"MinorVersion\": 7\n}",
       "FRC_Connect", 5},
      {CommunicationResponse(FrcDisconnectResponse{2556929}),
       "{\n  \"Communication\": \"FRC_Disconnect\",\n  \"ErrorID\": 2556929\n}", "FRC_Disconnect", 2556929},
      {CommunicationResponse(FrcTerminateResponse{}), "{\n  \"Communication\": \"FRC_Terminate\"\n}", "FRC_Terminate",
       0},
      // A system fault's sequence id is no error id.
      {CommunicationResponse(FrcSystemFaultResponse{0}),
       "{\n  \"Communication\": \"FRC_SystemFault\",\n  \"SequenceID\": 0\n}", "FRC_SystemFault", 0},
      {CommunicationResponse(FrcSystemFaultResponse{77}),
       "{\n  \"Communication\": \"FRC_SystemFault\",\n  \"SequenceID\": 77\n}", "FRC_SystemFault", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.packet.to_text(), c.text);
    EXPECT_EQ(c.packet.packet_name(), c.name);
    EXPECT_EQ(c.packet.error_id(), c.error_id) << c.name;
  }
}

namespace {
// Replies shaped like the catalogs': most carry "ErrorID" as error_id, a
// read-error reply carries it as the error it reads.
struct FakeReply {
  std::uint32_t error_id = 0;
  std::uint32_t sequence_id = 0;
  static constexpr std::string_view kName = "FakeReply";
  static constexpr std::string_view kWireName = "FRC_Fake";
  static constexpr auto fields() {
    // The "ErrorID" key is bound to a member named error_id, which is what the union's error_id()
    // picks up.
    return std::tuple{field("ErrorID", &FakeReply::error_id), field("SequenceID", &FakeReply::sequence_id)};
  }
};
// The "ErrorID" key is bound to a member named error, so the union's error_id() gives 0 for this
// record.
struct FakeReadErrorReply {
  std::uint32_t error = 0;
  static constexpr std::string_view kName = "FakeReadErrorReply";
  static constexpr std::string_view kWireName = "FRC_ReadError";
  static constexpr auto fields() { return std::tuple{field("ErrorID", &FakeReadErrorReply::error)}; }
};
}  // namespace

// Checks that error_id() and sequence_id() follow record members, not wire keys.
TEST(PacketUnions, ErrorIdAndSequenceIdFollowTheRecords) {
  using Replies = PacketUnion<Category<"Command", "FakeReplies">, FakeReply, FakeReadErrorReply>;
  using Sequenced = PacketUnion<Category<"Instruction", "FakeSequenced">, FakeReply>;
  EXPECT_EQ(Replies(FakeReply{2556930, 4}).error_id(), 2556930u);
  EXPECT_EQ(Replies(FakeReadErrorReply{2556929}).error_id(), 0u);
  EXPECT_EQ(Sequenced(FakeReply{0, 4}).sequence_id(), 4u);
  // The Instruction-category union over FakeReply carries a sequence id. The Command-category
  // union holding the same record plus one without sequence_id does not.
  static_assert(Sequenced::kCarriesSequenceId && !Replies::kCarriesSequenceId &&
                !CommunicationResponse::kCarriesSequenceId && InstructionResponse::kCarriesSequenceId);
}

TEST(Envelopes, NeverVariant) {
  // A NeverPacket can be held in either envelope but never written.
  SendPacket s{NeverPacket{}};
  auto r = s.to_json_object();
  ASSERT_FALSE(r);
  // Through to_json_object the message gains a "JSON error: " prefix that serialize's message
  // lacks.
  EXPECT_EQ(r.error().text(), "JSON error: the enum variant SendPacket::Never cannot be serialized");
  ResponsePacket p{NeverPacket{}};
  json::IndentedWriter w;
  EXPECT_EQ(p.serialize(w).error().message, "the enum variant ResponsePacket::Never cannot be serialized");
  // Asking a Never packet for its name throws rather than returning a name.
  EXPECT_THROW((void)s.packet_name(), std::logic_error);
}

TEST(RecordsInPackets, KeyOrderFlatteningAndOptions) {
  FakeMotion m;
  m.config.front = -1;
  m.position.x = 0.1f;
  // 1e13 is not exact in float: the text writes 1e+13, and the wire writes the widened double
  // 9999999827968.0.
  m.speed = 1e13f;
  m.program = "a\"b\\c\td\x01/\xC3\xA9";
  // NaN is written as null in both forms.
  m.frame.x = std::numeric_limits<float>::quiet_NaN();
  // In the text this is 0.000001. On the wire it is the widened double 9.999999974752427e-7.
  m.joints.j1 = 0.000001f;
  EXPECT_EQ(text_of(m),
            "{\n  \"Instruction\": \"FRC_FakeMotion\",\n  \"SequenceID\": null,\n"
            "  \"Configuration\": {\n    \"UToolNumber\": 0,\n    \"UFrameNumber\": 0,\n    \"Front\": -1,\n"
            "    \"Up\": 0,\n    \"Left\": 0,\n    \"Flip\": 0,\n    \"Turn4\": 0,\n    \"Turn5\": 0,\n"
            "    \"Turn6\": 0\n  },\n"
            "  \"Position\": {\n    \"X\": 0.1,\n    \"Y\": 0.0,\n    \"Z\": 0.0,\n    \"W\": 0.0,\n    \"P\": 0.0,\n"
            "    \"R\": 0.0,\n    \"Ext1\": 0.0,\n    \"Ext2\": 0.0,\n    \"Ext3\": 0.0\n  },\n"
            "  \"SpeedType\": \"Time\",\n  \"Speed\": 1e+13,\n"
            "  \"ProgramName\": \"a\\\"b\\\\c\\td\\u0001/\xC3\xA9\",\n"
            "  \"Frame\": {\n    \"x\": null,\n    \"y\": 0.0,\n    \"z\": 0.0,\n    \"w\": 0.0,\n    \"p\": 0.0,\n"
            "    \"r\": 0.0\n  },\n"
            "  \"JointAngle\": {\n    \"J1\": 0.000001,\n    \"J2\": 0.0,\n    \"J3\": 0.0,\n    \"J4\": 0.0,\n"
            "    \"J5\": 0.0,\n    \"J6\": 0.0,\n    \"J7\": 0.0,\n    \"J8\": 0.0,\n    \"J9\": 0.0\n  }\n}");
  EXPECT_EQ(wire_of(m),
            R"({"Instruction":"FRC_FakeMotion","SequenceID":null,)"
            R"("Configuration":{"UToolNumber":0,"UFrameNumber":0,"Front":-1,"Up":0,"Left":0,"Flip":0,"Turn4":0,"Turn5":0,"Turn6":0},)"
            R"("Position":{"X":0.10000000149011612,"Y":0.0,"Z":0.0,"W":0.0,"P":0.0,"R":0.0,"Ext1":0.0,"Ext2":0.0,"Ext3":0.0},)"
            R"("SpeedType":"Time","Speed":9999999827968.0,)"
            "\"ProgramName\":\"a\\\"b\\\\c\\td\\u0001/\xC3\xA9\","
            R"("Frame":{"x":null,"y":0.0,"z":0.0,"w":0.0,"p":0.0,"r":0.0},)"
            R"("JointAngle":{"J1":9.999999974752427e-7,"J2":0.0,"J3":0.0,"J4":0.0,"J5":0.0,"J6":0.0,"J7":0.0,"J8":0.0,"J9":0.0}})");

  // The builder of the wire object notes the first number it cannot carry,
  // by its path; the packet's wire object is refused for it.
  json::ValueBuilder b;
  FakeUnion(m).serialize(b);
  // NaN in Frame.x is still written as null above, but the builder records it here.
  ASSERT_TRUE(b.first_non_finite());
  EXPECT_EQ(b.first_non_finite()->path, "Frame.x");
  EXPECT_TRUE(std::isnan(b.first_non_finite()->value));

  // Options, flags, flattened records and the sequence id once set.
  m.sequence_id = SequenceId{3};
  m.term_type = TermType::CNT;
  m.alim = -5;
  m.no_blend = Flag{true};
  // PortType::ROUT is written as the integer 2, while LcbType and OnOff are written as strings.
  m.lcb = LocalConditionBlock{LcbType::DB, 250, PortType::ROUT, 12, OnOff::OFF};
  m.offsets.tool_offset = 5;
  std::string wire = wire_of(m);
  EXPECT_NE(wire.find(R"("SequenceID":3,)"), std::string::npos);
  // The flattened LCB and offset keys appear between NoBlend and ProgramName, matching the
  // position of the flatten entries in fields().
  EXPECT_NE(wire.find(R"("Speed":9999999827968.0,"TermType":"CNT","ALIM":-5,"NoBlend":"ON",)"
                      R"("LCBType":"DB","LCBValue":250,"PortType":2,"portNumber":12,"portValue":"OFF",)"
                      R"("ToolOffsetPRNumber":5,"ProgramName")"),
            std::string::npos)
      << wire;
}

// Paths join object keys with dots and array positions with [index]. Only the first non-finite
// value is kept, so the later NaN at Y does not replace it.
TEST(WireObject, NamesTheFirstNumberItCannotCarry) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double inf = std::numeric_limits<double>::infinity();
  json::ValueBuilder b;
  b.begin_object();
  b.entry("Time", 1.5);
  b.begin_array("Items");
  b.value(1.0f);
  b.begin_object();
  b.entry("X", -inf);
  b.end_object();
  b.end_array();
  b.entry("Y", nan);
  b.end_object();
  ASSERT_TRUE(b.first_non_finite());
  // Index 1 because the float 1.0 takes index 0 of Items.
  EXPECT_EQ(b.first_non_finite()->path, "Items[1].X");
  EXPECT_EQ(b.first_non_finite()->value, -inf);
  // Every non-finite value, including the one not recorded, is still written as null.
  EXPECT_EQ(json::to_compact(b.take()), R"({"Time":1.5,"Items":[1.0,{"X":null}],"Y":null})");

  json::ValueBuilder top;
  top.begin_array();
  top.value(2.0);
  top.value(inf);
  top.end_array();
  // An array at the top level gives a path that starts with its index and has no name before it.
  EXPECT_EQ(top.first_non_finite()->path, "[1]");
}

TEST(MemberRecords, Reading) {
  struct Case { const char* json; const char* error; };
  auto read_joints = [](const char* text) -> std::string {
    auto v = json::read(text);
    if (!v) return "syntax: " + v.error().message;
    auto r = read_record<JointAngles>(*v);
    if (!r) return r.error().message;
    // std::to_string prints six decimals, so 90 becomes 90.000000.
    return "J1=" + std::to_string(r->j1) + " J9=" + std::to_string(r->j9);
  };
  // Object keys may come in any order and unknown keys such as "x" are skipped. A record may also
  // be read from an array of exactly nine numbers. Strings are not turned into numbers, and
  // repeated keys are refused. With J7 to J9 absent, only J7 is named.
  const Case joints[] = {
      {R"({"J1":1,"J2":0,"J3":0,"J4":0,"J5":0,"J6":0})", "missing field `J7`"},
      {R"({"J9":9,"J1":90,"J2":0,"J3":0,"J4":0,"J5":0,"J6":0,"J7":0,"J8":0,"x":[null]})", "J1=90.000000 J9=9.000000"},
      {R"([1,2,3,4,5,6,7,8,9])", "J1=1.000000 J9=9.000000"},
      {R"([1,2,3,4,5,6,7,8,9,10])", "invalid length 10, expected 9 elements in sequence"},
      {R"([1,2])", "invalid length 2, expected struct JointAngles with 9 elements"},
      {R"({"J1":"90","J2":0,"J3":0,"J4":0,"J5":0,"J6":0,"J7":0,"J8":0,"J9":0})",
       "invalid type: string \"90\", expected f32"},
      {R"({"J1":1,"J1":2})", "duplicate field `J1`"},
      {R"(5)", "invalid type: integer `5`, expected struct JointAngles"},
  };
  for (const auto& c : joints) EXPECT_EQ(read_joints(c.json), c.error) << c.json;

  // FrameData uses lower-case keys, so an upper-case "X" leaves `x` missing.
  auto frame = read_record<FrameData>(*json::read(R"({"X":1,"Y":0,"Z":0,"W":0,"P":0,"R":0})"));
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().message, "missing field `x`");
  // Front is an i8: -128 is the lowest value that reads, and -129 is refused.
  auto config = read_record<Configuration>(
      *json::read(R"({"UToolNumber":1,"UFrameNumber":2,"Front":-128,"Up":127,"Left":0,"Flip":0,"Turn4":0,"Turn5":0,"Turn6":0})"));
  ASSERT_TRUE(config);
  EXPECT_EQ(config->front, -128);
  auto bad = read_record<Configuration>(
      *json::read(R"({"UToolNumber":1,"UFrameNumber":2,"Front":-129,"Up":0,"Left":0,"Flip":0,"Turn4":0,"Turn5":0,"Turn6":0})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid value: integer `-129`, expected i8");
}

// Each line must read entirely as one variant, or the untagged-enum message is returned. A tag may
// be given by name or by number (2 reads as FRC_Terminate) or as an array. Tags are
// case-sensitive. Integers must fit u32, with no sign or fraction. Repeated keys fail. Trailing
// spaces and \r are allowed, but other trailing text is not.
TEST(ReplyReader, Tries) {
  struct Case { const char* line; const char* result; };
  const Case cases[] = {
      {R"({"Communication":"FRC_Terminate"})", "FRC_Terminate"},
      {R"({"Communication":2})", "FRC_Terminate"},
      {R"(["FRC_Terminate"])", "FRC_Terminate"},
      {R"({"Communication":"FRC_Terminate","ErrorID":0})", "data did not match any variant of untagged enum ResponsePacket"},
      {R"({"Communication":4})", "data did not match any variant of untagged enum ResponsePacket"},
      {R"({"MinorVersion":1,"x":[],"Communication":"FRC_Connect","ErrorID":0,"PortNumber":1,"MajorVersion":2})", "FRC_Connect"},
      {R"({"Communication":"FRC_Connect","ErrorID":0,"PortNumber":1,"MajorVersion":2})",
       "data did not match any variant of untagged enum ResponsePacket"},
      {R"(["FRC_Disconnect",4294967295])", "FRC_Disconnect"},
      {R"({"Communication":"FRC_Disconnect","ErrorID":4294967296})", "data did not match any variant of untagged enum ResponsePacket"},
      {R"({"Communication":"FRC_Disconnect","ErrorID":-1})", "data did not match any variant of untagged enum ResponsePacket"},
      {R"({"Communication":"FRC_Disconnect","ErrorID":0.0})", "data did not match any variant of untagged enum ResponsePacket"},
      {R"({"Communication":"frc_disconnect","ErrorID":0})", "data did not match any variant of untagged enum ResponsePacket"},
      {R"({"Communication":"FRC_Disconnect","Communication":"FRC_Disconnect","ErrorID":0})",
       "data did not match any variant of untagged enum ResponsePacket"},
      {R"({"Communication":"FRC_SystemFault","SequenceID":9}  )" "\r", "FRC_SystemFault"},
      {R"({"Communication":"FRC_SystemFault","SequenceID":9} x)", "trailing characters"},
      // A command reply reads on the second try, an instruction reply's tag on none.
      {R"({"Command":"FRC_Reset","ErrorID":0})", "FRC_Reset"},
      {R"({"Command":"FRC_Reset","ErrorID":0.5})", "data did not match any variant of untagged enum ResponsePacket"},
      // The first try that reads decides: a valid connection tag wins over a "Command" key.
      {R"({"Command":"FRC_Reset","Communication":"FRC_Disconnect","ErrorID":0})", "FRC_Disconnect"},
      {R"({"Communication":"FRC_SystemFault")", "EOF while parsing an object"},
  };
  // Prints the reply's name when it reads, else the error message, so both outcomes compare
  // against one column.
  for (const auto& c : cases) {
    auto r = ResponsePacket::deserialize(c.line);
    EXPECT_EQ(r ? std::string(r->packet_name()) : r.error().message, c.result) << c.line;
  }
  // 128 nested arrays exceed the recursion limit, while 127 parse and then match no variant.
  std::string deep(128, '['), ok(127, '[');
  EXPECT_EQ(ResponsePacket::deserialize(deep + std::string(128, ']')).error().message, "recursion limit exceeded");
  EXPECT_EQ(ResponsePacket::deserialize(ok + std::string(127, ']')).error().message,
            "data did not match any variant of untagged enum ResponsePacket");
}

// The handshake reply reads with or without the "Communication" key, as an object or as a
// four-element array, and its range, type and length errors name the offending value.
TEST(ReplyReader, Handshake) {
  struct Case { const char* text; const char* result; };
  const Case cases[] = {
      {R"({"ErrorID":0,"PortNumber":16002,"MajorVersion":5,"MinorVersion":1})", "16002"},
      {R"( {"Communication":"FRC_Connect","MinorVersion":1,"ErrorID":0,"PortNumber":1,"MajorVersion":5} )" "\r\n", "1"},
      {R"([0,16002,5,1])", "16002"},
      {R"([0,16002])", "invalid length 2, expected struct FrcConnectResponse with 4 elements"},
      {R"({"ErrorID":0,"PortNumber":1,"PortNumber":1,"MajorVersion":5,"MinorVersion":1})",
       "duplicate field `PortNumber`"},
      {R"({"ErrorID":0,"PortNumber":1,"MinorVersion":1})", "missing field `MajorVersion`"},
      {R"({"ErrorID":0,"PortNumber":70000,"MajorVersion":5,"MinorVersion":1})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"ErrorID":0.5,"PortNumber":1,"MajorVersion":5,"MinorVersion":1})",
       "invalid type: floating point `0.5`, expected u32"},
      {R"("x")", "invalid type: string \"x\", expected struct FrcConnectResponse"},
      {"  ", "EOF while parsing a value"},
      {R"([0,1,2,3] x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = FrcConnectResponse::deserialize(c.text);
    EXPECT_EQ(r ? std::to_string(r->port_number) : r.error().message, c.result) << c.text;
    // Errors found in the text carry where they were found.
    if (!r) {
      EXPECT_EQ(r.error().line, 1u) << c.text;
    }
  }
}

TEST(JointAnglesRecord, BuiltInAnyFormatStoresFanucDeg) {
  using J = std::array<float, 9>;
  // With a six-axis template, J7 to J9 of a FanucDeg input come out as 0.
  EXPECT_EQ(JointAngles::new9(JointFormat::FanucDeg, kSix, J{1, 2, 3, 4, 5, 6}).as_array(), (J{1, 2, 3, 4, 5, 6, 0, 0, 0}));
  auto abs = JointAngles::new9(JointFormat::AbsDeg, kSix, J{0, 10, 30, 0, 0, 0});
  EXPECT_EQ(abs.j2, 10.0f);
  // From AbsDeg, J3 is stored relative to J2: 30 − 10 = 20.
  EXPECT_EQ(abs.j3, 20.0f);
  auto rad = JointAngles::new9(JointFormat::AbsRad, kSixLinearTrack, J{1, 1, 1, 1, 1, 1, 1, 1, 1});
  // One radian becomes 57.29578 degrees; J3 then becomes 1 rad − 1 rad = 0 degrees.
  EXPECT_EQ(rad.j1, 57.29578f);
  EXPECT_EQ(rad.j3, 0.0f);
  // The linear-track axis is stored as given, without the radian-to-degree conversion.
  EXPECT_EQ(rad.j7, 1.0f);  // linear track
  EXPECT_EQ(rad.j9, 1.0f);  // beyond the template
  EXPECT_EQ(JointAngles{}.to_deg(kSix).j1, 0.0f);
  // One stored degree gives 0.017453292 radians.
  EXPECT_EQ((JointAngles{1}).to_rad(kSix).j1, 0.017453292f);
}
