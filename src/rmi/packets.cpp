/*
 * Implements the two envelopes: packet names, numbering of instructions, serialization to a JSON
 * object or to indented text, and reading of reply lines. read_routed tries the connection,
 * command and instruction reply unions in that order and also returns routing keys (category tag,
 * wire name, error id, sequence id), taken from the packet when it reads, else rebuilt from the
 * raw JSON value so that an unreadable error reply can still be matched to its request. Every
 * visit over an envelope either skips or throws on the Never variant. check_feature_gates turns a
 * request object into its keys and packet name.
 */
#include "rmi/packets.hpp"

#include <stdexcept>

#include "core/overload.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"

namespace korvane::rmi {

namespace {

// Being noreturn lets the value-returning visitor branches below end without a return.
[[noreturn]] void never_instantiated() {
  throw std::logic_error("NeverPacket should never be instantiated");
}

}  // namespace

std::string_view SendPacket::packet_name() const {
  return std::visit(Overload{[](const NeverPacket&) -> std::string_view { never_instantiated(); },
                             [](const auto& u) -> std::string_view { return u.packet_name(); }},
                    value);
}

void SendPacket::set_sequence_id(std::uint32_t id) {
  // Only an Instruction payload is numbered; the if constexpr leaves a record without an
  // assignable sequence_id unchanged.
  if (auto* instruction = std::get_if<Instruction>(&value))
    std::visit(
        [&](auto& record) {
          if constexpr (requires { record.sequence_id = SequenceId{id}; }) record.sequence_id = SequenceId{id};
        },
        instruction->value);
}

json::Result<void> SendPacket::serialize(json::Sink& sink) const {
  // Checked before visiting, so a Never payload writes nothing to the sink.
  if (std::holds_alternative<NeverPacket>(value))
    return std::unexpected(json::custom("the enum variant SendPacket::Never cannot be serialized"));
  std::visit(Overload{[](const NeverPacket&) {}, [&](const auto& u) { u.serialize(sink); }}, value);
  return {};
}

RmiResult<json::Value> SendPacket::to_json_object() const {
  json::ValueBuilder b;
  if (auto r = serialize(b); !r) return std::unexpected(RmiError::from_json_error(r.error()));
  // After serializing, the first NaN or infinity found refuses the packet, naming its path and
  // value.
  if (const auto& bad = b.first_non_finite())
    return std::unexpected(RmiError(RmiError::NotFinite{bad->path, bad->value}));
  return b.take();
}

std::string SendPacket::to_text() const {
  json::IndentedWriter w;
  // Text form never fails: a Never payload shows its error message instead.
  if (auto r = serialize(w); !r) return r.error().message;
  return w.take();
}

std::string_view ResponsePacket::packet_name() const {
  return std::visit(Overload{[](const NeverPacket&) -> std::string_view { never_instantiated(); },
                             [](const auto& u) -> std::string_view { return u.packet_name(); }},
                    value);
}

std::uint32_t ResponsePacket::error_id() const {
  return std::visit(Overload{[](const NeverPacket&) -> std::uint32_t { never_instantiated(); },
                             [](const auto& u) -> std::uint32_t { return u.error_id(); }},
                    value);
}

json::Result<void> ResponsePacket::serialize(json::Sink& sink) const {
  if (std::holds_alternative<NeverPacket>(value))
    return std::unexpected(json::custom("the enum variant ResponsePacket::Never cannot be serialized"));
  std::visit(Overload{[](const NeverPacket&) {}, [&](const auto& u) { u.serialize(sink); }}, value);
  return {};
}

std::string ResponsePacket::to_text() const {
  json::IndentedWriter w;
  if (auto r = serialize(w); !r) return r.error().message;
  return w.take();
}

json::Result<ResponsePacket> ResponsePacket::deserialize(std::string_view line) {
  // The routing keys are dropped; only the packet result is kept.
  return read_routed(line).packet;
}

namespace {

using Tag = ReplyRoute::Tag;

// The tag of category Union in a reply value: its key in an object, or a
// wire name first in an array (an index there could be any category's).
template <class Union>
bool read_tag(const json::Value& v, Tag tag, ReplyRoute& route) {
  const json::Value* selector = nullptr;
  // Absent category key means another category; the caller tries the next one.
  if (v.is_object()) {
    selector = v.find(Union::kTagKey);
    if (selector == nullptr) return false;
  } else if (v.is_array() && !v.items().empty() && v.items().front().is_string()) {
    selector = &v.items().front();
  } else {
    return false;
  }
  // A category key whose value names no packet of that category (a notice
  // of another mode or a newer firmware) keeps its tag without a name: it
  // answers none of the requests, which all carry names the driver knows.
  auto index = json::read_variant(*selector, Union::kWireNames);
  // Unknown name: an object keeps the tag with an empty name and stops the search; an array yields
  // no tag.
  if (!index) {
    if (v.is_object()) route.tag = tag;
    return v.is_object();
  }
  route.tag = tag;
  route.name = Union::kWireNames[*index];
  // Read only for records whose ErrorID reports the outcome, and only from objects; stays empty
  // when the key is absent.
  if (Union::kReportsErrorId[*index] && v.is_object()) route.error_id = json::find_as<std::uint32_t>(v, "ErrorID");
  return true;
}

// The routing keys of a line that the reply reader refused.
ReplyRoute route_of_value(const json::Value& v) {
  ReplyRoute route;
  // Tried as Communication, then Command, then Instruction; the first tag found stops the search.
  if (!read_tag<CommunicationResponse>(v, Tag::Communication, route) &&
      !read_tag<CommandResponse>(v, Tag::Command, route))
    read_tag<InstructionResponse>(v, Tag::Instruction, route);
  // A sequence id is looked up only once some category's tag was found.
  if (route.tag != Tag::None) route.sequence_id = json::find_as<std::uint32_t>(v, "SequenceID");
  return route;
}

// The routing keys of a reply that reads.
ReplyRoute route_of_packet(const ResponsePacket& p) {
  ReplyRoute route;
  route.name = p.packet_name();
  // Every reply that reads has its error id; 0 is no error.
  route.error_id = p.error_id();
  std::visit(Overload{[&](const CommunicationResponse& c) {
                        route.tag = Tag::Communication;
                        // Among connection replies only the system fault carries a sequence id.
                        if (const auto* f = c.get_if<FrcSystemFaultResponse>()) route.sequence_id = f->sequence_id;
                      },
                      [&](const CommandResponse&) { route.tag = Tag::Command; },
                      [&](const InstructionResponse& i) {
                        route.tag = Tag::Instruction;
                        // Allowed because every instruction reply carries sequence_id.
                        route.sequence_id = i.sequence_id();
                      },
                      [](const NeverPacket&) {}},
             p.value);
  return route;
}

}  // namespace

RoutedReply ResponsePacket::read_routed(std::string_view line) {
  // Reads one JSON value from the start; trailing text is checked only after a packet is found.
  auto prefix = json::read_prefix(line);
  if (!prefix) return {ReplyRoute{}, std::unexpected(std::move(prefix.error()))};
  const json::Value& v = prefix->value;

  // Nothing in a reply says what it answers: try each kind in turn, keeping
  // none of the failed tries' errors.
  std::optional<ResponsePacket> found;
  // The first union that reads decides, even if a later one would also read the value.
  if (auto r = CommunicationResponse::deserialize(v)) found.emplace(std::move(*r));
  else if (auto c = CommandResponse::deserialize(v)) found.emplace(std::move(*c));
  else if (auto i = InstructionResponse::deserialize(v)) found.emplace(std::move(*i));
  // None read: routing comes from the raw value and the three tries' errors are not reported.
  if (!found) {
    return {route_of_value(v),
            std::unexpected(json::custom("data did not match any variant of untagged enum ResponsePacket"))};
  }

  ReplyRoute route = route_of_packet(*found);
  // Trailing text fails the packet but keeps the route taken from it.
  if (auto end = json::expect_end(line, prefix->end); !end) return {route, std::unexpected(std::move(end.error()))};
  return {route, std::move(*found)};
}

std::expected<void, FeatureGateError> check_feature_gates(const json::Value& request, std::uint8_t major_version,
                                                          std::span<const SoftwareOptions> options) {
  std::vector<std::string_view> keys;
  std::string_view name;
  // A non-object request gives no keys and an empty name, and still goes through the gates.
  if (request.is_object()) {
    keys.reserve(request.members().size());
    for (const auto& m : request.members()) keys.push_back(m.key);
    // The name is the first member's value, and only when it is a string.
    if (!request.members().empty() && request.members().front().value.is_string())
      name = request.members().front().value.as_string();
  }
  return check_feature_gates(name, keys, major_version, options);
}

}  // namespace korvane::rmi
