// The instruction catalog: the 16 instructions and their replies, in variant
// order (see commands/catalog.hpp for how the lists are used). An instruction's
// field table starts with `field("SequenceID", &R::sequence_id)` (a SequenceId
// named sequence_id, which the driver numbers in its copy); a reply's with
// "ErrorID" and then "SequenceID" (error_id and sequence_id, which give the
// reply union its getters of those names).
#pragma once

#include "rmi/packet_union.hpp"

namespace korvane::rmi {

using Instruction = PacketUnion<Category<"Instruction", "Instruction"> /*, FrcWaitDIN, FrcSetUFrame, ... */>;
using InstructionResponse =
    PacketUnion<Category<"Instruction", "InstructionResponse"> /*, FrcWaitDINResponse, ... */>;

}  // namespace korvane::rmi
