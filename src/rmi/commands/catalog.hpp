// The command catalog: the 21 command requests and their replies. Each list
// names the records in variant order (the two orders differ); the envelopes,
// the reply reader and the Python variant classes follow from it.
//
// A command plugs in as tables: its request and reply records, each with
// kName, kWireName and a field table (records/fields.hpp); one entry in each list
// below (the Python classes follow from them: bind_catalog in rmi/packets_py.hpp
// pairs each request with the reply of its wire name); its two rows in the
// module table. The unions' getters follow from the records: a reply's
// "ErrorID" field named error_id is the union's error_id (a reply without one,
// the read-error reply, reports 0).
#pragma once

#include "rmi/commands/replies.hpp"
#include "rmi/commands/requests.hpp"
#include "rmi/packet_union.hpp"

namespace korvane::rmi {

using Command =
    PacketUnion<Category<"Command", "Command">, FrcInitialize, FrcAbort, FrcPause, FrcReadError, FrcContinue,
                FrcSetUFrameUTool, FrcReadPositionRegister, FrcWritePositionRegister, FrcSetOverRide, FrcGetStatus,
                FrcGetUFrameUTool, FrcWriteUToolData, FrcReadUFrameData, FrcWriteUFrameData, FrcReadUToolData,
                FrcReset, FrcReadDIN, FrcWriteDOUT, FrcReadCartesianPosition, FrcReadJointAngles, FrcReadTCPSpeed>;

using CommandResponse =
    PacketUnion<Category<"Command", "CommandResponse">, FrcInitializeResponse, FrcAbortResponse, FrcPauseResponse,
                FrcContinueResponse, FrcReadErrorResponse, FrcSetUFrameUToolResponse, FrcGetUFrameUToolResponse,
                FrcGetStatusResponse, FrcReadUFrameDataResponse, FrcWriteUFrameDataResponse, FrcReadUToolDataResponse,
                FrcWriteUToolDataResponse, FrcReadDINResponse, FrcReadCartesianPositionResponse, FrcWriteDOUTResponse,
                FrcReadJointAnglesResponse, FrcSetOverRideResponse, FrcReadPositionRegisterResponse,
                FrcWritePositionRegisterResponse, FrcResetResponse, FrcReadTCPSpeedResponse>;

}  // namespace korvane::rmi
