// The instruction catalog: the 16 instructions and their replies, in variant
// order (see commands/catalog.hpp for how the lists are used).
#pragma once

#include "rmi/packet_union.hpp"

namespace korvane::rmi {

using Instruction = PacketUnion<Category<"Instruction", "Instruction"> /*, FrcWaitDIN, FrcSetUFrame, ... */>;
using InstructionResponse =
    PacketUnion<Category<"Instruction", "InstructionResponse"> /*, FrcWaitDINResponse, ... */>;

}  // namespace korvane::rmi
