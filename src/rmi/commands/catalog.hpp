// The command catalog: the 21 command requests and their replies. Each list
// names the records in variant order (the two orders differ); the envelopes,
// the reply reader and the Python variant classes follow from it.
//
// A command plugs in as tables: its request and reply records, each with
// kName, kWireName and a field table (fields.hpp); one entry in each list
// below; one bind_packet_pair<Command, CommandResponse, Request, Reply> line
// (records_py.hpp) in the catalog's Python file; its two rows in the module
// table. The unions' getters follow from the records: a reply's "ErrorID"
// field named error_id is the union's error_id (a reply without one reports 0).
#pragma once

#include "rmi/packet_union.hpp"

namespace korvane::rmi {

using Command = PacketUnion<Category<"Command", "Command"> /*, FrcInitialize, FrcAbort, ... */>;
using CommandResponse = PacketUnion<Category<"Command", "CommandResponse"> /*, FrcInitializeResponse, ... */>;

}  // namespace korvane::rmi
