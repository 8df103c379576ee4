/*
 * Checks feature gating of outgoing requests. Given a packet name, its keys, the controller's
 * major version and its software options, check_feature_gates either passes or returns the text of
 * the first failing rule. Rules come from feature_lock_entry tables keyed "ALL" and "PACKET". Each
 * rule is a FeatureGates object whose validate checks one version, option, required field or
 * excluded field. The last test runs the same pass over a parsed JSON request object instead of a
 * key list.
 */
#include <gtest/gtest.h>

#include <vector>

#include "json/reader.hpp"
#include "rmi/gates.hpp"
#include "rmi/packets.hpp"

using namespace korvane::rmi;
using O = SoftwareOptions;

namespace {

// Reduces the result to "ok" or the error text, so each case compares against a single string.
std::string gate_pass(std::string_view packet, std::vector<std::string_view> keys, std::uint8_t version,
                      std::vector<O> options) {
  auto r = check_feature_gates(packet, keys, version, options);
  return r ? "ok" : r.error().text();
}

}  // namespace

TEST(FeatureGates, Pass) {
  const std::vector<std::string_view> lcb = {"Instruction", "LCBType", "LCBValue", "PortType", "portNumber",
                                             "portValue"};
  struct Case {
    std::string_view packet;
    std::vector<std::string_view> keys;
    std::uint8_t version;
    std::vector<O> options;
    std::string expected;
  };
  // ALIM needs both version 5 and option R921, and the version is checked first. At version 4 the
  // version fails even with R921; at 5 with only R640 the option fails. LCBType requires its
  // companions in order: with LCBType alone the message names LCBValue, and once LCBValue is
  // present it names PortType. The full LCB set passes at version 1, so these fields need no
  // version.
  const Case cases[] = {
      {"FRC_LinearMotion", {"Instruction", "ALIM"}, 4, {O::R921}, "ALIM: Requires major version 5 or higher"},
      {"FRC_LinearMotion", {"Instruction", "ALIM"}, 5, {O::R640}, "ALIM: Missing software option 'R921'"},
      {"FRC_LinearMotion", {"Instruction", "ALIM"}, 5, {O::R921}, "ok"},
      {"FRC_LinearMotion", {"Instruction", "ALIMREG"}, 6, {}, "ALIMREG: Missing software option 'R921'"},
      {"FRC_LinearMotion", {"Instruction", "ToolOffsetPRNumber"}, 3,
       {}, "ToolOffsetPRNumber: Requires major version 4 or higher"},
      {"FRC_LinearMotion", {"Instruction", "LCBType"}, 9,
       {}, "LCBType: Field 'LCBValue' is missing, required by 'unknown'"},
      {"FRC_LinearMotion", {"Instruction", "portValue", "LCBType", "LCBValue"}, 9,
       {}, "LCBType: Field 'PortType' is missing, required by 'unknown'"},
      {"FRC_LinearMotion", lcb, 1, {}, "ok"},
      {"FRC_LinearMotion", {"Instruction", "SequenceID"}, 0, {}, "ok"},
      // The option is checked before the companion field.
      {"FRC_LinearMotion", {"MROT"}, 9, {}, "MROT: Missing software option 'R640'"},
      {"FRC_LinearMotion", {"MROT"}, 9, {O::R640}, "MROT: Field 'WristJoint' is missing, required by 'unknown'"},
      {"FRC_LinearMotion", {"MROT", "WristJoint"}, 9, {O::R640}, "ok"},
      // The packet name counts as a key.
      {"FRC_Call", {"Instruction", "ProgramName"}, 3, {}, "FRC_Call: Requires major version 4 or higher"},
      {"FRC_Call", {"Instruction", "ProgramName"}, 4, {}, "ok"},
      // Byte-for-byte names: a lower-case key is not gated.
      {"FRC_LinearMotion", {"alim"}, 0, {}, "ok"},
      // "ALL" rules run before "PACKET" rules, in table order.
      {"FRC_Call", {"ALIM"}, 3, {}, "ALIM: Requires major version 5 or higher"},
  };
  for (const auto& c : cases) EXPECT_EQ(gate_pass(c.packet, c.keys, c.version, c.options), c.expected);
}

// requires_field passes only when its key is present, and excludes_field only when it is absent.
// The group name "g" starts the failure message.
TEST(FeatureGates, ValidateEachKind) {
  const std::vector<std::string_view> none;
  const std::vector<std::string_view> keys = {"A"};
  EXPECT_FALSE(FeatureGates::requires_field("A").validate("g", 0, {}, none));
  EXPECT_TRUE(FeatureGates::requires_field("A").validate("g", 0, {}, keys));
  EXPECT_TRUE(FeatureGates::excludes_field("A").validate("g", 0, {}, none));
  auto r = FeatureGates::excludes_field("A").validate("g", 0, {}, keys);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "g: Field 'A' is unsupported when used with 'unknown'");
}

// "PACKET" holds one rule and "ALL" nine, with MROT last. A packet name such as FRC_LinearMotion
// has no table of its own and gets an empty list.
TEST(FeatureGates, Registry) {
  EXPECT_EQ(feature_lock_entry("PACKET").size(), 1u);
  EXPECT_EQ(feature_lock_entry("ALL").size(), 9u);
  EXPECT_EQ(feature_lock_entry("ALL")[8].field, "MROT");
  EXPECT_TRUE(feature_lock_entry("FRC_LinearMotion").empty());
}

// The pass over a request's JSON object: every top-level key counts, whatever
// its value, and the packet name is the value of the first entry.
TEST(FeatureGates, OverARequestObject) {
  struct Case { const char* request; std::uint8_t version; const char* expected; };
  const Case cases[] = {
      {R"({"Instruction":"FRC_LinearMotion","SequenceID":null,"ALIM":null})", 4,
       "ALIM: Requires major version 5 or higher"},
      {R"({"Instruction":"FRC_Call","SequenceID":7,"ProgramName":"A"})", 3,
       "FRC_Call: Requires major version 4 or higher"},
      {R"({"Instruction":"FRC_Call","SequenceID":7,"ProgramName":"A"})", 4, "ok"},
      {R"({"Command":"FRC_GetStatus"})", 0, "ok"},
  };
  for (const auto& c : cases) {
    // The request must parse first. check_feature_gates then takes the object itself and gates its
    // top-level keys as in the key lists above. Null values still count, as ALIM's case shows.
    auto request = korvane::json::read(c.request);
    ASSERT_TRUE(request) << c.request;
    auto r = check_feature_gates(*request, c.version, {});
    EXPECT_EQ(r ? "ok" : r.error().text(), c.expected) << c.request;
  }
}
