// The command catalog's JSON forms: every request's wire line, the reply
// reader over the replies' object and array forms with its error texts, and
// the replies' printed form.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "json/reader.hpp"
#include "json/sink.hpp"
#include "rmi/packets.hpp"

using namespace korvane;
using namespace korvane::rmi;

namespace {

// Builds the command's JSON object through SendPacket and renders it compact, which is the
// one-line text the wire carries. If to_json_object refuses the command, that is reported as a
// test failure.
std::string wire(const Command& c) {
  auto v = SendPacket(c).to_json_object();
  EXPECT_TRUE(v.has_value());
  return json::to_compact(*v);
}

// The reply read straight from a line: "<wire name>#<variant index> error_id=<n>", or the reader's own error.
std::string read_reply(const char* line) {
  // A JSON syntax error gets the "syntax: " prefix, so it can be told apart from a deserialize
  // error, which is returned as it is.
  auto v = json::read(line);
  if (!v) return "syntax: " + v.error().message;
  // Reads the reply from the parsed value. The tag may sit anywhere in an object, or first in an
  // array, and the reader picks the record from it.
  auto r = CommandResponse::deserialize(*v);
  if (!r) return r.error().message;
  // index() is the position of the reply in the reader's own list of names. For example, FRC_Reset
  // is twentieth in that list, so it prints as "#19".
  return std::string(r->packet_name()) + "#" + std::to_string(r->index()) + " error_id=" + std::to_string(r->error_id());
}

}  // namespace

// Each case compares the compact line with its expected text. A member left empty with {} is left
// out of the object entirely, so FrcInitialize{} carries only its "Command" key, and a third case
// with only RTSA set carries just that key.
TEST(CommandRequests, WireLines) {
  // The float 0.1f is written as a double on the wire. That is why x shows as 0.10000000149011612
  // in the compact line, while -2, 3 and 0.5 are exact and show as -2.0, 3.0 and 0.5.
  FrameData frame{0.1f, -2, 3, 0, 0, 0.5f};
  // The values go in key order UToolNumber, UFrameNumber, Front, Up, Left, Flip, Turn4, Turn5,
  // Turn6, as the expected wire line shows: 1, 2, -1, 1 and then zeros.
  Configuration config{1, 2, -1, 1, 0, 0, 0, 0, 0};
  // X is 1.5, which is exact in a float. Ext3 is 0.1f, which widens like frame.x does, and every
  // value between them is 0.0.
  Position pos{1.5f, 0, 0, 0, 0, 0, 0, 0, 0.1f};
  // Each case pairs a command with the exact compact text that wire() must produce for it.
  struct Case { Command command; const char* wire; };
  const Case cases[] = {
      {FrcInitialize{}, R"({"Command":"FRC_Initialize"})"},
      {FrcInitialize{3, ApplicationType::Spot, 255, Flag{true}, PalletizingMode::PSPIDN},
       R"({"Command":"FRC_Initialize","GroupMask":3,"Application":"Spot","Equipment":255,"RTSA":"ON","PLTZMODE":"PSPIDN"})"},
      {FrcInitialize{{}, {}, {}, Flag{true}, {}}, R"({"Command":"FRC_Initialize","RTSA":"ON"})"},
      {FrcAbort{}, R"({"Command":"FRC_Abort"})"},
      {FrcPause{}, R"({"Command":"FRC_Pause"})"},
      {FrcReadError{}, R"({"Command":"FRC_ReadError"})"},
      {FrcReadError{0}, R"({"Command":"FRC_ReadError","Count":0})"},
      {FrcContinue{}, R"({"Command":"FRC_Continue"})"},
      {FrcSetUFrameUTool{2, 1, {}}, R"({"Command":"FRC_SetUFrameUTool","UFrameNumber":2,"UToolNumber":1})"},
      {FrcReadPositionRegister{65535, 1}, R"({"Command":"FRC_ReadPositionRegister","RegisterNumber":65535,"Group":1})"},
      {FrcWritePositionRegister{7, config, pos, {}},
       R"({"Command":"FRC_WritePositionRegister","RegisterNumber":7,)"
       R"("Configuration":{"UToolNumber":1,"UFrameNumber":2,"Front":-1,"Up":1,"Left":0,"Flip":0,"Turn4":0,"Turn5":0,"Turn6":0},)"
       R"("Position":{"X":1.5,"Y":0.0,"Z":0.0,"W":0.0,"P":0.0,"R":0.0,"Ext1":0.0,"Ext2":0.0,"Ext3":0.10000000149011612}})"},
      {FrcSetOverRide{255}, R"({"Command":"FRC_SetOverRide","Value":255})"},
      {FrcGetStatus{}, R"({"Command":"FRC_GetStatus"})"},
      {FrcGetUFrameUTool{{0}}, R"({"Command":"FRC_GetUFrameUTool","Group":0})"},
      {FrcWriteUToolData{-1, frame, {}},
       R"({"Command":"FRC_WriteUToolData","ToolNumber":-1,"Frame":{"x":0.10000000149011612,"y":-2.0,"z":3.0,"w":0.0,"p":0.0,"r":0.5}})"},
      {FrcReadUFrameData{{-128, {}}}, R"({"Command":"FRC_ReadUFrameData","FrameNumber":-128})"},
      {FrcWriteUFrameData{127, FrameData{}, 2},
       R"({"Command":"FRC_WriteUFrameData","FrameNumber":127,"Frame":{"x":0.0,"y":0.0,"z":0.0,"w":0.0,"p":0.0,"r":0.0},"Group":2})"},
      {FrcReadUToolData{{3, 1}}, R"({"Command":"FRC_ReadUToolData","FrameNumber":3,"Group":1})"},
      {FrcReset{}, R"({"Command":"FRC_Reset"})"},
      {FrcReadDIN{65535}, R"({"Command":"FRC_ReadDIN","PortNumber":65535})"},
      {FrcWriteDOUT{5, OnOff::OFF}, R"({"Command":"FRC_WriteDOUT","PortNumber":5,"PortValue":"OFF"})"},
      {FrcReadCartesianPosition{}, R"({"Command":"FRC_ReadCartesianPosition"})"},
      {FrcReadJointAngles{{9}}, R"({"Command":"FRC_ReadJointAngles","Group":9})"},
      {FrcReadTCPSpeed{}, R"({"Command":"FRC_ReadTCPSpeed"})"},
  };
  // Any mismatch is reported for that case alone, and the loop still checks every other case.
  for (const auto& c : cases) EXPECT_EQ(wire(c.command), c.wire);
  // The printed form has the same keys, with floats in their 32-bit form; a
  // number the wire cannot carry prints as null, and refuses the command on
  // its way to the wire.
  frame.r = std::numeric_limits<float>::infinity();
  // The command is the same as the FrcWriteUToolData case above, except that frame.r is now
  // infinite. The test builds it directly as a SendPacket so that both the printed form and the
  // wire form can be asked of it.
  const SendPacket unsendable = Command(FrcWriteUToolData{-1, frame, {}});
  // The printed form uses a two-space indent and shows floats in their shortest 32-bit form. So x
  // prints as 0.1 here, not as 0.10000000149011612 as on the wire. The infinite r prints as null
  // rather than failing.
  EXPECT_EQ(unsendable.to_text(),
            "{\n  \"Command\": \"FRC_WriteUToolData\",\n  \"ToolNumber\": -1,\n  \"Frame\": {\n    \"x\": 0.1,\n"
            "    \"y\": -2.0,\n    \"z\": 3.0,\n    \"w\": 0.0,\n    \"p\": 0.0,\n    \"r\": null\n  }\n}");
  // Turning the command into its wire object checks each float. The non-finite r stops the whole
  // command, not just that one key.
  auto refused = unsendable.to_json_object();
  ASSERT_FALSE(refused);
  // The error text names the member by its path inside the command, "Frame.r", followed by the
  // value it held.
  EXPECT_EQ(refused.error().text(), "Frame.r is not a finite number: inf");
  // No key of a command carries a feature gate.
  auto v = SendPacket(Command(FrcInitialize{3, ApplicationType::Arc, 1, Flag{true}, PalletizingMode::ZERODN}))
               .to_json_object();
  // The check passes on a fully filled-in FrcInitialize, so none of its keys is held back by
  // check_feature_gates with these arguments.
  EXPECT_TRUE(check_feature_gates(*v, 1, {}).has_value());
}

// Every case runs through read_reply, so each result is either "<name>#<index> error_id=<n>" or
// the exact error text. Object and array forms, envelope errors, and field width errors are all
// covered.
TEST(CommandReplies, Reader) {
  struct Case { const char* line; const char* result; };
  // The reader knows 21 names, so a numeric tag from 0 to 20 is valid and 21 is refused. Negative
  // numbers, floats, booleans and null are refused as the wrong type of tag. Name tags are
  // case-sensitive. For FRC_ReadError, error_id() reports 0 whatever the ErrorID key holds. In the
  // array form, the length in each error is counted after the tag, so ["FRC_ReadDIN",0,1] is 2 of
  // 3 elements.
  const Case cases[] = {
      // Tag anywhere, unknown keys skipped, the tag by index in the replies' own order.
      {R"({"Command":"FRC_Reset","ErrorID":0})", "FRC_Reset#19 error_id=0"},
      {R"({"ErrorID":7,"SequenceID":3,"Command":"FRC_Reset"})", "FRC_Reset#19 error_id=7"},
      {R"({"Command":19,"ErrorID":0})", "FRC_Reset#19 error_id=0"},
      {R"({"Command":12,"ErrorID":0,"PortNumber":1,"PortValue":1})", "FRC_ReadDIN#12 error_id=0"},
      {R"({"Command":4,"ErrorID":2556929,"ErrorData":"x"})", "FRC_ReadError#4 error_id=0"},
      {R"({"Command":21,"ErrorID":0})", "invalid value: integer `21`, expected variant index 0 <= i < 21"},
      {R"({"Command":-1,"ErrorID":0})", "invalid type: integer `-1`, expected variant identifier"},
      {R"({"Command":12.0,"ErrorID":0})", "invalid type: floating point `12.0`, expected variant identifier"},
      {R"({"Command":true,"ErrorID":0})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"Command":null,"ErrorID":0})", "invalid type: null, expected variant identifier"},
      {R"({"Command":"frc_reset","ErrorID":0})",
       "unknown variant `frc_reset`, expected one of `FRC_Initialize`, `FRC_Abort`, `FRC_Pause`, `FRC_Continue`, "
       "`FRC_ReadError`, `FRC_SetUFrameUTool`, `FRC_GetUFrameUTool`, `FRC_GetStatus`, `FRC_ReadUFrameData`, "
       "`FRC_WriteUFrameData`, `FRC_ReadUToolData`, `FRC_WriteUToolData`, `FRC_ReadDIN`, "
       "`FRC_ReadCartesianPosition`, `FRC_WriteDOUT`, `FRC_ReadJointAngles`, `FRC_SetOverRide`, "
       "`FRC_ReadPositionRegister`, `FRC_WritePositionRegister`, `FRC_Reset`, `FRC_ReadTCPSpeed`"},
      // The envelope shape.
      {R"({"ErrorID":0})", "missing field `Command`"},
      {R"({})", "missing field `Command`"},
      {R"([])", "missing field `Command`"},
      {R"({"Command":"FRC_Reset","Command":"x","ErrorID":0})", "duplicate field `Command`"},
      {R"("FRC_Reset")", "invalid type: string \"FRC_Reset\", expected internally tagged enum CommandResponse"},
      {R"(null)", "invalid type: null, expected internally tagged enum CommandResponse"},
      // The records' keys and widths.
      {R"({"Command":"FRC_Reset"})", "missing field `ErrorID`"},
      {R"({"Command":"FRC_Reset","ErrorID":0,"ErrorID":0})", "duplicate field `ErrorID`"},
      {R"({"Command":"FRC_Reset","ErrorID":null})", "invalid type: null, expected u32"},
      {R"({"Command":"FRC_Reset","ErrorID":1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"Command":"FRC_Reset","ErrorID":"0"})", "invalid type: string \"0\", expected u32"},
      {R"({"Command":"FRC_Reset","ErrorID":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"Command":"FRC_Reset","ErrorID":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      // A FANUC error id is far beyond 16 bits, in every reply.
      {R"({"Command":"FRC_SetOverRide","ErrorID":2556929})", "FRC_SetOverRide#16 error_id=2556929"},
      {R"({"Command":"FRC_ReadError","ErrorID":2556929,"Count":1,"ErrorData":"SRVO-001"})",
       "FRC_ReadError#4 error_id=0"},
      {R"({"Command":"FRC_ReadError","ErrorID":0})", "missing field `ErrorData`"},
      {R"({"Command":"FRC_GetStatus","ErrorID":0,"ServoReady":1,"TPMode":0,"RMIMotionStatus":0,"ProgramStatus":0,)"
       R"("SingleStepMode":0,"NumberUTool":-1,"NumberUFrame":0,"Extra":[1]})",
       "FRC_GetStatus#7 error_id=0"},
      {R"({"Command":"FRC_GetStatus","ErrorID":0,"ServoReady":1,"tpmode":0,"RMIMotionStatus":0,"ProgramStatus":0,)"
       R"("SingleStepMode":0,"NumberUTool":1,"NumberUFrame":0})",
       "missing field `TPMode`"},
      {R"({"Command":"FRC_GetStatus","ErrorID":0,"ServoReady":1,"TPMode":0,"RMIMotionStatus":0,"ProgramStatus":0,)"
       R"("SingleStepMode":0,"NumberUTool":200,"NumberUFrame":0})",
       "invalid value: integer `200`, expected i8"},
      {R"({"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":65536,"PortValue":1})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"Command":"FRC_GetUFrameUTool","UFrameNumber":200,"UToolNumber":1,"ErrorID":0})",
       "FRC_GetUFrameUTool#6 error_id=0"},
      {R"({"Command":"FRC_ReadUFrameData","ErrorID":0,"UFrameNumber":200,"Frame":[0,0,0,0,0,0]})",
       "invalid value: integer `200`, expected i8"},
      {R"({"Command":"FRC_ReadUFrameData","ErrorID":0,"UFrameNumber":-1,"Frame":{"x":1}})", "missing field `y`"},
      {R"({"Command":"FRC_ReadPositionRegister","ErrorID":0,"RegisterNumber":-5,)"
       R"("Configuration":[1,1,0,0,0,0,0,0,0],"Position":[0,0,0,0,0,0,0,0,0]})",
       "FRC_ReadPositionRegister#17 error_id=0"},
      {R"({"Command":"FRC_Initialize","ErrorID":0,"GroupMask":65535})", "FRC_Initialize#0 error_id=0"},
      {R"({"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":1,"Speed":"fast"})",
       "invalid type: string \"fast\", expected f32"},
      // The array form.
      {R"(["FRC_Reset",0])", "FRC_Reset#19 error_id=0"},
      {R"([19,3])", "FRC_Reset#19 error_id=3"},
      {R"(["FRC_Reset"])", "invalid length 0, expected struct FrcResetResponse with 1 element"},
      {R"(["FRC_Reset",0,0])", "invalid length 2, expected 1 element in sequence"},
      {R"(["FRC_SetUFrameUTool",0])", "FRC_SetUFrameUTool#5 error_id=0"},
      {R"(["FRC_ReadError",0])", "invalid length 2, expected struct FrcReadErrorResponse with 7 elements"},
      {R"(["FRC_ReadDIN",0,1])", "invalid length 2, expected struct FrcReadDINResponse with 3 elements"},
      {R"(["FRC_ReadDIN",0,1,1,5])", "invalid length 4, expected 3 elements in sequence"},
  };
  // Putting the input line into the failure message shows which of the many cases failed.
  for (const auto& c : cases) EXPECT_EQ(read_reply(c.line), c.result) << c.line;
}

// Reads whole reply lines through ResponsePacket, then checks the decoded fields, which optional
// keys were found, and the printed form of each record.
TEST(CommandReplies, FieldsAndPrintedForm) {
  // The helper reads a reply line straight from text and takes out its command-reply alternative.
  // If the read fails, the EXPECT is reported and the helper returns a default CommandResponse, so
  // later checks run on that default.
  auto read = [](const char* line) {
    auto r = ResponsePacket::deserialize(line);
    EXPECT_TRUE(r.has_value()) << line;
    return r ? std::get<CommandResponse>(r->value) : CommandResponse{};
  };
  // Optional keys: absent, null or beyond the array's end all leave the field empty.
  for (const char* line : {R"({"Command":"FRC_SetUFrameUTool","ErrorID":0})",
                           R"({"Command":"FRC_SetUFrameUTool","ErrorID":0,"Group":null})",
                           R"(["FRC_SetUFrameUTool",0,null])"}) {
    // The same record comes from all three inputs: a missing Group, a null Group, and a null in
    // Group's array slot.
    auto r = read(line);
    // The optional Group stays empty in all three cases. Null is treated exactly like a missing
    // key.
    EXPECT_FALSE(r.get_if<FrcSetUFrameUToolResponse>()->group.has_value()) << line;
    // The printed form leaves out an empty optional key altogether, rather than printing it as
    // null.
    EXPECT_EQ(ResponsePacket(r).to_text(), "{\n  \"Command\": \"FRC_SetUFrameUTool\",\n  \"ErrorID\": 0\n}");
  }
  // The ErrorData string contains escaped quotes. Only ErrorData3 is given among the later error
  // texts, so the count and the other texts must come back empty.
  auto error = read(R"({"Command":"FRC_ReadError","ErrorID":2556929,"ErrorData":"SRVO-001 \"x\"","ErrorData3":"b"})");
  const auto* e = error.get_if<FrcReadErrorResponse>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->error, 2556929u);
  EXPECT_EQ(e->error_data, "SRVO-001 \"x\"");
  // Each of these optionals is empty, so each converts to false.
  EXPECT_FALSE(e->count || e->error_data2 || e->error_data4 || e->error_data5);
  EXPECT_EQ(e->error_data3, "b");
  // Only the keys that are present print, in the record's own order. The quotes inside ErrorData
  // are escaped again on the way out.
  EXPECT_EQ(ResponsePacket(error).to_text(),
            "{\n  \"Command\": \"FRC_ReadError\",\n  \"ErrorID\": 2556929,\n  \"ErrorData\": \"SRVO-001 \\\"x\\\"\",\n"
            "  \"ErrorData3\": \"b\"\n}");
  // ResponsePacket's error_id() is 0 for this reply, even though the record holds ErrorID 2556929
  // in e->error. This matches the "#4 error_id=0" results in the reader cases.
  EXPECT_EQ(ResponsePacket(error).error_id(), 0u);

  // The printed form keeps PortNumber and PortValue as the integers 7 and 1.
  auto din = read(R"({"Command":"FRC_ReadDIN","ErrorID":0,"PortNumber":7,"PortValue":1})");
  EXPECT_EQ(ResponsePacket(din).to_text(),
            "{\n  \"Command\": \"FRC_ReadDIN\",\n  \"ErrorID\": 0,\n  \"PortNumber\": 7,\n  \"PortValue\": 1\n}");
  // The keys come in an order unlike the printed one. UFrameNumber 200 is accepted in this reply,
  // while FRC_ReadUFrameData refuses 200 as outside i8.
  auto tool = read(R"({"Command":"FRC_GetUFrameUTool","ErrorID":4,"UToolNumber":2,"UFrameNumber":200,"Group":1})");
  // The printed key order is the record's own order, UFrameNumber, UToolNumber, ErrorID, Group,
  // not the input's. The value 200 prints as it was read.
  EXPECT_EQ(ResponsePacket(tool).to_text(),
            "{\n  \"Command\": \"FRC_GetUFrameUTool\",\n  \"UFrameNumber\": 200,\n  \"UToolNumber\": 2,\n"
            "  \"ErrorID\": 4,\n  \"Group\": 1\n}");
  // Unlike FRC_ReadError, this reply reports its own ErrorID, here 4.
  EXPECT_EQ(ResponsePacket(tool).error_id(), 4u);

  // A speed beyond the 32-bit range is an infinity, printed as null; an integer speed reads.
  auto fast = read(R"({"Command":"FRC_ReadTCPSpeed","ErrorID":0,"TimeTag":5,"Speed":1e39})");
  // The value 1e39 is above the float range of about 3.4e38, so narrowing it to f32 gives positive
  // infinity rather than an error.
  EXPECT_EQ(fast.get_if<FrcReadTCPSpeedResponse>()->speed, std::numeric_limits<float>::infinity());
  // The infinite speed prints as null, the same way as the infinite frame value in the command
  // test.
  EXPECT_EQ(ResponsePacket(fast).to_text(),
            "{\n  \"Command\": \"FRC_ReadTCPSpeed\",\n  \"ErrorID\": 0,\n  \"TimeTag\": 5,\n  \"Speed\": null\n}");
  // The array form gives ErrorID 0, TimeTag 5 and Speed 3. The integer 3 reads as the float 3.0.
  EXPECT_EQ(read(R"(["FRC_ReadTCPSpeed",0,5,3])").get_if<FrcReadTCPSpeedResponse>()->speed, 3.0f);

  auto joints = read(R"({"Command":"FRC_ReadJointAngles","ErrorID":0,"TimeTag":9,)"
                     R"("JointAngle":{"J1":1,"J2":2,"J3":3,"J4":4,"J5":5,"J6":6,"J7":7,"J8":8,"J9":9.5}})");
  // Integer joint values read as floats too, and J9 keeps its fraction, 9.5.
  EXPECT_EQ(joints.get_if<FrcReadJointAnglesResponse>()->joint_angles.j9, 9.5f);
  auto cartesian = read(R"({"Command":"FRC_ReadCartesianPosition","ErrorID":0,"TimeTag":1,"Group":1,)"
                        R"("Configuration":{"UToolNumber":1,"UFrameNumber":2,"Front":1,"Up":1,"Left":0,"Flip":0,)"
                        R"("Turn4":0,"Turn5":0,"Turn6":0},)"
                        R"("Position":{"X":1,"Y":2,"Z":3,"W":0,"P":0,"R":0,"Ext1":0,"Ext2":0,"Ext3":0}})");
  // The Position object is read by key, so Z is 3.
  EXPECT_EQ(cartesian.get_if<FrcReadCartesianPositionResponse>()->pos.z, 3.0f);
  // Configuration is read by key as well: UFrameNumber is 2, and UToolNumber 1 is a separate
  // field.
  EXPECT_EQ(cartesian.get_if<FrcReadCartesianPositionResponse>()->config.u_frame_number, 2);
}
