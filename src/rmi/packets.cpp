#include "rmi/packets.hpp"

#include <stdexcept>

#include "core/overload.hpp"
#include "json/reader.hpp"

namespace korvane::rmi {

namespace {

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
  if (auto* instruction = std::get_if<Instruction>(&value))
    std::visit(
        [&](auto& record) {
          if constexpr (requires { record.sequence_id = SequenceId{id}; }) record.sequence_id = SequenceId{id};
        },
        instruction->value);
}

json::Result<void> SendPacket::serialize(json::Sink& sink) const {
  if (std::holds_alternative<NeverPacket>(value))
    return std::unexpected(json::custom("the enum variant SendPacket::Never cannot be serialized"));
  std::visit(Overload{[](const NeverPacket&) {}, [&](const auto& u) { u.serialize(sink); }}, value);
  return {};
}

json::Result<json::Value> SendPacket::to_json_object() const {
  json::ValueBuilder b;
  if (auto r = serialize(b); !r) return std::unexpected(std::move(r.error()));
  return b.take();
}

std::string SendPacket::to_text() const {
  json::IndentedWriter w;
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
  auto prefix = json::read_prefix(line);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  const json::Value& v = prefix->value;

  // Nothing in a reply says what it answers: try each kind in turn, keeping
  // none of the failed tries' errors.
  std::optional<ResponsePacket> found;
  if (auto r = CommunicationResponse::deserialize(v)) found.emplace(std::move(*r));
  else if (auto c = CommandResponse::deserialize(v)) found.emplace(std::move(*c));
  else if (auto i = InstructionResponse::deserialize(v)) found.emplace(std::move(*i));
  if (!found) return std::unexpected(json::custom("data did not match any variant of untagged enum ResponsePacket"));

  if (auto end = json::expect_end(line, prefix->end); !end) return std::unexpected(std::move(end.error()));
  return std::move(*found);
}

std::expected<void, FeatureGateError> check_feature_gates(const json::Value& request, std::uint8_t major_version,
                                                          std::span<const SoftwareOptions> options) {
  std::vector<std::string_view> keys;
  std::string_view name;
  if (request.is_object()) {
    keys.reserve(request.members().size());
    for (const auto& m : request.members()) keys.push_back(m.key);
    if (!request.members().empty() && request.members().front().value.is_string())
      name = request.members().front().value.as_string();
  }
  return check_feature_gates(name, keys, major_version, options);
}

}  // namespace korvane::rmi
