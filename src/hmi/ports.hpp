// The controller's data ports: the eighteen port kinds, and how each is
// addressed on the wire (segment, base, unit, and whether the Python index
// counts from 0 or from 1).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string_view>

#include "hmi/error.hpp"
#include "hmi/wire.hpp"

namespace korvane::hmi {

enum class DataPortVariants : std::uint8_t {
  DigitalInput,
  DigitalOutput,
  RobotInput,
  RobotOutput,
  UopInput,
  UopOutput,
  SopInput,
  SopOutput,
  WeldInput,
  WeldOutput,
  WireStickInput,
  WireStickOutput,
  GroupInput,
  GroupOutput,
  AnalogInput,
  AnalogOutput,
  Register,
  Command,
};

inline constexpr std::size_t kPortKinds = 18;

enum class PortUnit : std::uint8_t { Bit, Word, Text };

struct PortAddressing {
  std::string_view name;
  SegmentSelector segment;
  std::uint16_t base;
  PortUnit unit;
  bool one_based;  // index 0 is refused (ZeroIndex) and P = index - 1
  bool input;      // an input kind: not served by the checked write
};

// One row per kind, in kind order.
inline constexpr std::array<PortAddressing, kPortKinds> kPorts{{
    {"DigitalInput", SegmentSelector::BitInputs, 0, PortUnit::Bit, false, true},
    {"DigitalOutput", SegmentSelector::BitOutputs, 0, PortUnit::Bit, true, false},
    {"RobotInput", SegmentSelector::BitInputs, 5000, PortUnit::Bit, false, true},
    {"RobotOutput", SegmentSelector::BitOutputs, 5000, PortUnit::Bit, true, false},
    {"UopInput", SegmentSelector::BitInputs, 6000, PortUnit::Bit, false, true},
    {"UopOutput", SegmentSelector::BitOutputs, 6000, PortUnit::Bit, true, false},
    {"SopInput", SegmentSelector::BitInputs, 7000, PortUnit::Bit, true, true},
    {"SopOutput", SegmentSelector::BitOutputs, 7000, PortUnit::Bit, true, false},
    {"WeldInput", SegmentSelector::BitInputs, 8000, PortUnit::Bit, false, true},
    {"WeldOutput", SegmentSelector::BitOutputs, 8000, PortUnit::Bit, true, false},
    {"WireStickInput", SegmentSelector::BitInputs, 8400, PortUnit::Bit, false, true},
    {"WireStickOutput", SegmentSelector::BitOutputs, 8400, PortUnit::Bit, true, false},
    {"GroupInput", SegmentSelector::WordInputs, 0, PortUnit::Word, false, true},
    {"GroupOutput", SegmentSelector::WordOutputs, 0, PortUnit::Word, true, false},
    {"AnalogInput", SegmentSelector::WordInputs, 1000, PortUnit::Word, false, true},
    {"AnalogOutput", SegmentSelector::WordOutputs, 1000, PortUnit::Word, true, false},
    {"Register", SegmentSelector::Registers, 0, PortUnit::Word, true, false},
    {"Command", SegmentSelector::Text, 0, PortUnit::Text, false, false},
}};

constexpr const PortAddressing& port_of(DataPortVariants kind) { return kPorts[static_cast<std::size_t>(kind)]; }

// The port-relative address P of a Python index: index, or index - 1 for the
// kinds counted from 1 (ZeroIndex for 0).
std::expected<std::uint16_t, HmiError> port_relative(DataPortVariants kind, std::uint16_t index);

// base + p, or InvalidIntSize when it passes the 16-bit offset field.
std::expected<std::uint16_t, HmiError> wire_offset(DataPortVariants kind, std::uint32_t p);

}  // namespace korvane::hmi
