/*
 * Maps a Python port index to its wire offset in two steps: port_relative applies the kind's 0- or
 * 1-based counting, then wire_offset adds the kind's base.
 */
#include "hmi/ports.hpp"

namespace korvane::hmi {

std::expected<std::uint16_t, HmiError> port_relative(DataPortVariants kind, std::uint16_t index) {
  if (!port_of(kind).one_based) return index;
  if (index == 0) return std::unexpected(HmiError::ZeroIndex{});
  return static_cast<std::uint16_t>(index - 1);
}

std::expected<std::uint16_t, HmiError> wire_offset(DataPortVariants kind, std::uint32_t p) {
  // Summed in 32 bits, so a sum past 0xFFFF is refused rather than truncated; e.g. RobotOutput
  // index 3 gives P 2, then offset 5002.
  const std::uint32_t offset = port_of(kind).base + p;
  if (offset > 0xFFFF) return std::unexpected(HmiError::InvalidIntSize{});
  return static_cast<std::uint16_t>(offset);
}

}  // namespace korvane::hmi
