// The sink back ends: compact (wire), indented (str()) and value builder, fed
// by the same emission.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/reader.hpp"
#include "json/sink.hpp"

using namespace korvane::json;

namespace {

// A command with a nested record, a flattened block and 32-bit floats, the
// way a packet's field table drives a sink.
void emit_packet(Sink& s) {
  s.begin_object();
  s.entry("Instruction", "FRC_LinearMotion");
  // The nullptr overload of entry writes a JSON null in every back end.
  s.entry("SequenceID", nullptr);
  s.begin_object("Configuration");
  s.entry("UToolNumber", std::uint8_t{1});
  s.entry("Front", std::int8_t{-1});
  s.end_object();
  s.begin_object("Position");
  // 0.1f has no exact binary value: by default the compact writer prints the float widened to
  // double (0.10000000149011612), while the indented writer prints the shortest float form (0.1).
  // Whole values such as 1.0f keep a trailing .0 in both.
  s.entry("X", 0.1f);
  s.entry("Y", 1.0f);
  // NaN has no JSON form, so each back end writes it as null.
  s.entry("Z", std::numeric_limits<float>::quiet_NaN());
  s.end_object();
  s.entry("SpeedType", "mmSec");
  s.entry("Speed", std::uint32_t{500});
  s.entry("Flag", true);
  s.end_object();
}

TEST(Writers, SameKeysSameOrderDifferentLayout) {
  CompactWriter compact;
  emit_packet(compact);
  EXPECT_EQ(compact.text(),
            R"({"Instruction":"FRC_LinearMotion","SequenceID":null,"Configuration":{"UToolNumber":1,"Front":-1},)"
            R"("Position":{"X":0.10000000149011612,"Y":1.0,"Z":null},"SpeedType":"mmSec","Speed":500,"Flag":true})");

  IndentedWriter indented;
  emit_packet(indented);
  EXPECT_EQ(indented.text(),
            "{\n"
            "  \"Instruction\": \"FRC_LinearMotion\",\n"
            "  \"SequenceID\": null,\n"
            "  \"Configuration\": {\n"
            "    \"UToolNumber\": 1,\n"
            "    \"Front\": -1\n"
            "  },\n"
            "  \"Position\": {\n"
            "    \"X\": 0.1,\n"
            "    \"Y\": 1.0,\n"
            "    \"Z\": null\n"
            "  },\n"
            "  \"SpeedType\": \"mmSec\",\n"
            "  \"Speed\": 500,\n"
            "  \"Flag\": true\n"
            "}");

  // The builder holds the wire values: printed compactly it is the wire line.
  ValueBuilder builder;
  // The builder is fed the same emission as the two writers, so its tree must hold the same keys
  // in the same order.
  emit_packet(builder);
  const Value v = builder.take();
  // Printing the built tree compactly must match the compact writer byte for byte, so the builder
  // stores floats widened rather than rounded.
  EXPECT_EQ(to_compact(v), compact.text());
  EXPECT_EQ(v.members()[0].key, "Instruction");
  // The stored X is the float widened to double, not the double literal 0.1.
  EXPECT_EQ(v.find("Position")->find("X")->as_f64(), static_cast<double>(0.1f));
}

TEST(Writers, SmallObjects) {
  IndentedWriter w;
  w.begin_object();
  w.entry("Communication", "FRC_Connect");
  w.end_object();
  EXPECT_EQ(w.text(), "{\n  \"Communication\": \"FRC_Connect\"\n}");
  // 36 bytes: brace, newline, two-space indent, the 13-character key in quotes (15), colon and
  // space (2), the 11-character value in quotes (13), newline and closing brace.
  EXPECT_EQ(w.text().size(), 36u);

  CompactWriter c;
  c.begin_object();
  c.entry("Communication", "FRC_Connect");
  c.end_object();
  EXPECT_EQ(c.text(), R"({"Communication":"FRC_Connect"})");
  // 31 bytes: the same quoted key and value (15 + 13), plus two braces and the colon, with no
  // whitespace.
  EXPECT_EQ(c.text().size(), 31u);

  IndentedWriter e;
  e.begin_object();
  // Empty containers stay on one line as {} and []; a non-empty array puts each item on its own
  // line, one level deeper.
  e.begin_object("a");
  e.end_object();
  e.begin_array("b");
  e.end_array();
  e.begin_array("c");
  e.value(1);
  e.value(-2);
  e.end_array();
  e.end_object();
  EXPECT_EQ(e.text(), "{\n  \"a\": {},\n  \"b\": [],\n  \"c\": [\n    1,\n    -2\n  ]\n}");
}

TEST(Writers, F32ShortestCompactForm) {
  // Shortest mode prints each float in its shortest float form instead of widening it; negative
  // zero keeps its sign, 1e13f switches to exponent form and infinity becomes null.
  CompactWriter w(CompactWriter::F32::Shortest);
  w.begin_array();
  for (float f : {0.1f, 1e13f, 1000.0f, -0.0f}) w.value(f);
  w.value(std::numeric_limits<float>::infinity());
  w.end_array();
  EXPECT_EQ(w.text(), "[0.1,1e+13,1000.0,-0.0,null]");
}

TEST(Writers, Escaping) {
  struct Case {
    std::string in;
    const char* out;
  };
  for (const auto& [in, out] : {Case{"a\"b\\c", R"("a\"b\\c")"}, Case{"\b\t\n\f\r", R"("\b\t\n\f\r")"},
                                Case{std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
                                Case{"/\x7f caf\xc3\xa9", "\"/\x7f caf\xc3\xa9\""}, Case{"", R"("")"}}) {
    std::string s;
    append_escaped(s, in);
    EXPECT_EQ(s, out);
    EXPECT_EQ(read(s)->as_string(), in);  // and it reads back
  }
  CompactWriter w;
  w.begin_object();
  // Keys go through the same escaping as string values.
  w.entry("k\t", "\"");
  w.end_object();
  EXPECT_EQ(w.text(), R"({"k\t":"\""})");
}

TEST(Writers, IntegerWidthsAndExtremes) {
  CompactWriter w;
  w.begin_array();
  // Both 64-bit extremes print every digit, so integers do not pass through double; the two
  // doubles below come out in exponent form.
  w.value(std::uint64_t{18446744073709551615u});
  w.value(std::int64_t{INT64_MIN});
  w.value(std::int16_t{-32768});
  w.value(std::uint8_t{255});
  w.value(1e16);
  w.value(-1e-7);
  w.end_array();
  EXPECT_EQ(w.text(), "[18446744073709551615,-9223372036854775808,-32768,255,1e+16,-1e-7]");
}

}  // namespace
