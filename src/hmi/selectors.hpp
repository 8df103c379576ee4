// The enums that pick which controller variable a registration assigns: the
// I/O signal kinds, the alarm list and the program of a task. Their values
// are their positions; what reaches the controller is the text each stands
// for in a variable text.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "records/enums.hpp"

namespace korvane::hmi {

// Members are declared in the order of kBoolIoCodes, so each value indexes its text: DigitalInput
// (0) gives "DI" and WireStickOutput (11) gives "WSO". Reordering or inserting a member shifts
// every text after it unless the array moves with it, and the EnumInfo table below must move as
// well.
enum class BoolIoSignal : std::uint8_t {
  DigitalInput, DigitalOutput, RobotInput, RobotOutput, UopInput, UopOutput,
  SopInput, SopOutput, WeldInput, WeldOutput, WireStickInput, WireStickOutput,
};
// Follows the same positional rule as kIntIoCodes: AnalogInput is 2 and gives "AI".
enum class IntIoSignal : std::uint8_t { GroupInput, GroupOutput, AnalogInput, AnalogOutput };
// Active (0) maps to the empty prefix in kAlarmSourcePrefixes. Each other source gets one or two
// letters, so History (1) gives "E".
enum class AlarmSource : std::uint8_t { Active, History, PasswordLog, Motion, Application, System };
// Default (0) gets the empty prefix and MacroOrKarel (3) gets "MK". This lets the default program
// status add nothing to the variable text.
enum class ProgramStatusKind : std::uint8_t { Default, MacroCaller, KarelCaller, MacroOrKarel };

// The variable-text piece of each member, by value.
inline constexpr std::array<std::string_view, 12> kBoolIoCodes{"DI", "DO", "RI", "RO", "UI", "UO",
                                                               "SI", "SO", "WI", "WO", "WSI", "WSO"};
inline constexpr std::array<std::string_view, 4> kIntIoCodes{"GI", "GO", "AI", "AO"};
inline constexpr std::array<std::string_view, 6> kAlarmSourcePrefixes{"", "E", "P", "M", "A", "S"};
inline constexpr std::array<std::string_view, 4> kProgramKindPrefixes{"", "M", "K", "MK"};

// Looks the enum up by its underlying integer. std::array::at throws std::out_of_range for a value
// past the end, such as an integer cast to the enum. In a constant expression, such a value makes
// the call fail to compile instead.
template <class E, std::size_t N>
constexpr std::string_view selector_text(const std::array<std::string_view, N>& texts, E e) {
  return texts.at(static_cast<std::size_t>(e));
}

}  // namespace korvane::hmi

namespace korvane::records {

// The reflection entry must mirror the enum above: each name with the same numeric value, and a
// member count equal to the enum's and to the text array's, which is twelve here. The
// specialization sits in korvane::records because the primary template lives there.
template <> struct EnumInfo<hmi::BoolIoSignal> {
  static constexpr std::string_view kName = "BoolIoSignal";
  static constexpr std::array<EnumMember, 12> kMembers{{{"DigitalInput", 0, ""},
                                                        {"DigitalOutput", 1, ""},
                                                        {"RobotInput", 2, ""},
                                                        {"RobotOutput", 3, ""},
                                                        {"UopInput", 4, ""},
                                                        {"UopOutput", 5, ""},
                                                        {"SopInput", 6, ""},
                                                        {"SopOutput", 7, ""},
                                                        {"WeldInput", 8, ""},
                                                        {"WeldOutput", 9, ""},
                                                        {"WireStickInput", 10, ""},
                                                        {"WireStickOutput", 11, ""}}};
};
// Four members, named and numbered as in IntIoSignal and kIntIoCodes.
template <> struct EnumInfo<hmi::IntIoSignal> {
  static constexpr std::string_view kName = "IntIoSignal";
  static constexpr std::array<EnumMember, 4> kMembers{
      {{"GroupInput", 0, ""}, {"GroupOutput", 1, ""}, {"AnalogInput", 2, ""}, {"AnalogOutput", 3, ""}}};
};
// Six members, in the same order as AlarmSource and kAlarmSourcePrefixes.
template <> struct EnumInfo<hmi::AlarmSource> {
  static constexpr std::string_view kName = "AlarmSource";
  static constexpr std::array<EnumMember, 6> kMembers{{{"Active", 0, ""},
                                                       {"History", 1, ""},
                                                       {"PasswordLog", 2, ""},
                                                       {"Motion", 3, ""},
                                                       {"Application", 4, ""},
                                                       {"System", 5, ""}}};
};
// Four members, matching ProgramStatusKind and kProgramKindPrefixes.
template <> struct EnumInfo<hmi::ProgramStatusKind> {
  static constexpr std::string_view kName = "ProgramStatusKind";
  static constexpr std::array<EnumMember, 4> kMembers{
      {{"Default", 0, ""}, {"MacroCaller", 1, ""}, {"KarelCaller", 2, ""}, {"MacroOrKarel", 3, ""}}};
};

}  // namespace korvane::records
