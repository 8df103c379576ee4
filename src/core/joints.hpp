// Joint kinds, robot templates and joint-value formats, and the conversions
// between formats.
//
// A rotary axis converts between radians and degrees; a linear axis (a track)
// carries a length and never converts. In the two FANUC formats joint 3 is
// stored relative to joint 2 (J3 - J2), as the controllers report it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace korvane {

enum class JointType : std::uint8_t { Linear = 0, Rotary = 1 };

enum class JointFormat : std::uint8_t { AbsRad = 0, FanucRad = 1, AbsDeg = 2, FanucDeg = 3 };

// The kinds of a robot's axes, in axis order.
using JointAxes = std::span<const JointType>;

// "Linear", "Rotary".
std::string_view joint_type_name(JointType t) noexcept;
// "AbsRad", "FanucRad", "AbsDeg", "FanucDeg".
std::string_view joint_format_name(JointFormat f) noexcept;

constexpr bool is_degrees(JointFormat f) noexcept { return f == JointFormat::AbsDeg || f == JointFormat::FanucDeg; }
constexpr bool is_fanuc(JointFormat f) noexcept { return f == JointFormat::FanucRad || f == JointFormat::FanucDeg; }

// ---- fixed templates ----

struct FixedTemplate {
  std::string_view name;         // class attribute name, e.g. "SIX_LINEAR_TRACK"
  std::string_view description;  // e.g. "A 7-axis robot with 6 rotary joints and a linear track."
  JointAxes axes;
};

namespace detail {
inline constexpr JointType R = JointType::Rotary;
inline constexpr JointType L = JointType::Linear;
inline constexpr std::array<JointType, 6> kSix{R, R, R, R, R, R};
inline constexpr std::array<JointType, 7> kSixLinearTrack{R, R, R, R, R, R, L};
inline constexpr std::array<JointType, 4> kFour{R, R, R, R};
inline constexpr std::array<JointType, 5> kFourLinearTrack{R, R, R, R, L};
inline constexpr std::array<JointType, 5> kFive{R, R, R, R, R};
inline constexpr std::array<JointType, 6> kFiveLinearTrack{R, R, R, R, R, L};
}  // namespace detail

// The templates every robot class offers, in the order the class lists them.
inline constexpr std::array<FixedTemplate, 6> kFixedTemplates{{
    {"SIX", "A 6-axis robot with all rotary joints.", detail::kSix},
    {"SIX_LINEAR_TRACK", "A 7-axis robot with 6 rotary joints and a linear track.", detail::kSixLinearTrack},
    {"FOUR", "A 4-axis robot with all rotary joints.", detail::kFour},
    {"FOUR_LINEAR_TRACK", "A 5-axis robot with 4 rotary joints and a linear track.", detail::kFourLinearTrack},
    {"FIVE", "A 5-axis robot with all rotary joints.", detail::kFive},
    {"FIVE_LINEAR_TRACK", "A 6-axis robot with 5 rotary joints and a linear track.", detail::kFiveLinearTrack},
}};

inline constexpr JointAxes kSix = detail::kSix;
inline constexpr JointAxes kSixLinearTrack = detail::kSixLinearTrack;
inline constexpr JointAxes kFour = detail::kFour;
inline constexpr JointAxes kFourLinearTrack = detail::kFourLinearTrack;
inline constexpr JointAxes kFive = detail::kFive;
inline constexpr JointAxes kFiveLinearTrack = detail::kFiveLinearTrack;

// Docstrings of the Python classes.
inline constexpr std::string_view kJointTypeDoc =
    "An enum represnting the unit quantity for a joint and how to handle conversions between different formats.";
inline constexpr std::string_view kJointFormatDoc =
    "The format of joint data. Methods that return joint values take a JointFormat to know in which\n"
    "format to return them; convert_from converts your own data between formats.";
// The JointTemplate class docstring, listing the fixed templates.
std::string joint_template_doc();

// "JointTemplate[R, R, L]"; "JointTemplate[]" for no axes.
std::string joint_template_text(JointAxes axes);

// ---- conversions ----

inline constexpr double kPi = 3.141592653589793;
inline constexpr float kRadToDegF = 57.29578f;
inline constexpr float kDegToRadF = 0.017453292f;

// Converts `values` from `source` to `target` in place:
// first joint 3 between absolute and relative-to-joint-2 (when the conventions
// differ and there are at least three values), in the source's unit; then the
// unit of every rotary axis below min(size, axes.size()): degrees to radians as
// v / 180.0 * pi, radians to degrees as v * 180.0 / pi. Linear axes and values
// beyond the template keep their value.
void convert_joints_in_place(JointFormat target, JointFormat source, JointAxes axes, std::span<double> values) noexcept;

// The same, taking the list over and returning it.
std::vector<double> convert_from(JointFormat target, JointFormat source, JointAxes axes, std::vector<double> values);

// Nine 32-bit values (the RMI joint-angles record): the joint-3 step always
// applies and is computed in 32-bit arithmetic; the unit step multiplies the
// rotary axes below min(axes.size(), 9) by 57.29578f or 0.017453292f.
std::array<float, 9> convert_from(JointFormat target, JointFormat source, JointAxes axes,
                                  std::array<float, 9> values) noexcept;

// The first N values as an array, or the length of a list that holds fewer.
template <std::size_t N>
std::expected<std::array<double, N>, std::size_t> to_array(std::span<const double> values) {
  if (values.size() < N) return std::unexpected(values.size());
  std::array<double, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = values[i];
  return out;
}

}  // namespace korvane
