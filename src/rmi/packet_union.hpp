// A tagged union of packet records of one category ("Communication",
// "Command", "Instruction"), described by its list of record types. Every
// record has kWireName ("FRC_ReadDIN") and a field table; the union derives
// from that list its packet names, its JSON object (the category key with the
// wire name first, then the record's entries) and its reader. A catalog is
// therefore one `using` line over its records:
//   using Command = PacketUnion<Category<"Command", "Command">, FrcInitialize, ...>;
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "json/record.hpp"
#include "json/sink.hpp"
#include "rmi/json_fields.hpp"

namespace korvane::rmi {

// A text usable as a template argument.
template <std::size_t N>
struct FixedString {
  char text[N]{};
  constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr operator std::string_view() const { return {text, N - 1}; }
};

// The category of a union: the key its JSON object starts with, and the
// union's own name (Python class, error texts).
template <FixedString TagKey, FixedString Name>
struct Category {
  static constexpr std::string_view kTagKey = TagKey;
  static constexpr std::string_view kName = Name;
};

// A packet record without fields of its own.
template <FixedString Name, FixedString WireName>
struct EmptyPacket {
  static constexpr std::string_view kName = Name;
  static constexpr std::string_view kWireName = WireName;
  static constexpr auto fields() { return std::tuple<>{}; }
};

template <class R>
concept ReportsErrorId = requires(const R& r) { r.error_id; };

template <class R>
concept CarriesSequenceId = requires(const R& r) { r.sequence_id; };

// Traits: a Category.
template <class Traits, class... Ts>
class PacketUnion {
 public:
  static_assert(sizeof...(Ts) > 0, "a union lists at least one record");
  using Variant = std::variant<Ts...>;
  static constexpr std::size_t kSize = sizeof...(Ts);
  static constexpr std::string_view kTagKey = Traits::kTagKey;
  static constexpr std::string_view kName = Traits::kName;
  static constexpr std::array<std::string_view, kSize> kWireNames{Ts::kWireName...};

  PacketUnion() = default;
  template <class T>
    requires(std::is_constructible_v<Variant, T &&> && !std::is_same_v<std::remove_cvref_t<T>, PacketUnion>)
  PacketUnion(T&& v) : value(std::forward<T>(v)) {}

  Variant value;

  std::size_t index() const { return value.index(); }
  template <class T> const T* get_if() const { return std::get_if<T>(&value); }
  template <class T> T* get_if() { return std::get_if<T>(&value); }

  // The "FRC_" name of the held record.
  std::string_view packet_name() const {
    return kWireNames[value.index()];
  }

  // The error id a reply reports: its record's `error_id`; 0 for a record
  // without one (the controller's notices, and a read-error reply, whose
  // "ErrorID" is the error it reads, not a failure of the request).
  std::uint32_t error_id() const {
    return std::visit(
        [](const auto& record) -> std::uint32_t {
          if constexpr (requires { record.error_id; }) return record.error_id;
          else return 0;
        },
        value);
  }

  // Per record: whether its "ErrorID" reports a failure of the request. A
  // read-error reply's "ErrorID" is the error it reads, not its own outcome.
  static constexpr std::array<bool, kSize> kReportsErrorId{ReportsErrorId<Ts>...};

  // Whether every record carries a `sequence_id` (the instruction replies).
  static constexpr bool kCarriesSequenceId = (CarriesSequenceId<Ts> && ...);
  std::uint32_t sequence_id() const
    requires kCarriesSequenceId
  {
    return std::visit([](const auto& record) -> std::uint32_t { return record.sequence_id; }, value);
  }

  // {"<category>": "<wire name>", <the record's entries>}.
  void serialize(json::Sink& sink) const {
    std::visit(
        [&](const auto& record) {
          sink.begin_object();
          sink.key(kTagKey);
          sink.string_value(record.kWireName);
          write_fields(sink, record);
          sink.end_object();
        },
        value);
  }

  // The tag (under the category key, or first in an array) selects the
  // record, which is read from the rest.
  static json::Result<PacketUnion> deserialize(const json::Value& v) {
    static constexpr json::Union kUnion{kTagKey, kName, kWireNames};
    auto tagged = json::read_tagged(v, kUnion);
    if (!tagged) return std::unexpected(std::move(tagged.error()));
    return read_alternative(tagged->variant, tagged->content, std::index_sequence_for<Ts...>{});
  }

 private:
  template <std::size_t... I>
  static json::Result<PacketUnion> read_alternative(std::size_t which, const json::RecordView& content,
                                                    std::index_sequence<I...>) {
    json::Result<PacketUnion> out = std::unexpected(json::custom("no variant"));
    (void)((which == I ? (out = read_as<Ts>(content), true) : false) || ...);
    return out;
  }
  template <class T>
  static json::Result<PacketUnion> read_as(const json::RecordView& content) {
    auto r = read_record<T>(content);
    if (!r) return std::unexpected(std::move(r.error()));
    return PacketUnion(std::move(*r));
  }
};

// The reply record of request record Request among the records of reply
// union Replies: the one with the same wire name. Pairs are matched by name,
// never by position, since a catalog's two variant orders may differ.
template <class Request, class Replies>
struct reply_of;
template <class Request, class Traits, class... Rs>
struct reply_of<Request, PacketUnion<Traits, Rs...>> {
  static constexpr std::size_t index = [] {
    constexpr std::array<std::string_view, sizeof...(Rs)> names{Rs::kWireName...};
    std::size_t i = 0;
    while (i < names.size() && names[i] != Request::kWireName) ++i;
    return i;
  }();
  static_assert(index < sizeof...(Rs), "every request has a reply of its wire name");
  using type = std::variant_alternative_t<index, std::variant<Rs...>>;
};
template <class Request, class Replies>
using reply_of_t = typename reply_of<Request, Replies>::type;

}  // namespace korvane::rmi
