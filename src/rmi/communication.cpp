#include "rmi/communication.hpp"

#include "json/record.hpp"

namespace korvane::rmi {

json::Result<FrcConnectResponse> FrcConnectResponse::deserialize(std::string_view text) {
  return json::read_text(text, [](const json::Value& v) {
    return read_record<FrcConnectResponse>(v, json::Origin::Text);
  });
}

std::uint32_t error_id(const CommunicationResponse& response) {
  if (const auto* r = response.get_if<FrcConnectResponse>()) return r->error_id;
  if (const auto* r = response.get_if<FrcDisconnectResponse>()) return r->error_id;
  return 0;
}

json::Value connect_json() {
  json::Value v = json::Value::object();
  v.add("Communication", json::Value::string("FRC_Connect"));
  return v;
}

}  // namespace korvane::rmi
