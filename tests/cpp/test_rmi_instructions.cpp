/*
 * Checks the wire and text forms of every RMI instruction and the parsing of instruction replies.
 * Instruction records are wrapped in Instruction and SendPacket. Once set_sequence_id numbers a
 * packet, to_json_object builds the object that json::to_compact writes. to_text pretty-prints and
 * shows null for an unnumbered packet's SequenceID. with_everything_set fills whichever fields a
 * record type has, and the expected strings are assembled from shared fragments in the
 * controller's key order. Replies are parsed from a JSON value by
 * InstructionResponse::deserialize, or from a line by ResponsePacket::deserialize, and their error
 * messages are compared exactly.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/reader.hpp"
#include "json/sink.hpp"
#include "rmi/packets.hpp"

using namespace korvane;
using namespace korvane::rmi;

namespace {

// A record with every field and option its instruction has set to a value
// that shows in the JSON.
template <class R>
R with_everything_set() {
  // Each requires-expression tests for a member by name at compile time, so one template serves
  // every instruction record and skips fields a record lacks. Setting one field of a sub-record is
  // enough, because every field of it is written anyway.
  R r{};
  if constexpr (requires { r.configuration; }) {
    r.configuration.u_tool_number = 1;
    r.configuration.turn6 = -1;
    r.position.x = 0.1f;
  }
  if constexpr (requires { r.via_position; }) {
    r.via_configuration.front = 1;
    r.via_position.z = 90.0f;
  }
  if constexpr (requires { r.joint_angles; }) r.joint_angles.j1 = 123.456f;
  if constexpr (requires { r.speed_type; }) {
    // The values differ from the defaults so that every key shows. SpeedType becomes mSec instead
    // of mmSec and TermType becomes CNT instead of FINE, the defaults seen in
    // UnsetOptionsLeaveNoKey.
    r.speed_type = SpeedType::MilliSeconds;
    r.speed = 65535;
    r.term_type = TermType::CNT;
    r.term_value = 50;
    r.accel_override = 80;
    // The LCB is written as LCBType, LCBValue, PortType, portNumber and portValue, and
    // PortType::DOUT prints as the number 1.
    r.lcb = LocalConditionBlock{LcbType::TA, 3, PortType::DOUT, 7, OnOff::ON};
    // The three offsets fill OffsetPRNumber, VisionPRNumber and ToolOffsetPRNumber, in that order.
    r.offsets = {1, 2, 3};
    r.no_blend = Flag{true};
  }
  if constexpr (requires { r.coord; }) r.coord = OnOff::OFF;
  if constexpr (requires { r.alim; }) {
    r.alim = -5;
    r.alim_reg = 0;  // set, so written, although 0
  }
  // Some records hold wrist_joint and mrot as a Flag, others as an OnOff option. Assigning a Flag
  // compiles only for the first kind, which picks the branch. A true Flag writes "ON", while an
  // OnOff writes its own value. That is why kWristFlags has MROT ON and kWristOptions has MROT
  // OFF.
  if constexpr (requires { r.wrist_joint = Flag{true}; }) r.wrist_joint = Flag{true};
  else if constexpr (requires { r.wrist_joint; }) r.wrist_joint = OnOff::ON;
  if constexpr (requires { r.mrot = Flag{true}; }) r.mrot = Flag{true};
  else if constexpr (requires { r.mrot; }) r.mrot = OnOff::OFF;
  if constexpr (requires { r.port_number; }) {
    // The largest 32-bit value shows the port number is written unsigned and in full.
    r.port_number = 4294967295u;
    r.port_value = OnOff::OFF;
  }
  if constexpr (requires { r.frame_number; }) r.frame_number = 255;
  if constexpr (requires { r.tool_number; }) r.tool_number = 9;
  if constexpr (requires { r.time; }) r.time = 0.1f;
  if constexpr (requires { r.schedule_number; }) r.schedule_number = 2;
  // The quote and backslash check that the program name is escaped in the JSON.
  if constexpr (requires { r.program_name; }) r.program_name = "A\"B\\";
  return r;
}

std::string wire(SendPacket p, std::uint32_t sequence_id) {
  // Numbers the packet first, since the wire form includes the SequenceID.
  p.set_sequence_id(sequence_id);
  auto v = p.to_json_object();
  EXPECT_TRUE(v.has_value());
  return json::to_compact(*v);
}

template <class R>
std::string wire_everything_set() {
  return wire(Instruction(with_everything_set<R>()), 7);
}

const std::string kCart =
    R"("Configuration":{"UToolNumber":1,"UFrameNumber":0,"Front":0,"Up":0,"Left":0,"Flip":0,"Turn4":0,"Turn5":0,"Turn6":-1},)"
    R"("Position":{"X":0.10000000149011612,"Y":0.0,"Z":0.0,"W":0.0,"P":0.0,"R":0.0,"Ext1":0.0,"Ext2":0.0,"Ext3":0.0},)";
const std::string kVia =
    R"("ViaConfiguration":{"UToolNumber":0,"UFrameNumber":0,"Front":1,"Up":0,"Left":0,"Flip":0,"Turn4":0,"Turn5":0,"Turn6":0},)"
    R"("ViaPosition":{"X":0.0,"Y":0.0,"Z":90.0,"W":0.0,"P":0.0,"R":0.0,"Ext1":0.0,"Ext2":0.0,"Ext3":0.0},)";
const std::string kJoints =
    R"("JointAngle":{"J1":123.45600128173828,"J2":0.0,"J3":0.0,"J4":0.0,"J5":0.0,"J6":0.0,"J7":0.0,"J8":0.0,"J9":0.0},)";
const std::string kMotion =
    R"("SpeedType":"mSec","Speed":65535,"TermType":"CNT","TermValue":50,"ACC":80,)"
    R"("LCBType":"TA","LCBValue":3,"PortType":1,"portNumber":7,"portValue":"ON",)"
    R"("OffsetPRNumber":1,"VisionPRNumber":2,"ToolOffsetPRNumber":3,)";
const std::string kCoord = R"("Coord":"OFF",)";
const std::string kAlim = R"("ALIM":-5,"ALIMREG":0,)";
// NoBlend has no trailing comma because it ends the keys shared by the motions. The wrist and MROT
// fragments begin with their own comma, so they can follow it or be absent.
const std::string kNoBlend = R"("NoBlend":"ON")";
const std::string kWristFlags = R"(,"WristJoint":"ON","MROT":"ON")";
const std::string kWristOptions = R"(,"WristJoint":"ON","MROT":"OFF")";
const std::string kMrotOption = R"(,"MROT":"OFF")";

// Every numbered instruction opens with its name and SequenceID 7.
std::string head(const char* wire_name) {
  return std::string(R"({"Instruction":")") + wire_name + R"(","SequenceID":7,)";
}

}  // namespace

// Every instruction with all its fields and options set, as the driver sends
// it once numbered: keys in the controller's order, each option only where the
// instruction has it.
TEST(InstructionCatalog, WireFormWithEveryOption) {
  struct Case { std::string got, expected; };
  // Coord appears only on FRC_LinearMotion and FRC_LinearMotionJRep, and ALIM only on the linear
  // motions. Joint motions carry just the MROT option, and circular motions carry the wrist and
  // MROT flags without ALIM.
  const Case cases[] = {
      {wire_everything_set<FrcWaitDIN>(), head("FRC_WaitDIN") + R"("PortNumber":4294967295,"PortValue":"OFF"})"},
      {wire_everything_set<FrcSetUFrame>(), head("FRC_SetUFrame") + R"("FrameNumber":255})"},
      {wire_everything_set<FrcSetUTool>(), head("FRC_SetUTool") + R"("ToolNumber":9})"},
      {wire_everything_set<FrcWaitTime>(), head("FRC_WaitTime") + R"("Time":0.10000000149011612})"},
      {wire_everything_set<FrcSetPayLoad>(), head("FRC_SetPayLoad") + R"("ScheduleNumber":2})"},
      {wire_everything_set<FrcCall>(), head("FRC_Call") + R"("ProgramName":"A\"B\\"})"},
      {wire_everything_set<FrcLinearMotion>(),
       head("FRC_LinearMotion") + kCart + kMotion + kCoord + kAlim + kNoBlend + kWristOptions + "}"},
      {wire_everything_set<FrcLinearRelative>(),
       head("FRC_LinearRelative") + kCart + kMotion + kAlim + kNoBlend + kWristFlags + "}"},
      {wire_everything_set<FrcLinearRelativeJRep>(),
       head("FRC_LinearRelativeJRep") + kJoints + kMotion + kAlim + kNoBlend + kWristFlags + "}"},
      {wire_everything_set<FrcJointMotion>(), head("FRC_JointMotion") + kCart + kMotion + kNoBlend + kMrotOption + "}"},
      {wire_everything_set<FrcJointRelative>(),
       head("FRC_JointRelative") + kCart + kMotion + kNoBlend + kMrotOption + "}"},
      {wire_everything_set<FrcCircularMotion>(),
       head("FRC_CircularMotion") + kCart + kVia + kMotion + kNoBlend + kWristFlags + "}"},
      {wire_everything_set<FrcCircularRelative>(),
       head("FRC_CircularRelative") + kCart + kVia + kMotion + kNoBlend + kWristFlags + "}"},
      {wire_everything_set<FrcJointMotionJRep>(),
       head("FRC_JointMotionJRep") + kJoints + kMotion + kNoBlend + kMrotOption + "}"},
      {wire_everything_set<FrcJointRelativeJRep>(),
       head("FRC_JointRelativeJRep") + kJoints + kMotion + kNoBlend + kMrotOption + "}"},
      {wire_everything_set<FrcLinearMotionJRep>(),
       head("FRC_LinearMotionJRep") + kJoints + kMotion + kCoord + kAlim + kNoBlend + kWristOptions + "}"},
  };
  // Ties the case list to Instruction::kSize, so an instruction added without a case here fails to
  // compile.
  static_assert(std::size(cases) == Instruction::kSize);
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected);
}

TEST(InstructionCatalog, UnsetOptionsLeaveNoKey) {
  // A motion as built: eight keys; a 16-bit speed writes the same way.
  FrcLinearMotion m;
  // Besides the name and SequenceID, only Configuration, Position, SpeedType, Speed, TermType and
  // TermValue are written. The last four show their defaults except Speed, which is written whole.
  m.speed = 4294967295u;
  EXPECT_EQ(wire(Instruction(m), 1),
            R"({"Instruction":"FRC_LinearMotion","SequenceID":1,)"
            R"("Configuration":{"UToolNumber":0,"UFrameNumber":0,"Front":0,"Up":0,"Left":0,"Flip":0,"Turn4":0,"Turn5":0,"Turn6":0},)"
            R"("Position":{"X":0.0,"Y":0.0,"Z":0.0,"W":0.0,"P":0.0,"R":0.0,"Ext1":0.0,"Ext2":0.0,"Ext3":0.0},)"
            R"("SpeedType":"mmSec","Speed":4294967295,"TermType":"FINE","TermValue":0})");
  // The local condition follows "TermValue" directly when ACC is unset.
  FrcJointMotion j;
  // PortType::ROUT prints as 2.
  j.lcb = LocalConditionBlock{LcbType::DB, 250, PortType::ROUT, 12, OnOff::OFF};
  EXPECT_NE(wire(Instruction(j), 2).find(
                R"("TermValue":0,"LCBType":"DB","LCBValue":250,"PortType":2,"portNumber":12,"portValue":"OFF"})"),
            std::string::npos);
  // False flags are left out, never written "OFF".
  FrcCircularRelative c;
  c.no_blend = Flag{false};
  c.mrot = Flag{true};
  // With NoBlend false and so omitted, MROT comes right after TermValue.
  EXPECT_TRUE(wire(Instruction(c), 3).ends_with(R"("TermValue":0,"MROT":"ON"})"));
}

TEST(InstructionCatalog, TextForm) {
  FrcWaitDIN w;
  w.port_number = 5;
  // to_text indents by two spaces and shows null for the unnumbered SequenceID. PortValue shows ON
  // although only the port number was set.
  EXPECT_EQ(SendPacket(Instruction(w)).to_text(),
            "{\n  \"Instruction\": \"FRC_WaitDIN\",\n  \"SequenceID\": null,\n  \"PortNumber\": 5,\n"
            "  \"PortValue\": \"ON\"\n}");
  // A number the wire cannot carry prints as null, and refuses the packet
  // on its way to the wire.
  struct Case { float time; const char* text; const char* wire; };
  // The text form prints 0.1f as 0.1, while the wire form writes the widened double. Non-finite
  // values print null in text, but to_json_object refuses them with a NotFinite error naming Time.
  const Case cases[] = {
      {0.1f, "0.1", R"({"Instruction":"FRC_WaitTime","SequenceID":1,"Time":0.10000000149011612})"},
      {2.0f, "2.0", R"({"Instruction":"FRC_WaitTime","SequenceID":1,"Time":2.0})"},
      {std::numeric_limits<float>::quiet_NaN(), "null", "Time is not a finite number: nan"},
      {-std::numeric_limits<float>::infinity(), "null", "Time is not a finite number: -inf"},
  };
  for (const auto& c : cases) {
    FrcWaitTime t;
    t.time = c.time;
    EXPECT_EQ(SendPacket(Instruction(t)).to_text(),
              std::string("{\n  \"Instruction\": \"FRC_WaitTime\",\n  \"SequenceID\": null,\n  \"Time\": ") + c.text +
                  "\n}");
    SendPacket p = Instruction(t);
    p.set_sequence_id(1);
    auto v = p.to_json_object();
    EXPECT_EQ(v ? json::to_compact(*v) : v.error().text(), c.wire);
  }
  // The first such number is named by its path, inside a record too.
  FrcJointMotionJRep j;
  // Both J1 and J6 are non-finite. The error names J1, the first one, by its dotted path under
  // JointAngle.
  j.joint_angles.j1 = std::numeric_limits<float>::quiet_NaN();
  j.joint_angles.j6 = std::numeric_limits<float>::infinity();
  auto refused = SendPacket(Instruction(j)).to_json_object();
  ASSERT_FALSE(refused);
  // get_if yields the NotFinite payload, or null for any other variant.
  const auto* not_finite = refused.error().get_if<RmiError::NotFinite>();
  ASSERT_NE(not_finite, nullptr) << refused.error().text();
  EXPECT_EQ(not_finite->member, "JointAngle.J1");
  EXPECT_TRUE(std::isnan(not_finite->value));
}

TEST(InstructionReplies, ReadAndWritten) {
  struct Case { const char* line; const char* result; };
  // Keys may come in any order, and unknown keys such as Group are ignored. The tag is a name,
  // matched byte for byte, or a variant index in catalog order: 6 is FRC_LinearMotion and 15 is
  // FRC_LinearMotionJRep, while 16 and -1 are rejected. The array form is tag, ErrorID,
  // SequenceID, and its length errors count the elements after the tag. ErrorID must be an integer
  // that fits in u32.
  const Case cases[] = {
      {R"({"Instruction":"FRC_WaitDIN","ErrorID":0,"SequenceID":7})", "FrcWaitDINResponse 0 7"},
      {R"({"SequenceID":7,"ErrorID":0,"Instruction":"FRC_Call"})", "FrcCallResponse 0 7"},
      {R"({"Instruction":"FRC_Call","Group":[1,{"a":null}],"ErrorID":2556929,"SequenceID":4294967295})",
       "FrcCallResponse 2556929 4294967295"},
      {R"({"Instruction":6,"ErrorID":0,"SequenceID":1})", "FrcLinearMotionResponse 0 1"},
      {R"({"Instruction":15,"ErrorID":0,"SequenceID":1})", "FrcLinearMotionJRepResponse 0 1"},
      {R"(["FRC_WaitTime",0,12])", "FrcWaitTimeResponse 0 12"},
      {R"({"Instruction":16,"ErrorID":0,"SequenceID":1})", "invalid value: integer `16`, expected variant index 0 <= i < 16"},
      {R"({"Instruction":-1,"ErrorID":0,"SequenceID":1})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"Instruction":"FRC_WAITDIN","ErrorID":0,"SequenceID":1})",
       "unknown variant `FRC_WAITDIN`, expected one of `FRC_WaitDIN`, `FRC_SetUFrame`, `FRC_SetUTool`, `FRC_WaitTime`, "
       "`FRC_SetPayLoad`, `FRC_Call`, `FRC_LinearMotion`, `FRC_LinearRelative`, `FRC_LinearRelativeJRep`, "
       "`FRC_JointMotion`, `FRC_JointRelative`, `FRC_CircularMotion`, `FRC_CircularRelative`, `FRC_JointMotionJRep`, "
       "`FRC_JointRelativeJRep`, `FRC_LinearMotionJRep`"},
      {R"({"instruction":"FRC_WaitDIN","ErrorID":0,"SequenceID":1})", "missing field `Instruction`"},
      {R"({"Instruction":"FRC_WaitDIN","Instruction":"FRC_WaitDIN","ErrorID":0,"SequenceID":1})",
       "duplicate field `Instruction`"},
      {R"({"Instruction":"FRC_WaitDIN","ErrorID":0,"ErrorID":0,"SequenceID":1})", "duplicate field `ErrorID`"},
      {R"({"Instruction":"FRC_WaitDIN"})", "missing field `ErrorID`"},
      {R"({"Instruction":"FRC_WaitDIN","ErrorID":0})", "missing field `SequenceID`"},
      {R"({"Instruction":"FRC_WaitDIN","ErrorID":4294967296,"SequenceID":1})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"Instruction":"FRC_WaitDIN","ErrorID":-1,"SequenceID":1})", "invalid value: integer `-1`, expected u32"},
      {R"({"Instruction":"FRC_WaitDIN","ErrorID":1.0,"SequenceID":1})",
       "invalid type: floating point `1.0`, expected u32"},
      {R"({"Instruction":"FRC_WaitDIN","ErrorID":"0","SequenceID":1})", "invalid type: string \"0\", expected u32"},
      {R"({"Instruction":"FRC_WaitDIN","ErrorID":null,"SequenceID":1})", "invalid type: null, expected u32"},
      {R"([])", "missing field `Instruction`"},
      {R"(["FRC_WaitTime"])", "invalid length 0, expected struct FrcWaitTimeResponse with 2 elements"},
      {R"(["FRC_WaitTime",0])", "invalid length 1, expected struct FrcWaitTimeResponse with 2 elements"},
      {R"(["FRC_WaitTime",0,12,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"("FRC_WaitTime")", "invalid type: string \"FRC_WaitTime\", expected internally tagged enum InstructionResponse"},
  };
  for (const auto& c : cases) {
    auto v = json::read(c.line);
    ASSERT_TRUE(v) << c.line;
    auto r = InstructionResponse::deserialize(*v);
    // A failure contributes its message; a success is formatted as kName, ErrorID and SequenceID.
    std::string got = r ? "" : r.error().message;
    if (r)
      std::visit(
          [&](const auto& reply) {
            got = std::string(reply.kName) + " " + std::to_string(reply.error_id) + " " +
                  std::to_string(reply.sequence_id);
          },
          r->value);
    EXPECT_EQ(got, c.result) << c.line;
  }
  // Through the reply reader, tried last; printed with a numeric "SequenceID", 0 included.
  auto p = ResponsePacket::deserialize(R"({"Instruction":"FRC_WaitDIN","ErrorID":0,"SequenceID":12})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->to_text(), "{\n  \"Instruction\": \"FRC_WaitDIN\",\n  \"ErrorID\": 0,\n  \"SequenceID\": 12\n}");
  // A default reply prints SequenceID 0, the value a reply holds when nothing sets it.
  EXPECT_EQ(ResponsePacket(InstructionResponse(FrcCallResponse{})).to_text(),
            "{\n  \"Instruction\": \"FRC_Call\",\n  \"ErrorID\": 0,\n  \"SequenceID\": 0\n}");
  // Without SequenceID no reply form matches. The reader then reports the untagged-enum failure
  // instead of the instruction parser's missing-field message.
  EXPECT_EQ(ResponsePacket::deserialize(R"({"Instruction":"FRC_WaitDIN","ErrorID":0})").error().message,
            "data did not match any variant of untagged enum ResponsePacket");
}
