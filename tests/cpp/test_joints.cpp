// Joint-format conversions and templates.
#include <gtest/gtest.h>

#include "core/joints.hpp"

namespace korvane {
namespace {

using F = JointFormat;

// Each case converts `in` from `source` to `target` under the axis template and compares the
// result element by element with exact equality.
TEST(JointConvert, DoubleListsMatchTheOracles) {
  struct Case {
    F target;
    F source;
    JointAxes axes;
    std::vector<double> in;
    std::vector<double> out;
  };
  // In the first case 0.5 rad is 28.6479 degrees, and J3 becomes absolute as 0.5 + 0.5 = 1.0 rad,
  // hence 57.2958. In the second the relative J3 is 30 - 20 = 10, and the track value 1500 passes
  // unchanged.
  const Case cases[] = {
      {F::AbsDeg, F::FanucRad, kSix, {0, 0.5, 0.5, 0, 0, 0}, {0.0, 28.64788975654116, 57.29577951308232, 0, 0, 0}},
      {F::FanucDeg, F::AbsDeg, kSixLinearTrack, {10, 20, 30, 0, 0, 0, 1500}, {10, 20, 10, 0, 0, 0, 1500}},
      // J3 relative first, in degrees; then to radians; the track keeps its length.
      {F::FanucRad, F::AbsDeg, kSixLinearTrack, {10, 20, 30, 0, 0, 0, 1500},
       {0.17453292519943295, 0.3490658503988659, 0.17453292519943295, 0, 0, 0, 1500}},
      // Values beyond the template are not converted.
      {F::AbsDeg, F::AbsRad, kSix, {0, 0.5, 0, 0, 0, 0, 1, 2}, {0, 28.64788975654116, 0, 0, 0, 0, 1, 2}},
      // A short template: J3 is made absolute but stays in degrees.
      {F::AbsRad, F::FanucDeg, std::array{JointType::Rotary, JointType::Rotary}, {0, 1, 2}, {0, 1.0 / 180.0 * kPi, 3}},
      // Fewer than three values: no J3 step.
      {F::FanucDeg, F::AbsDeg, kSix, {1, 2}, {1, 2}},
      {F::FanucRad, F::FanucRad, kSix, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
  };
  for (const Case& c : cases) {
    const auto got = convert_from(c.target, c.source, c.axes, c.in);
    // In every case here the output keeps the input's length, including inputs longer or shorter
    // than the template.
    ASSERT_EQ(got.size(), c.out.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], c.out[i]) << "index " << i;
  }
}

TEST(JointConvert, NineFloatsUse32BitArithmetic) {
  struct Case {
    F target;
    F source;
    JointAxes axes;
    std::array<float, 9> in;
    std::array<float, 9> out;
  };
  // Absolute values 45 and 30 give a relative J3 of 30 - 45 = -15. With kFour, index 4 lies past
  // the template and keeps 180.
  const Case cases[] = {
      {F::FanucDeg, F::AbsDeg, kSix, {0, 45, 30}, {0, 45, -15}},
      {F::AbsDeg, F::AbsRad, kSix, {1, 0, 0, 0, 0, 0, 1}, {57.29578f, 0, 0, 0, 0, 0, 1}},
      {F::AbsRad, F::AbsDeg, kFour, {180, 0, 0, 0, 180}, {180.0f * 0.017453292f, 0, 0, 0, 180}},
      // The J3 step applies whatever the template's length.
      {F::AbsDeg, F::FanucDeg, JointAxes{}, {0, 1.5f, 2.25f}, {0, 1.5f, 3.75f}},
      {F::FanucDeg, F::FanucDeg, kSix, {1, 2, 3}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(convert_from(c.target, c.source, c.axes, c.in), c.out);
  }
}

TEST(JointTemplates, TextsAndFixedTemplates) {
  // Each axis prints as R for rotary or L for linear, in template order.
  EXPECT_EQ(joint_template_text(kFourLinearTrack), "JointTemplate[R, R, R, R, L]");
  EXPECT_EQ(joint_template_text(JointAxes{}), "JointTemplate[]");
  EXPECT_EQ(kFixedTemplates[1].name, "SIX_LINEAR_TRACK");
  EXPECT_EQ(joint_template_text(kFixedTemplates[1].axes), "JointTemplate[R, R, R, R, R, R, L]");
  EXPECT_EQ(joint_format_name(F::FanucDeg), "FanucDeg");
  EXPECT_EQ(joint_type_name(JointType::Rotary), "Rotary");
}

// to_array<N> copies the first N values, or returns the vector's length as the error when it holds
// fewer than N.
TEST(JointToArray, FirstNValuesOrTheLength) {
  const std::vector<double> five{1, 2, 3, 4, 5};
  EXPECT_EQ(to_array<6>(five), std::unexpected(std::size_t{5}));
  EXPECT_EQ(to_array<4>(five), (std::array<double, 4>{1, 2, 3, 4}));
  EXPECT_EQ(to_array<5>(five), (std::array<double, 5>{1, 2, 3, 4, 5}));
}

}  // namespace
}  // namespace korvane
