// An entry of one of the controller's alarm lists, as an alarm variable
// (ALM[...]) holds it in HMI registers: codes, time stamp and texts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "hmi/position_struct.hpp"

namespace korvane::hmi {

// The controller's severity codes; the member order is not the code order.
enum class AlarmSeverity : std::uint8_t {
  // The codes are sparse and not in member order (None is 128, Warning 0), so a raw integer from
  // the controller must be looked up in the EnumInfo table below rather than cast straight to this
  // enum.
  None = 128,
  Warning = 0,
  PauseLocal = 2,
  PauseGlobal = 34,
  StopLocal = 6,
  StopGlobal = 38,
  ServoAlarm = 54,
  AbortLocal = 11,
  AbortGlobal = 43,
  ServoAlarm2 = 58,
  SystemAlarm = 123,
};

// All six parts are signed 16-bit values that default to 0, and fields() lists them from year down
// to second.
struct TimeData {
  std::int16_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;

  friend bool operator==(const TimeData&, const TimeData&) = default;
  static constexpr std::string_view kName = "TimeData";
  // Each name is paired with its member pointer in the order the members are declared, so the
  // generic record code sees the fields in that order.
  static constexpr auto fields() {
    using T = TimeData;
    return std::tuple{named("year", &T::year), named("month", &T::month),   named("day", &T::day),
                      named("hour", &T::hour), named("minute", &T::minute), named("second", &T::second)};
  }
};

struct AlarmData {
  std::int16_t id = 0, number = 0, cause_id = 0, cause_cnt = 0;
  // The default is Warning, whose code is 0, so a default-built alarm has severity Warning rather
  // than None.
  AlarmSeverity severity = AlarmSeverity::Warning;
  TimeData time;
  std::string msg, cause_msg, severity_msg;

  friend bool operator==(const AlarmData&, const AlarmData&) = default;
  static constexpr std::string_view kName = "AlarmData";
  // The nested time is listed as one field, and the three texts follow the codes and time stamp,
  // the same order the members are declared in.
  static constexpr auto fields() {
    using A = AlarmData;
    return std::tuple{named("id", &A::id),           named("number", &A::number),
                      named("cause_id", &A::cause_id), named("cause_cnt", &A::cause_cnt),
                      named("severity", &A::severity), named("time", &A::time),
                      named("msg", &A::msg),         named("cause_msg", &A::cause_msg),
                      named("severity_msg", &A::severity_msg)};
  }
};

}  // namespace korvane::hmi

namespace korvane::records {

// The table must list each AlarmSeverity member with the same name and code as the enum above, and
// the array size of 11 must change whenever a member is added or removed.
template <> struct EnumInfo<hmi::AlarmSeverity> {
  static constexpr std::string_view kName = "AlarmSeverity";
  static constexpr std::array<EnumMember, 11> kMembers{{{"None", 128, ""},
                                                        {"Warning", 0, ""},
                                                        {"PauseLocal", 2, ""},
                                                        {"PauseGlobal", 34, ""},
                                                        {"StopLocal", 6, ""},
                                                        {"StopGlobal", 38, ""},
                                                        {"ServoAlarm", 54, ""},
                                                        {"AbortLocal", 11, ""},
                                                        {"AbortGlobal", 43, ""},
                                                        {"ServoAlarm2", 58, ""},
                                                        {"SystemAlarm", 123, ""}}};
};

}  // namespace korvane::records
