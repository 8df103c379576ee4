// The connection packets: the requests that open and close an RMI session and
// the replies and notices the controller sends in the "Communication" category.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "json/value.hpp"
#include "rmi/packet_union.hpp"

namespace korvane::rmi {

struct FrcConnect : EmptyPacket<"FrcConnect", "FRC_Connect"> {};
struct FrcDisconnect : EmptyPacket<"FrcDisconnect", "FRC_Disconnect"> {};

struct FrcConnectResponse {
  std::uint32_t error_id = 0;
  std::uint16_t port_number = 0;   // the session port for all further packets
  std::uint16_t major_version = 0;
  std::uint16_t minor_version = 0;

  static constexpr std::string_view kName = "FrcConnectResponse";
  static constexpr std::string_view kWireName = "FRC_Connect";
  static constexpr auto fields() {
    using R = FrcConnectResponse;
    return std::tuple{field("ErrorID", &R::error_id, "error_id"), field("PortNumber", &R::port_number, "port_number"),
                      field("MajorVersion", &R::major_version, "major_version"),
                      field("MinorVersion", &R::minor_version, "minor_version")};
  }

  // The handshake reply: the four numbers, with or without the tag.
  static json::Result<FrcConnectResponse> deserialize(std::string_view text);
  // The "ErrorID" of a handshake reply that does not read: a refusal names
  // its error without the other fields.
  static std::optional<std::uint32_t> error_id_of(std::string_view text);
};

struct FrcDisconnectResponse {
  std::uint32_t error_id = 0;

  static constexpr std::string_view kName = "FrcDisconnectResponse";
  static constexpr std::string_view kWireName = "FRC_Disconnect";
  static constexpr auto fields() { return std::tuple{field("ErrorID", &FrcDisconnectResponse::error_id, "error_id")}; }
};

struct FrcTerminateResponse : EmptyPacket<"FrcTerminateResponse", "FRC_Terminate"> {};

struct FrcSystemFaultResponse {
  std::uint32_t sequence_id = 0;

  static constexpr std::string_view kName = "FrcSystemFaultResponse";
  static constexpr std::string_view kWireName = "FRC_SystemFault";
  static constexpr auto fields() {
    return std::tuple{field("SequenceID", &FrcSystemFaultResponse::sequence_id, "sequence_id")};
  }
};

using Communication = PacketUnion<Category<"Communication", "Communication">, FrcConnect, FrcDisconnect>;
using CommunicationResponse = PacketUnion<Category<"Communication", "CommunicationResponse">, FrcConnectResponse,
                                          FrcDisconnectResponse, FrcTerminateResponse, FrcSystemFaultResponse>;

// {"Communication":"FRC_Connect"}, the request on the handshake port.
json::Value connect_json();

}  // namespace korvane::rmi
