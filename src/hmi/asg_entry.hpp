// Controller variables assigned to runs of HMI registers with "SETASG": the
// thirteen variable kinds as one table, the variable texts, the record of
// one assignment and the registry of a driver's assignments with its register
// allocation.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "hmi/asg.hpp"

namespace korvane::hmi {

enum class VarKind : std::uint8_t {
  NumericRegister,
  StringRegister,
  PositionRegister,
  CurrentPosition,
  Alarm,
  ProgramStatus,
  WordIo,
  BitIo,
  SysInteger,
  SysReal,
  SysBool,
  SysString,
  SysPosition,
};

struct VarKindInfo {
  std::string_view head;        // before the brackets ("R", "PR"); empty for the I/O signals
                                // (their signal code) and system variables (no brackets)
  AsgType type;
  std::uint16_t default_words;  // registers of one element without a range
  float multiplier;             // the fourth SETASG field
  bool writable;
  AsgForm form;
};

// The controller puts an I/O signal assigned with a non-zero multiplier alone
// in one register (a word signal too); every other kind takes its value's width.
inline constexpr std::array<VarKindInfo, 13> kVarKinds{{
    {"R", AsgType::Real, 2, 0.0f, true, AsgForm::Value},
    {"SR", AsgType::String, 40, 1.0f, true, AsgForm::Value},
    {"PR", AsgType::Position, 50, 0.0f, true, AsgForm::Value},
    {"POS", AsgType::Position, 50, 0.0f, false, AsgForm::Value},
    {"ALM", AsgType::Alarm, 100, 1.0f, false, AsgForm::Value},
    {"PRG", AsgType::Program, 18, 1.0f, false, AsgForm::Value},
    {"", AsgType::Short, 1, 1.0f, true, AsgForm::Signal},
    {"", AsgType::Bool, 1, 1.0f, true, AsgForm::Signal},
    {"", AsgType::Integer, 2, 0.0f, true, AsgForm::Value},
    {"", AsgType::Real, 2, 0.0f, true, AsgForm::Value},
    {"", AsgType::Bool, 2, 1.0f, true, AsgForm::Value},
    {"", AsgType::String, 40, 1.0f, true, AsgForm::Value},
    {"", AsgType::Position, 50, 0.0f, true, AsgForm::Value},
}};

constexpr const VarKindInfo& var_kind_info(VarKind k) { return kVarKinds[static_cast<std::size_t>(k)]; }

// The `range` of a registration: the byte offset of the view in the value
// and its size in registers.
struct AsgRange {
  std::uint16_t start = 0;
  std::uint16_t size = 0;
};

// The pieces of a variable text:
//   bracketed kinds  head "[" prefix body "]" range-suffix   (R[5], PR[G2:3]@0.10, DI[S5])
//   system variables body range-suffix                       ($MCR.$GENOVERRIDE)
struct VarText {
  std::string head;    // overrides the kind's head (the I/O signal code)
  std::string prefix;  // "G2:", an alarm source or a program kind
  std::string body;    // index, frame, line, task or the system variable's name
  std::optional<AsgRange> range;  // never given for the I/O signals
};

std::string var_spec(VarKind kind, const VarText& text);

// One assignment, shared by the registry and every interface made for it.
struct AsgEntry {
  std::string spec;
  std::uint16_t start_offset = 0;
  std::uint16_t words = 0;
  float multiplier = 0;
  std::uint16_t first_register = 0;
  std::uint16_t register_count = 0;
  AsgType type_code = AsgType::Integer;
  AsgForm form = AsgForm::Value;
  // The registry that assigned it and that registry's connection count then:
  // a connect clears the controller's assignments and hands the registers out
  // again, so an entry of an earlier connection names another variable's.
  std::uint64_t registry_id = 0;
  std::uint64_t epoch = 0;

  friend bool operator==(const AsgEntry&, const AsgEntry&) = default;
};

// "SETASG {first} {count} {spec} {multiplier}"
std::string setasg_text(const AsgEntry& entry);

// Why a run of registers cannot be given to a variable: the register numbers
// and counts are 16-bit.
struct AllocError {
  enum Kind : std::uint8_t {
    CountTooLarge,      // words x elements above 65535
    RegistersExhausted  // the run would pass register 65535
  } kind;
  std::string text;
};

// A variable of one kind before its SETASG: what to register.
struct AsgRequest {
  VarKind kind;
  std::string spec;
  std::uint16_t start_offset;
  std::uint16_t words;
  std::size_t elements;
};

// A request from a kind, its text and element count; the range, when given,
// sets the start offset and the words per element.
AsgRequest asg_request(VarKind kind, const VarText& text, std::size_t elements);

// The assignments of one driver, by variable text. Registers are handed out
// in order from 1 and never reused until the registry is cleared (which a
// successful connect does: the controller's assignments are cleared then).
class AsgRegistry {
 public:
  AsgRegistry();

  // The registered entry for the request when it has the same shape (value
  // kind and form, words, register count); otherwise nothing, and the
  // variable must be assigned anew.
  std::shared_ptr<const AsgEntry> find(const AsgRequest& request) const;

  // The entry the request would get: the next free run of registers.
  std::expected<AsgEntry, AllocError> plan(const AsgRequest& request) const;

  // Records an acknowledged assignment (replacing an entry of the same text,
  // whose registers stay in use).
  void insert(std::shared_ptr<const AsgEntry> entry);

  // Forgets every assignment; entries made before are outdated from now on.
  void clear();
  std::size_t size() const { return entries_.size(); }

  // Whether `entry` was assigned through this registry before its last clear:
  // its registers may since belong to another variable.
  bool outdated(const AsgEntry& entry) const { return entry.registry_id == id_ && entry.epoch != epoch_; }

 private:
  std::unordered_map<std::string, std::shared_ptr<const AsgEntry>> entries_;
  std::uint64_t id_;  // unique in the process
  std::uint64_t epoch_ = 0;
  std::uint32_t next_free_ = 1;  // one past the highest register in use
};

}  // namespace korvane::hmi
