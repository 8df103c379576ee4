// The JSON form of the movement limits: round trip, empty slots, both record
// forms, and the reader's refusals.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "stmo/limits.hpp"

namespace {

using namespace korvane::stmo;

JointMovementLimit sample_limit(float base) {
  JointMovementLimit l;
  for (int i = 0; i < 20; ++i) {
    l.velocity.no_payload[i] = base + i;
    l.velocity.max_payload[i] = base + i * 0.5f;
    l.acceleration.no_payload[i] = 0.1f * i;
    l.acceleration.max_payload[i] = 1e-7f * i;
    l.jerk.no_payload[i] = 1e13f + i;
    l.jerk.max_payload[i] = -static_cast<float>(i);
  }
  return l;
}

std::string table_json(const LimitTable& t) {
  std::string s = "[";
  for (std::size_t i = 0; i < t.size(); ++i) s += (i ? "," : "") + std::string("1.0");
  return s + "]";
}

TEST(StmoLimitsJson, RoundTripKeepsSlotsAndValues) {
  std::vector<JointMovementLimit> six;
  for (int i = 0; i < 6; ++i) six.push_back(sample_limit(10.0f * i));
  const auto limits = *JointMovementLimits::from_list(4294967295u, six);
  const std::string json = limits.as_json();
  EXPECT_TRUE(json.starts_with("{\"vmax\":4294967295,\"joints\":[{\"velocity\":{\"no_payload\":[0.0,"
                               "1.0,2.0,"))
      << json;
  EXPECT_TRUE(json.ends_with("]}},null,null,null]}")) << json;
  EXPECT_NE(json.find("\"acceleration\":{\"no_payload\":[0.0,0.1,0.2,"), std::string::npos);
  EXPECT_NE(json.find("\"max_payload\":[0.0,1e-7,2e-7,"), std::string::npos);
  EXPECT_NE(json.find("\"jerk\":{\"no_payload\":[1e+13,"), std::string::npos);
  EXPECT_EQ(json.find(' '), std::string::npos);

  auto back = JointMovementLimits::from_json(json);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->vmax, limits.vmax);
  for (std::size_t i = 0; i < 9; ++i) {
    ASSERT_EQ(back->joints[i].has_value(), i < 6);
    if (i < 6) {
      EXPECT_EQ(back->joints[i]->velocity.no_payload, limits.joints[i]->velocity.no_payload);
      EXPECT_EQ(back->joints[i]->acceleration.max_payload,
                limits.joints[i]->acceleration.max_payload);
      EXPECT_EQ(back->joints[i]->jerk.no_payload, limits.joints[i]->jerk.no_payload);
    }
  }
}

TEST(StmoLimitsJson, ArrayFormsKeyOrderAndEmptySlots) {
  const std::string t = table_json({});
  const std::string c_obj = "{\"extra\":1,\"max_payload\":" + t + ",\"no_payload\":" + t + "}";
  const std::string c_arr = "[" + t + "," + t + "]";
  const std::string joint_arr = "[" + c_obj + "," + c_arr + "," + c_arr + "]";
  const std::string joint_obj = "{\"jerk\":" + c_arr + ",\"velocity\":" + c_arr +
                                ",\"acceleration\":" + c_obj + "}";
  auto r = JointMovementLimits::from_json(" [7, [null," + joint_arr + "," + joint_obj +
                                          ",null,null,null,null,null,null]]\n");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->vmax, 7u);
  EXPECT_FALSE(r->joints[0].has_value());
  ASSERT_TRUE(r->joints[1].has_value());
  EXPECT_EQ(r->joints[1]->jerk.max_payload[19], 1.0f);
  ASSERT_TRUE(r->joints[2].has_value());
  EXPECT_EQ(r->joints[2]->acceleration.no_payload[0], 1.0f);

  auto empty = JointMovementLimits::from_json(
      "{\"joints\":[null,null,null,null,null,null,null,null,null],\"vmax\":0}");
  ASSERT_TRUE(empty.has_value()) << empty.error();
  for (const auto& slot : empty->joints) EXPECT_FALSE(slot.has_value());
}

TEST(StmoLimitsJson, Refusals) {
  const std::string nine_nulls = "[null,null,null,null,null,null,null,null,null]";
  struct Case {
    std::string json;
    std::string message_start;
  };
  const Case cases[] = {
      {"{}", "missing field `vmax`"},
      {"{\"vmax\":1}", "missing field `joints`"},
      {"{\"vmax\":1,\"vmax\":2,\"joints\":" + nine_nulls + "}", "duplicate field `vmax`"},
      {"[1]", "invalid length 1, expected struct JointMovementLimits with 2 elements"},
      {"\"x\"", "invalid type: string \"x\", expected struct JointMovementLimits"},
      {"{\"vmax\":4294967296,\"joints\":" + nine_nulls + "}", "invalid value: integer `4294967296`"},
      {"{\"vmax\":-1,\"joints\":" + nine_nulls + "}", "invalid value: integer `-1`"},
      {"{\"vmax\":1,\"joints\":[null]}", "invalid length 1"},
      {"{\"vmax\":1,\"joints\":[1,null,null,null,null,null,null,null,null]}",
       "invalid type: integer `1`, expected struct JointMovementLimit"},
      {"{\"vmax\":1,\"joints\":[[1],null,null,null,null,null,null,null,null]}",
       "invalid type: integer `1`, expected struct AxisMotionConstraint"},
      {"{\"vmax\":1,\"joints\":[[[]],null,null,null,null,null,null,null,null]}",
       "invalid length 0, expected struct AxisMotionConstraint with 2 elements"},
      {"{\"vmax\":1,\"joints\":[[],null,null,null,null,null,null,null,null]}",
       "invalid length 0, expected struct JointMovementLimit with 3 elements"},
      {"{\"vmax\":1,\"joints\":" + nine_nulls + "} x", "trailing characters"},
      {"{\"vmax\":1,", "EOF while parsing"},
  };
  for (const auto& c : cases) {
    auto r = JointMovementLimits::from_json(c.json);
    ASSERT_FALSE(r.has_value()) << c.json;
    EXPECT_TRUE(r.error().starts_with(c.message_start)) << c.json << " -> " << r.error();
  }
  // The position is given where it is known.
  EXPECT_EQ(JointMovementLimits::from_json("{}").error(), "missing field `vmax` at line 1 column 2");
}

// Fixed-length arrays are read element by element, as the text is met: a bad
// element is found before a wrong length, a short array is refused at its
// closing bracket and a long one at the first element too many.
TEST(StmoLimitsJson, FixedArraysReportInReadingOrderWithPositions) {
  struct Case {
    std::string json, error;
  };
  const Case cases[] = {
      {R"({"vmax":1,"joints":[null]})",
       "invalid length 1, expected an array of length 9 at line 1 column 25"},
      {R"({"vmax":1,"joints":[null,null,null,null,null,null,null,null,null,null]})",
       "trailing characters at line 1 column 66"},
      {R"({"vmax":1,"joints":[7]})",
       "invalid type: integer `7`, expected struct JointMovementLimit at line 1 column 21"},
      {R"({"vmax":1,"joints":{}})",
       "invalid type: map, expected an array of length 9 at line 1 column 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(JointMovementLimits::from_json(c.json).error(), c.error);
}

TEST(StmoLimitsJson, InfinityIsWrittenNullAndRefusedOnReading) {
  std::vector<JointMovementLimit> six(6);
  six[2].jerk.max_payload[4] = std::numeric_limits<float>::infinity();
  six[3].velocity.no_payload[0] = std::numeric_limits<float>::quiet_NaN();
  const auto json = JointMovementLimits::from_list(1, six)->as_json();
  EXPECT_NE(json.find("[0.0,0.0,0.0,0.0,null,0.0"), std::string::npos) << json;
  EXPECT_NE(json.find("\"no_payload\":[null,"), std::string::npos) << json;
  auto r = JointMovementLimits::from_json(json);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with("invalid type: null, expected")) << r.error();

  // A wrong table length names the expected length.
  std::string bad = JointMovementLimits::from_list(1, std::vector<JointMovementLimit>(6))->as_json();
  const auto pos = bad.find("[0.0,");
  bad.replace(pos, 5, "[");
  auto r2 = JointMovementLimits::from_json(bad);
  ASSERT_FALSE(r2.has_value());
  EXPECT_TRUE(r2.error().starts_with("invalid length 19, expected an array of length 20"))
      << r2.error();
}

}  // namespace
