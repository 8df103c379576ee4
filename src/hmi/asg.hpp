// The values of controller variables assigned to HMI registers (ASG) and
// their byte form in those registers: little-endian, two bytes per 16-bit
// register. Nine value kinds; a value is decoded whole from the front of a
// reply, or as a partial view (the slice of the value a registration with a
// range assigns), and encoded whole for a write. An I/O signal is the
// exception: it sits alone in one register.
//
// Every decoding failure writes its error record under "korvane::hmi::proto::asg"
// and returns MalformedAsg; the caller reports it as a malformed response.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hmi/alarm_struct.hpp"
#include "hmi/position_struct.hpp"
#include "hmi/prog_status.hpp"

namespace korvane::hmi {

inline constexpr std::string_view kAsgLogTarget = "korvane::hmi::proto::asg";

// The value kinds; the number is the ASG type code.
enum class AsgType : std::uint8_t { Integer, Short, Byte, Real, Bool, String, Position, Alarm, Program };

struct AsgTypeInfo {
  std::string_view name;     // the AsgValue variant
  std::uint16_t width;       // bytes of the value in the registers
  std::uint16_t view_bound;  // a partial view must end within this many bytes
};

inline constexpr std::array<AsgTypeInfo, 9> kAsgTypes{{
    {"Integer", 4, 4},
    {"Short", 4, 2},
    {"Byte", 4, 1},
    {"Real", 4, 4},
    {"Bool", 4, 1},
    {"String", 80, 80},
    {"Position", 100, 80},
    {"Alarm", 200, 80},
    {"Program", 36, 36},
}};

constexpr const AsgTypeInfo& asg_type_info(AsgType t) { return kAsgTypes[static_cast<std::size_t>(t)]; }

// How the elements of a variable sit in its registers: each value in its
// kind's width, or, for an I/O signal assigned with a non-zero multiplier, one
// signal alone in each 16-bit register (a word signal as its signed value, a
// bit signal as 1 or 0). Only the Short and Bool kinds have the signal form.
enum class AsgForm : std::uint8_t { Value, Signal };

// One element of an assigned variable; the alternative's index is its type code.
struct AsgValue {
  using Variant = std::variant<std::int32_t, std::int16_t, std::int8_t, float, bool, std::string,
                               PositionData, AlarmData, ProgramStatus>;
  Variant value;

  AsgType type() const { return static_cast<AsgType>(value.index()); }
  friend bool operator==(const AsgValue&, const AsgValue&) = default;
};
static_assert(std::variant_size_v<AsgValue::Variant> == kAsgTypes.size());

// A decode that failed; its record has been written.
struct MalformedAsg {
  friend bool operator==(MalformedAsg, MalformedAsg) = default;
};

template <class T>
using AsgDecoded = std::expected<T, MalformedAsg>;

// The whole value of kind `type` from the front of `src`; bytes after it are
// ignored.
AsgDecoded<AsgValue> decode_asg(AsgType type, std::span<const std::uint8_t> src);

// A value of which only `view_size` bytes are present at the front of `src`,
// belonging at byte `start_offset` of the value; the rest of the value reads
// as zero bytes. The view must lie within the kind's view bound.
AsgDecoded<AsgValue> decode_asg_view(AsgType type, std::span<const std::uint8_t> src,
                                     std::size_t start_offset, std::size_t view_size);

// One element of a variable of the given form from the front of `src`: a
// signal from its one register (2 bytes), anything else as decode_asg.
AsgDecoded<AsgValue> decode_element(AsgForm form, AsgType type, std::span<const std::uint8_t> src);

// The records alone, for the codec's own users and tests.
AsgDecoded<PositionData> decode_position(std::span<const std::uint8_t> src);
AsgDecoded<AlarmData> decode_alarm(std::span<const std::uint8_t> src);
AsgDecoded<ProgramStatus> decode_program(std::span<const std::uint8_t> src);

// The text of a fixed-width field: its bytes up to the first zero byte, as
// UTF-8 with invalid sequences replaced.
std::string decode_text_field(std::span<const std::uint8_t> field);

// The whole value's bytes for a write to a variable of kind `type`; the
// text "Incompatible ASG value" when the value is of another kind.
std::expected<std::vector<std::uint8_t>, std::string> encode_asg(AsgType type, const AsgValue& value);

// The bytes of a write of one element of the given form: a signal's one
// register (its 16-bit value, or 1 or 0), anything else as encode_asg.
std::expected<std::vector<std::uint8_t>, std::string> encode_element(AsgForm form, AsgType type,
                                                                     const AsgValue& value);

// The register words of encoded bytes, two bytes a word, the lower-addressed
// byte in the low half; a last odd byte is dropped.
std::vector<std::uint16_t> bytes_to_words(std::span<const std::uint8_t> bytes);

}  // namespace korvane::hmi
