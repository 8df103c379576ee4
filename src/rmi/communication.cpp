#include "rmi/communication.hpp"

#include "json/record.hpp"

namespace korvane::rmi {

json::Result<FrcConnectResponse> FrcConnectResponse::deserialize(std::string_view text) {
  return json::read_text(text, [](const json::Value& v) {
    return read_record<FrcConnectResponse>(v, json::Origin::Text);
  });
}

json::Value connect_json() {
  json::Value v = json::Value::object();
  v.add("Communication", json::Value::string("FRC_Connect"));
  return v;
}

}  // namespace korvane::rmi
