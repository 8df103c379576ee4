// Movement limits: table interpolation, construction rules and text forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "stmo/limits.hpp"

namespace {

using namespace korvane::stmo;

// no_payload 0..19, max_payload 20..39.
AxisMotionConstraint ramp() {
  AxisMotionConstraint c;
  for (int i = 0; i < 20; ++i) {
    c.no_payload[i] = static_cast<float>(i);
    c.max_payload[i] = static_cast<float>(i + 20);
  }
  return c;
}

TEST(StmoLimits, CalculateTable) {
  const auto c = ramp();
  struct Case {
    double tcp_speed, payload, vmax, max_payload, want;
  };
  const Case cases[] = {
      {0, 0, 100, 10, 0.0},      // below 5 %: first entry
      {-50, 0, 100, 10, 0.0},    // negative speed too
      {5, 0, 100, 10, 0.0},      // exactly 5 %
      {7.5, 0, 100, 10, 0.5},    // between entries
      {52.5, 0, 100, 10, 9.5},
      {100, 0, 100, 10, 19.0},   // 100 %: last entry
      {200, 0, 100, 10, 39.0},   // extrapolated along the last segment
      {50, 5, 100, 10, 19.0},    // halfway between 9 and 29
      {50, 50, 100, 10, 29.0},   // payload above the maximum counts as full
      {50, -5, 100, 10, 9.0},    // negative payload counts as none
      {50, 5, 100, 0, 9.0},      // no max payload: no payload
      {50, 5, 0, 10, 10.0},      // vmax 0: the first entries, halfway by payload
  };
  for (const auto& k : cases) {
    EXPECT_NEAR(c.calculate(k.tcp_speed, k.payload, k.vmax, k.max_payload), k.want, 1e-12)
        << k.tcp_speed << " " << k.payload << " " << k.vmax << " " << k.max_payload;
  }
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(c.calculate(nan, 0, 100, 10)));
  EXPECT_TRUE(std::isnan(c.calculate(50, nan, 100, 10)));
  EXPECT_EQ(c.calculate(50, 5, nan, 10), 10.0);  // NaN vmax counts as 0
  EXPECT_EQ(c.calculate(50, 5, 100, nan), 9.0);  // NaN max payload counts as 0

  JointMovementLimit l{c, c, ramp()};
  l.jerk.no_payload[0] = 7;
  const auto three = l.calculate(0, 0, 100, 10);
  EXPECT_EQ(three, (std::array<double, 3>{0.0, 0.0, 7.0}));
}

TEST(StmoLimits, JointCountRule) {
  const std::vector<JointMovementLimit> five(5), six(6), nine(9), ten(10);
  EXPECT_EQ(JointMovementLimits::from_list(1, five).error(), "joints must have at least 6 elements");
  EXPECT_EQ(JointMovementLimits::from_list(1, ten).error(), "joints must have at most 9 elements");
  auto l = JointMovementLimits::from_list(1000, six);
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->vmax, 1000u);
  EXPECT_TRUE(l->joints[5].has_value());
  EXPECT_FALSE(l->joints[6].has_value());
  EXPECT_TRUE(JointMovementLimits::from_list(1, nine)->joints[8].has_value());
}

TEST(StmoLimits, Texts) {
  AxisMotionConstraint c;
  c.no_payload[0] = 1;
  c.no_payload[1] = 0.00001f;
  c.no_payload[2] = 0.5f;
  c.max_payload[19] = std::numeric_limits<float>::infinity();
  const std::string zeros17 =
      "0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0";
  const std::string no = "[1.0, 1e-5, 0.5, " + zeros17 + "]";
  const std::string max = "[" + zeros17 + ", 0.0, 0.0, inf]";
  EXPECT_EQ(to_text(c), "AxisMotionConstraint(no_payload: " + no + ", max_payload: " + max + ")");
  const std::string ct = to_text(c);
  const JointMovementLimit l{c, c, c};
  EXPECT_EQ(to_text(l),
            "JointMovementLimit(velocity: " + ct + ", acceleration: " + ct + ", jerk: " + ct + ")");
  const std::string rec =
      "AxisMotionConstraint { no_payload: " + no + ", max_payload: " + max + " }";
  const std::string jrec =
      "JointMovementLimit { velocity: " + rec + ", acceleration: " + rec + ", jerk: " + rec + " }";
  const std::vector<JointMovementLimit> six(6, l);
  std::string want = "JointMovementLimits(vmax: 4000000000, joints: [" + jrec;
  for (int i = 1; i < 6; ++i) want += ", " + jrec;
  want += "])";
  EXPECT_EQ(to_text(*JointMovementLimits::from_list(4000000000u, six)), want);
  EXPECT_EQ(to_text(JointMovementLimits{}), "JointMovementLimits(vmax: 0, joints: [])");
}

}  // namespace
