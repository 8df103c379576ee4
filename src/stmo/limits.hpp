// Movement limits of a robot's joints as the controller publishes them: per
// axis, velocity, acceleration and jerk tables over the TCP speed (20 steps of
// 5 % of vmax), once without payload and once at maximum payload, with their
// interpolation for a given speed and payload, their text forms and their JSON.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvane::stmo {

inline constexpr std::size_t kTableSize = 20;
inline constexpr std::size_t kMinLimitJoints = 6;
inline constexpr std::size_t kMaxLimitJoints = 9;

using LimitTable = std::array<float, kTableSize>;

// The limit of one derivative of one axis.
struct AxisMotionConstraint {
  LimitTable no_payload{};
  LimitTable max_payload{};

  // The limit at `tcp_speed` (of `vmax`) and `payload` (of `max_payload`):
  // each table looked up at the speed ratio, then interpolated by payload.
  double calculate(double tcp_speed, double payload, double vmax, double max_payload) const;
};

// Velocity, acceleration and jerk limits of one axis.
struct JointMovementLimit {
  AxisMotionConstraint velocity;
  AxisMotionConstraint acceleration;
  AxisMotionConstraint jerk;

  std::array<double, 3> calculate(double tcp_speed, double payload, double vmax,
                                  double max_payload) const {
    return {velocity.calculate(tcp_speed, payload, vmax, max_payload),
            acceleration.calculate(tcp_speed, payload, vmax, max_payload),
            jerk.calculate(tcp_speed, payload, vmax, max_payload)};
  }
};

// The limits of a robot: the TCP speed that the tables' 100 % stands for and
// up to nine axes, in slot order.
struct JointMovementLimits {
  std::uint32_t vmax = 0;
  std::array<std::optional<JointMovementLimit>, kMaxLimitJoints> joints;

  // The first slots filled from `limits`; 6 to 9 of them, else the message of
  // the refusal.
  static std::expected<JointMovementLimits, std::string> from_list(
      std::uint32_t vmax, std::span<const JointMovementLimit> limits);

  // Compact JSON: {"vmax":N,"joints":[9 entries, null for an empty slot]}.
  std::string as_json() const;
  // Reads the JSON form (objects with keys in any order, or arrays of the
  // fields in order); the error is the reader's message.
  static std::expected<JointMovementLimits, std::string> from_json(std::string_view json);
};

// One table lookup: the value at speed ratio `ratio` (5 % steps, extrapolated
// past 100 %).
double lookup(const LimitTable& table, double ratio);

// Text forms (Python str()).
std::string to_text(const AxisMotionConstraint& c);
std::string to_text(const JointMovementLimit& l);
std::string to_text(const JointMovementLimits& l);

}  // namespace korvane::stmo
