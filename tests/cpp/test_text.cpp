// Float texts: the two JSON layouts and the single-value and list forms.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "core/text.hpp"

using namespace korvane;

namespace {

constexpr float f_nan = std::numeric_limits<float>::quiet_NaN();
constexpr float f_inf = std::numeric_limits<float>::infinity();
constexpr double d_nan = std::numeric_limits<double>::quiet_NaN();
constexpr double d_inf = std::numeric_limits<double>::infinity();

// Each float is checked two ways: json_f32 prints the float's own short digits, while json_f64 of
// the widened double prints that double's digits. For example, 0.1f gives "0.1" and
// "0.10000000149011612".
struct F32Case {
  float v;
  const char* indented;  // 32-bit digits
  const char* wire;      // widened to 64 bits
};

class JsonF32 : public testing::TestWithParam<F32Case> {};

// Both forms are checked from one value, so each case also pins down what widening a float to a
// double does to its digits.
TEST_P(JsonF32, BothForms) {
  const auto& c = GetParam();
  EXPECT_EQ(text::json_f32(c.v), c.indented);
  EXPECT_EQ(text::json_f64(static_cast<double>(c.v)), c.wire);
}

// The cases mark the thresholds of the 32-bit layout. 1e-6f stays fixed as "0.000001" but 1e-7f
// becomes "1e-7"; 1e12f stays fixed but 1e13f becomes "1e+13". Whole numbers keep ".0", positive
// exponents carry "+", and NaN and both infinities give "null". Widening can cross a threshold:
// 1e-6f widens to 9.999999974752427e-7, so its wire form is in exponent form.
INSTANTIATE_TEST_SUITE_P(
    Examples, JsonF32,
    testing::Values(F32Case{0.1f, "0.1", "0.10000000149011612"}, F32Case{1.0f, "1.0", "1.0"},
                    F32Case{100.1f, "100.1", "100.0999984741211"}, F32Case{1e-6f, "0.000001", "9.999999974752427e-7"},
                    F32Case{1e-7f, "1e-7", "1.0000000116860974e-7"}, F32Case{1e12f, "1000000000000.0", "999999995904.0"},
                    F32Case{1e13f, "1e+13", "9999999827968.0"}, F32Case{16777216.0f, "16777216.0", "16777216.0"},
                    F32Case{0.0f, "0.0", "0.0"}, F32Case{-0.0f, "-0.0", "-0.0"}, F32Case{-1.5f, "-1.5", "-1.5"},
                    F32Case{-90.0f, "-90.0", "-90.0"}, F32Case{12.5f, "12.5", "12.5"}, F32Case{0.001f, "0.001", "0.0010000000474974513"},
                    F32Case{1.5e20f, "1.5e+20", "1.500000030061316e+20"},
                    F32Case{3.4028235e+38f, "3.4028235e+38", "3.4028234663852886e+38"},
                    F32Case{1e-45f, "1e-45", "1.401298464324817e-45"}, F32Case{f_nan, "null", "null"},
                    F32Case{f_inf, "null", "null"}, F32Case{-f_inf, "null", "null"}));

struct F64Case {
  double v;
  const char* text;
};

class JsonF64 : public testing::TestWithParam<F64Case> {};

TEST_P(JsonF64, WireLayout) { EXPECT_EQ(text::json_f64(GetParam().v), GetParam().text); }

// The double layout has its own thresholds. Values up to 1e15 print fixed and 1e16 switches to
// exponent form; 1e-5 prints fixed and 1e-6 switches. The smallest subnormal and the largest
// finite double round-trip in exponent form.
INSTANTIATE_TEST_SUITE_P(Thresholds, JsonF64,
                         testing::Values(F64Case{1e15, "1000000000000000.0"}, F64Case{1e16, "1e+16"},
                                         F64Case{1.5e16, "1.5e+16"}, F64Case{1e-5, "0.00001"}, F64Case{1e-6, "1e-6"},
                                         F64Case{1.25e-6, "1.25e-6"}, F64Case{123456.789, "123456.789"},
                                         F64Case{5e-324, "5e-324"}, F64Case{1.7976931348623157e308, "1.7976931348623157e+308"},
                                         F64Case{d_nan, "null"}, F64Case{-d_inf, "null"}));

// One double checked in two human forms: plain, the single-value form, and item, the form used
// inside lists.
struct HumanCase {
  double v;
  const char* plain;
  const char* item;
};

class Human64 : public testing::TestWithParam<HumanCase> {};

TEST_P(Human64, PlainAndListItem) {
  EXPECT_EQ(text::plain(GetParam().v), GetParam().plain);
  EXPECT_EQ(text::list_item(GetParam().v), GetParam().item);
}

// plain never uses an exponent and drops ".0": 1e16 gives "10000000000000000" and -1.5e-7 gives
// "-0.00000015". list_item keeps ".0" on whole numbers and uses an exponent without "+" below 1e-4
// (1e-5 gives "1e-5") and from 1e16 up, while 9999999999999998 stays fixed. NaN and the infinities
// print as "NaN", "inf" and "-inf" in both forms.
INSTANTIATE_TEST_SUITE_P(Examples, Human64,
                         testing::Values(HumanCase{1.0, "1", "1.0"}, HumanCase{0.0, "0", "0.0"},
                                         HumanCase{-0.0, "-0", "-0.0"}, HumanCase{0.5, "0.5", "0.5"},
                                         HumanCase{1e-4, "0.0001", "0.0001"}, HumanCase{1e-5, "0.00001", "1e-5"},
                                         HumanCase{-1.5e-7, "-0.00000015", "-1.5e-7"},
                                         HumanCase{9999999999999998.0, "9999999999999998", "9999999999999998.0"},
                                         HumanCase{1e16, "10000000000000000", "1e16"},
                                         HumanCase{2.5e16, "25000000000000000", "2.5e16"},
                                         HumanCase{0.10000000149011612, "0.10000000149011612", "0.10000000149011612"},
                                         HumanCase{d_nan, "NaN", "NaN"}, HumanCase{d_inf, "inf", "inf"},
                                         HumanCase{-d_inf, "-inf", "-inf"}));

struct Human32Case {
  float v;
  const char* plain;
  const char* item;
};

class Human32 : public testing::TestWithParam<Human32Case> {};

// The float overloads use 32-bit digits, not the widened double's, so 0.1f prints as "0.1".
TEST_P(Human32, PlainAndListItemUse32BitDigits) {
  EXPECT_EQ(text::plain(GetParam().v), GetParam().plain);
  EXPECT_EQ(text::list_item(GetParam().v), GetParam().item);
}

// The largest finite float shows both forms at their extremes. plain writes every digit, padded
// with zeros, while list_item writes "3.4028235e38".
INSTANTIATE_TEST_SUITE_P(Examples, Human32,
                         testing::Values(Human32Case{1.0f, "1", "1.0"}, Human32Case{0.1f, "0.1", "0.1"},
                                         Human32Case{1.5e-7f, "0.00000015", "1.5e-7"},
                                         Human32Case{1e-7f, "0.0000001", "1e-7"}, Human32Case{-0.0f, "-0", "-0.0"},
                                         Human32Case{1e-5f, "0.00001", "1e-5"}, Human32Case{1e-4f, "0.0001", "0.0001"},
                                         Human32Case{2.5e16f, "25000000000000000", "2.5e16"},
                                         Human32Case{16777216.0f, "16777216", "16777216.0"},
                                         Human32Case{3.4028235e+38f, "340282350000000000000000000000000000000", "3.4028235e38"},
                                         Human32Case{f_nan, "NaN", "NaN"}, Human32Case{-f_inf, "-inf", "-inf"}));

// list brackets its items and separates them with ", ", writing each item in the list_item form
// (1e-5f gives "1e-5" and 1.0f gives "1.0"). An empty vector gives "[]", and append_list appends
// to the string it is given without replacing it.
TEST(TextList, BracketsAndSeparators) {
  const std::vector<float> f{1.0f, 0.5f, 1e-5f, -2.0f};
  EXPECT_EQ(text::list(f), "[1.0, 0.5, 1e-5, -2.0]");
  const std::vector<double> d{};
  EXPECT_EQ(text::list(d), "[]");
  std::string out = "joints: ";
  const std::vector<double> one{0.0};
  text::append_list(out, one);
  EXPECT_EQ(out, "joints: [0.0]");
}

TEST(TextQuoted, EscapesAsMessagesShowThem) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"plain é", R"("plain é")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\0\x01\x1f\x7f", 4), R"("\0\u{1}\u{1f}\u{7f}")"},
  };
  // Streaming `in` names the failing input in the test output.
  for (const auto& [in, out] : cases) EXPECT_EQ(text::quoted(in), out) << in;
}

}  // namespace
