/*
 * Reads the controller's reply to the handshake, either in full or only for its ErrorID when the
 * full record does not read, and builds the FRC_Connect request object.
 */
#include "rmi/communication.hpp"

#include "json/reader.hpp"
#include "json/record.hpp"

namespace korvane::rmi {

json::Result<FrcConnectResponse> FrcConnectResponse::deserialize(std::string_view text) {
  return json::read_text(text, [](const json::Value& v) {
    return read_record<FrcConnectResponse>(v, json::Origin::Text);
  });
}

std::optional<std::uint32_t> FrcConnectResponse::error_id_of(std::string_view text) {
  auto prefix = json::read_prefix(text);
  // If no value reads at the start of the text, there is no error id to report.
  if (!prefix) return std::nullopt;
  return json::find_as<std::uint32_t>(prefix->value, "ErrorID");
}

json::Value connect_json() {
  json::Value v = json::Value::object();
  v.add("Communication", json::Value::string("FRC_Connect"));
  return v;
}

}  // namespace korvane::rmi
