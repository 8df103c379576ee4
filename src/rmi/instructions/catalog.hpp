// The instruction catalog: the 16 instructions and their replies, in variant
// order (see commands/catalog.hpp for how the lists are used).
#pragma once

#include "rmi/packet_union.hpp"

namespace korvane::rmi {

struct InstructionTraits {
  static constexpr std::string_view kTagKey = "Instruction";
  static constexpr std::string_view kName = "Instruction";
};
struct InstructionResponseTraits {
  static constexpr std::string_view kTagKey = "Instruction";
  static constexpr std::string_view kName = "InstructionResponse";
};

using Instruction = PacketUnion<InstructionTraits /*, FrcWaitDIN, FrcSetUFrame, ... */>;
using InstructionResponse = PacketUnion<InstructionResponseTraits /*, FrcWaitDINResponse, ... */>;

}  // namespace korvane::rmi
