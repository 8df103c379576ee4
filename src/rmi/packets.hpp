// The two envelopes through which every RMI packet passes between the Python
// packet classes and the driver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "json/value.hpp"
#include "rmi/commands/catalog.hpp"
#include "rmi/errors.hpp"
#include "rmi/gates.hpp"
#include "rmi/communication.hpp"
#include "rmi/instructions/catalog.hpp"

namespace korvane::rmi {

// The payload of the envelopes' Never variant: nothing builds one.
struct NeverPacket {};

class SendPacket {
 public:
  using Variant = std::variant<Communication, Command, Instruction, NeverPacket>;
  static constexpr std::string_view kVariantNames[] = {"Communication", "Command", "Instruction", "Never"};

  template <class T>
    requires(std::is_constructible_v<Variant, T &&> && !std::is_same_v<std::remove_cvref_t<T>, SendPacket>)
  SendPacket(T&& v) : value(std::forward<T>(v)) {}

  Variant value;

  // The wire name of the payload; the reply that answers it carries the same.
  std::string_view packet_name() const;
  // Numbers an instruction (the driver's copy); other packets are unchanged.
  void set_sequence_id(std::uint32_t id);

  json::Result<void> serialize(json::Sink& sink) const;
  // The object sent on the wire (floats widened to 64 bits). A number the
  // wire cannot carry refuses the whole packet (NotFinite, naming the first
  // such member): sent as null, it would reach the controller as a request
  // nobody made. The text form shows such a number as null.
  RmiResult<json::Value> to_json_object() const;
  // The str() text of every request class.
  std::string to_text() const;
};

// What a reply line says about the request it answers, read from the line
// whether or not the reply reader accepts it: a controller's error reply can
// lack the fields of a successful one and still names its request.
struct ReplyRoute {
  enum class Tag : std::uint8_t { None, Communication, Command, Instruction };
  Tag tag = Tag::None;
  // The catalog's wire name the tag selects; empty under a tag whose value
  // names no packet of its category, and without a tag.
  std::string_view name;
  // "ErrorID" when it reports the request's outcome (not a read-error reply's).
  std::optional<std::uint32_t> error_id;
  std::optional<std::uint32_t> sequence_id;
};

struct RoutedReply;

class ResponsePacket {
 public:
  using Variant = std::variant<CommunicationResponse, CommandResponse, InstructionResponse, NeverPacket>;
  static constexpr std::string_view kVariantNames[] = {"Communication", "Command", "Instruction", "Never"};

  template <class T>
    requires(std::is_constructible_v<Variant, T &&> && !std::is_same_v<std::remove_cvref_t<T>, ResponsePacket>)
  ResponsePacket(T&& v) : value(std::forward<T>(v)) {}

  Variant value;

  std::string_view packet_name() const;
  // The FANUC error id of the reply (0: none); see PacketUnion::error_id.
  std::uint32_t error_id() const;

  json::Result<void> serialize(json::Sink& sink) const;
  std::string to_text() const;

  // One reply line (without CR LF): a connection reply, else a command reply,
  // else an instruction reply; the first that reads decides.
  static json::Result<ResponsePacket> deserialize(std::string_view line);
  // The same reading, with the routing keys of the line: taken from the
  // reply when it reads, else from the line's JSON value as far as it goes
  // (none when the line is not JSON).
  static RoutedReply read_routed(std::string_view line);
};

struct RoutedReply {
  ReplyRoute route;
  json::Result<ResponsePacket> packet;
};

// The keys the feature gates look at: every top-level key of a request's
// object; the packet name is the value under its category key (first entry).
std::expected<void, FeatureGateError> check_feature_gates(const json::Value& request, std::uint8_t major_version,
                                                          std::span<const SoftwareOptions> options);

}  // namespace korvane::rmi
