// Fuzzes the RMI reply reader over every reply kind the catalogs know.
// Invariants: any line is read or refused without a crash; its routing keys
// agree with the reply when it reads; an accepted reply
// prints as text that reads back to the same reply (same printed form, name and
// error id), unless the print holds a null, the form of a value beyond the
// 32-bit float range, which no reply field accepts back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "rmi/packets.hpp"

using namespace korvane;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto [route, reply] = rmi::ResponsePacket::read_routed(line);
  // A route names a packet only under a tag, and a reply routes by itself.
  check(route.name.empty() || route.tag != rmi::ReplyRoute::Tag::None);
  if (!reply) {
    check(!reply.error().message.empty());
    return 0;
  }
  check(route.name == reply->packet_name() && route.error_id == reply->error_id());
  const std::string text = reply->to_text();
  if (text.find("null") != std::string::npos) return 0;
  auto again = rmi::ResponsePacket::deserialize(text);
  check(again.has_value());
  check(again->to_text() == text);
  check(again->packet_name() == reply->packet_name());
  check(again->error_id() == reply->error_id());
  return 0;
}
