// The status of a program running in a task, as a program-status variable
// (PRG[...]) holds it in HMI registers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "hmi/position_struct.hpp"

namespace korvane::hmi {

enum class ProgramState : std::uint8_t { Aborted = 0, Paused = 1, Running = 2 };

struct ProgramStatus {
  std::string name;
  std::int16_t line_number = 0;
  ProgramState state = ProgramState::Aborted;
  std::string parent_name;

  friend bool operator==(const ProgramStatus&, const ProgramStatus&) = default;
  static constexpr std::string_view kName = "ProgramStatus";
  static constexpr auto fields() {
    using P = ProgramStatus;
    return std::tuple{named("name", &P::name), named("line_number", &P::line_number),
                      named("state", &P::state), named("parent_name", &P::parent_name)};
  }
};

}  // namespace korvane::hmi

namespace korvane::records {

template <> struct EnumInfo<hmi::ProgramState> {
  static constexpr std::string_view kName = "ProgramState";
  static constexpr std::array<EnumMember, 3> kMembers{
      {{"Aborted", 0, ""}, {"Paused", 1, ""}, {"Running", 2, ""}}};
};

}  // namespace korvane::records
