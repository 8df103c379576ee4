// Enum tables: a coded field of a record is an enum described once by its
// Python name, its members (name, value, JSON form) and whether JSON carries
// the text or the number. Writers, readers and the Python enum classes are
// derived from the table.
//
// How a subsystem adds one: its enum, and next to it the enum's table, a
// specialisation that has to be written in the engine's namespace (the enum
// itself stays in the subsystem's):
//
//   namespace korvane::records {
//   template <> struct EnumInfo<hmi::ArmSide> {
//     static constexpr std::string_view kName = "ArmSide";
//     static constexpr bool kJsonAsNumber = false;  // only where JSON carries it
//     static constexpr std::array<EnumMember, 2> kMembers{{{"Left", 0, "L"}, {"Right", 1, "R"}}};
//   };
//   }  // namespace korvane::records
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace korvane::records {

struct EnumMember {
  std::string_view name;  // Python attribute and repr
  std::uint8_t value;
  std::string_view json;  // JSON text (unused when the enum is written as its number)
};

// Specialised for every enum: kName, kMembers, kJsonAsNumber.
template <class E> struct EnumInfo;

template <class E>
concept TableEnum = requires { EnumInfo<E>::kName; EnumInfo<E>::kMembers; };

template <TableEnum E>
constexpr std::span<const EnumMember> enum_members() {
  return EnumInfo<E>::kMembers;
}

template <TableEnum E>
constexpr const EnumMember* enum_member(E e) {
  for (const auto& m : EnumInfo<E>::kMembers)
    if (m.value == static_cast<std::uint8_t>(e)) return &m;
  return nullptr;
}

template <TableEnum E>
constexpr std::optional<E> enum_from_json_text(std::string_view text) {
  for (const auto& m : EnumInfo<E>::kMembers)
    if (m.json == text) return static_cast<E>(m.value);
  return std::nullopt;
}

template <TableEnum E>
constexpr std::optional<E> enum_from_value(std::uint64_t value) {
  for (const auto& m : EnumInfo<E>::kMembers)
    if (m.value == value) return static_cast<E>(m.value);
  return std::nullopt;
}

}  // namespace korvane::records
