// The command catalog: the 21 command requests and their replies. Each list
// below names the records in variant order; the envelopes, the reply reader and
// the Python variant classes follow from it.
#pragma once

#include "rmi/packet_union.hpp"

namespace korvane::rmi {

struct CommandTraits {
  static constexpr std::string_view kTagKey = "Command";
  static constexpr std::string_view kName = "Command";
};
struct CommandResponseTraits {
  static constexpr std::string_view kTagKey = "Command";
  static constexpr std::string_view kName = "CommandResponse";
};

using Command = PacketUnion<CommandTraits /*, FrcInitialize, FrcAbort, ... */>;
using CommandResponse = PacketUnion<CommandResponseTraits /*, FrcInitializeResponse, ... */>;

}  // namespace korvane::rmi
