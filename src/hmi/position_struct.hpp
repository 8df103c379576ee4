// The position of a controller position variable (position register, current
// position, position system variable) as it sits in HMI registers: a cartesian
// part with its configuration, a joint part and the frame numbers. Plain
// values with field tables; the byte form is the ASG codec's.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "records/enums.hpp"
#include "records/fields.hpp"

namespace korvane::hmi {

enum class FlipState : std::uint8_t { Unflipped = 0, Flipped = 1 };
enum class LeftRight : std::uint8_t { Right = 0, Left = 1 };
enum class UpDown : std::uint8_t { Down = 0, Up = 1 };
enum class FrontBack : std::uint8_t { Back = 0, Front = 1 };

// A field whose Python attribute and text name are the same.
template <class R, class T>
constexpr records::Field<R, T> named(std::string_view name, T R::*member) {
  return records::field(name, member, name);
}

struct CartesianData {
  float x = 0, y = 0, z = 0, w = 0, p = 0, r = 0, e1 = 0, e2 = 0, e3 = 0;
  FlipState flip = FlipState::Unflipped;
  LeftRight lr = LeftRight::Right;
  UpDown ud = UpDown::Down;
  FrontBack fb = FrontBack::Back;
  std::int16_t turn4 = 0, turn5 = 0, turn6 = 0;
  bool is_valid = false;

  friend bool operator==(const CartesianData&, const CartesianData&) = default;
  static constexpr std::string_view kName = "CartesianData";
  static constexpr auto fields() {
    using C = CartesianData;
    return std::tuple{named("x", &C::x),         named("y", &C::y),         named("z", &C::z),
                      named("w", &C::w),         named("p", &C::p),         named("r", &C::r),
                      named("e1", &C::e1),       named("e2", &C::e2),       named("e3", &C::e3),
                      named("flip", &C::flip),   named("lr", &C::lr),       named("ud", &C::ud),
                      named("fb", &C::fb),       named("turn4", &C::turn4), named("turn5", &C::turn5),
                      named("turn6", &C::turn6), named("is_valid", &C::is_valid)};
  }
};

struct JointData {
  float j1 = 0, j2 = 0, j3 = 0, j4 = 0, j5 = 0, j6 = 0, j7 = 0, j8 = 0, j9 = 0;
  bool is_valid = false;

  friend bool operator==(const JointData&, const JointData&) = default;
  static constexpr std::string_view kName = "JointData";
  static constexpr auto fields() {
    using J = JointData;
    return std::tuple{named("j1", &J::j1), named("j2", &J::j2), named("j3", &J::j3),
                      named("j4", &J::j4), named("j5", &J::j5), named("j6", &J::j6),
                      named("j7", &J::j7), named("j8", &J::j8), named("j9", &J::j9),
                      named("is_valid", &J::is_valid)};
  }
};

// The user frame and tool numbers of a position (not the RMI frame record).
struct FrameData {
  std::int16_t uf = 0, ut = 0;
  std::array<std::uint16_t, 3> reserved{};

  friend bool operator==(const FrameData&, const FrameData&) = default;
  static constexpr std::string_view kName = "FrameData";
  static constexpr auto fields() {
    return std::tuple{named("uf", &FrameData::uf), named("ut", &FrameData::ut),
                      named("reserved", &FrameData::reserved)};
  }
};

struct PositionData {
  CartesianData cartesian;
  JointData joint;
  FrameData frame;

  friend bool operator==(const PositionData&, const PositionData&) = default;
  static constexpr std::string_view kName = "PositionData";
  static constexpr auto fields() {
    using P = PositionData;
    return std::tuple{named("cartesian", &P::cartesian), named("joint", &P::joint),
                      named("frame", &P::frame)};
  }
};

}  // namespace korvane::hmi

namespace korvane::records {

// The HMI enums are enum tables like the RMI ones; they never travel as JSON,
// so they carry no JSON text.
template <> struct EnumInfo<hmi::FlipState> {
  static constexpr std::string_view kName = "FlipState";
  static constexpr std::array<EnumMember, 2> kMembers{{{"Unflipped", 0, ""}, {"Flipped", 1, ""}}};
};
template <> struct EnumInfo<hmi::LeftRight> {
  static constexpr std::string_view kName = "LeftRight";
  static constexpr std::array<EnumMember, 2> kMembers{{{"Right", 0, ""}, {"Left", 1, ""}}};
};
template <> struct EnumInfo<hmi::UpDown> {
  static constexpr std::string_view kName = "UpDown";
  static constexpr std::array<EnumMember, 2> kMembers{{{"Down", 0, ""}, {"Up", 1, ""}}};
};
template <> struct EnumInfo<hmi::FrontBack> {
  static constexpr std::string_view kName = "FrontBack";
  static constexpr std::array<EnumMember, 2> kMembers{{{"Back", 0, ""}, {"Front", 1, ""}}};
};

}  // namespace korvane::records
