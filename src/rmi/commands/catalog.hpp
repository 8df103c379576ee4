// The command catalog: the 21 command requests and their replies. Each list
// names the records in variant order (the two orders differ); the envelopes,
// the reply reader and the Python variant classes follow from it.
#pragma once

#include "rmi/packet_union.hpp"

namespace korvane::rmi {

using Command = PacketUnion<Category<"Command", "Command"> /*, FrcInitialize, FrcAbort, ... */>;
using CommandResponse = PacketUnion<Category<"Command", "CommandResponse"> /*, FrcInitializeResponse, ... */>;

}  // namespace korvane::rmi
