/*
 * Implements the RMI error values: it maps FANUC error ids to fixed texts, turns errno numbers
 * into I/O error kinds and back, checks bytes for UTF-8, and renders every RmiError variant as
 * text. RmiError::py_exception decides the Python exception class, message and byte range, and
 * to_py builds the exception from that alone. Stored errors are copied through clone, which drops
 * a SendFailed's errno and message. Such a copy's text is then its kind's text, and system_code
 * falls back to the number that stands for its kind.
 */
#include "rmi/errors.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <span>
#include <utility>
#include <fmt/format.h>

#include "core/os_error.hpp"
#include "core/utf8.hpp"

namespace korvane::rmi {

namespace {

// FANUC's texts for the ids 0x270401 .. 0x270435, in id order.
constexpr std::array<std::string_view, RmiProtocolError::kLastKnown - RmiProtocolError::kFirstKnown + 1>
    kFanucTexts = {
        "Internal System Error.",
        "Invalid UTool Number.",
        "Invalid UFrame Number.",
        "Invalid Position Register.",
        "Invalid Speed Override.",
        "Cannot Execute TP program.",
        "Controller Servo is Off.",
        "Cannot Execute TP program.",
        "RMI is Not Running.",
        "TP Program is Not Paused.",
        "Cannot Resume TP Program.",
        "Cannot Reset Controller.",
        "Invalid RMI Command.",
        "RMI Command Fail.",
        "Invalid Controller State.",
        "Please Cycle Power.",
        "Invalid Payload Schedule.",
        "Invalid Motion Option.",
        "Invalid Vision Register.",
        "Invalid RMI Instruction.",
        "Invalid Value.",
        "Invalid Text String.",
        "Invalid Position Data.",
        "RMI is In HOLD State.",
        "Remote Device Disconnected.",
        "Robot is Already Connected.",
        "Wait for Command Done.",
        "Wait for Instruction Done.",
        "Invalid sequence ID number.",
        "Invalid Speed Type.",
        "Invalid Speed Value.",
        "Invalid Term Type.",
        "Invalid Term Value.",
        "Invalid LCB Port Type.",
        "Invalid ACC Value.",
        "Invalid Destination Position.",
        "Invalid VIA Position.",
        "Invalid Port Number.",
        "Invalid Group Number.",
        "Invalid Group Mask.",
        "Joint motion with COORD.",
        "Incremental motn with COORD.",
        "Robot in Single Step Mode.",
        "Invalid Position Data Type.",
        "Ready for ASCII Packet.",
        "ASCII Conversion Failed.",
        "Invalid ASCII Instruction.",
        "Invalid Number of Groups.",
        "Invalid Instruction packet.",
        "Invalid ASCII String packet.",
        "Invalid ASCII string size.",
        "Invalid Application Tool.",
        "Invalid Call Program Name.",
};

}  // namespace

// Accepts 0 as well as the table range. Any other id, such as 0x270436, is handed back unchanged
// as the unexpected value. known() is still false for 0, so its description is the unrecognized
// text.
std::expected<RmiProtocolError, std::uint32_t> RmiProtocolError::try_from(std::uint32_t id) {
  if (id == 0 || (id >= kFirstKnown && id <= kLastKnown)) return RmiProtocolError(id);
  return std::unexpected(id);
}

bool RmiProtocolError::known() const { return id_ >= kFirstKnown && id_ <= kLastKnown; }

std::string_view RmiProtocolError::description() const {
  // The index is the offset from kFirstKnown: id 2556931 gives 2556931 - 2556929 = 2, which is
  // "Invalid UFrame Number.". The array holds kLastKnown - kFirstKnown + 1 = 53 texts, so any id
  // that passes known() indexes inside it.
  return known() ? kFanucTexts[id_ - kFirstKnown] : "Unrecognized FANUC Error ID";
}

// The id is printed in decimal: id 2556931 becomes "Invalid UFrame Number. (2556931)".
std::string RmiProtocolError::text() const { return fmt::format("{} ({})", description(), id_); }

std::string_view io_error_kind_text(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::ConnectionRefused: return "connection refused";
    case IoErrorKind::ConnectionReset: return "connection reset";
    case IoErrorKind::ConnectionAborted: return "connection aborted";
    case IoErrorKind::NotConnected: return "not connected";
    case IoErrorKind::AddrInUse: return "address in use";
    case IoErrorKind::AddrNotAvailable: return "address not available";
    case IoErrorKind::BrokenPipe: return "broken pipe";
    case IoErrorKind::AlreadyExists: return "entity already exists";
    case IoErrorKind::WouldBlock: return "operation would block";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::TimedOut: return "timed out";
    case IoErrorKind::WriteZero: return "write zero";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::Unsupported: return "unsupported";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::OutOfMemory: return "out of memory";
    case IoErrorKind::Other: return "other error";
  }
  // Reached only for a value outside the enumerators, such as an integer cast to the enum; it
  // reads the same as Other.
  return "other error";
}

namespace {

// Error numbers and their kinds; the first entry of a kind is the number
// that stands for it.
constexpr std::pair<int, IoErrorKind> kErrnoKinds[] = {
    {ENOENT, IoErrorKind::NotFound},
    {EACCES, IoErrorKind::PermissionDenied},
    {EPERM, IoErrorKind::PermissionDenied},
    {ECONNREFUSED, IoErrorKind::ConnectionRefused},
    {ECONNRESET, IoErrorKind::ConnectionReset},
    {ECONNABORTED, IoErrorKind::ConnectionAborted},
    {ENOTCONN, IoErrorKind::NotConnected},
    {EADDRINUSE, IoErrorKind::AddrInUse},
    {EADDRNOTAVAIL, IoErrorKind::AddrNotAvailable},
    {EPIPE, IoErrorKind::BrokenPipe},
    {EEXIST, IoErrorKind::AlreadyExists},
    {EAGAIN, IoErrorKind::WouldBlock},
    {EINVAL, IoErrorKind::InvalidInput},
    {ETIMEDOUT, IoErrorKind::TimedOut},
    {EINTR, IoErrorKind::Interrupted},
    {EOPNOTSUPP, IoErrorKind::Unsupported},
    {ENOSYS, IoErrorKind::Unsupported},
    {ENOMEM, IoErrorKind::OutOfMemory},
};

}  // namespace

IoError IoError::from_errno(int code) {
  // Linear search for the first entry with this number; both EACCES and EPERM give
  // PermissionDenied. A number with no entry becomes Other but still keeps its errno in os_code.
  const auto* it = std::ranges::find(kErrnoKinds, code, &std::pair<int, IoErrorKind>::first);
  return IoError{it == std::end(kErrnoKinds) ? IoErrorKind::Other : it->second, code, {}};
}

std::optional<int> IoError::system_code() const {
  // An error with its own errno returns it. A custom error (message, no errno) returns its empty
  // os_code. Only a kind-only copy reaches the reverse lookup below.
  if (os_code || !message.empty()) return os_code;
  // The first entry of the kind wins: a cloned PermissionDenied maps back to EACCES, not EPERM.
  // InvalidData, WriteZero, UnexpectedEof and Other have no entry and give none.
  const auto* it = std::ranges::find(kErrnoKinds, kind, &std::pair<int, IoErrorKind>::second);
  if (it == std::end(kErrnoKinds)) return std::nullopt;
  return it->first;
}

std::string IoError::text() const {
  // An errno takes precedence over a message when both are set.
  if (os_code) return OsError{*os_code}.text();
  if (!message.empty()) return message;
  return std::string(io_error_kind_text(kind));
}

std::optional<Utf8Error> Utf8Error::check(std::string_view bytes) {
  // The bytes are viewed as unsigned so that text::utf8_step can test lead and continuation bytes
  // by value.
  const std::span<const std::uint8_t> s(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  for (std::size_t i = 0; i < s.size();) {
    const text::Utf8Step step = text::utf8_step(s, i);
    if (!step.valid) {
      // A sequence cut off before its continuation bytes leaves error_len empty; py_exception then
      // counts the bad range as one byte.
      if (step.truncated) return Utf8Error{i, std::nullopt};
      return Utf8Error{i, static_cast<std::uint8_t>(step.length)};
    }
    // The scan relies on a valid step having a length of at least one; otherwise it would not
    // advance.
    i += step.length;
  }
  return std::nullopt;
}

std::string Utf8Error::text() const {
  // For example, error_len 2 at offset 7 reads "invalid utf-8 sequence of 2 bytes from index 7".
  if (error_len)
    return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *error_len, valid_up_to);
  return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

RmiError RmiError::from_json_error(std::string_view message, std::size_t line, std::size_t column) {
  // A line of 0 means the JSON layer reported no position, so the column is ignored as well.
  if (line == 0) return Json{std::string(message)};
  return Json{fmt::format("{} at line {} column {}", message, line, column)};
}

RmiError RmiError::clone() const {
  // Only SendFailed loses data in a copy: its errno and message are dropped and only the kind is
  // kept. Every other variant goes through the private copy constructor unchanged.
  if (const auto* e = get_if<SendFailed>()) return SendFailed{e->error.kind_only()};
  return RmiError(*this);
}

std::string RmiError::text() const {
  struct Visitor {
    std::string operator()(const Json& e) const { return "JSON error: " + e.message; }
    std::string operator()(const PacketStructure& e) const {
      return fmt::format("Rmi packet structure error: {}", e.message);
    }
    std::string operator()(const PacketTypeMismatch&) const {
      return "Packet type does not match expected type";
    }
    std::string operator()(const ResponseNotFulfilled& e) const { return std::string(e.text()); }
    std::string operator()(const Timeout&) const { return "Operation timed out"; }
    std::string operator()(const FeatureGate& e) const {
      return fmt::format("Rmi feature gate validation error: {}", e.error.text());
    }
    std::string operator()(const UnrecognizedPacket&) const {
      return "Received an unrecognized packet from the robot";
    }
    std::string operator()(const StringParse& e) const {
      return fmt::format("Failed to parse RMI string: {}", e.error.text());
    }
    std::string operator()(const FanucError& e) const {
      return fmt::format("Fanuc returned error#: {}", e.error.text());
    }
    std::string operator()(const SendFailed& e) const {
      return fmt::format("Failed to send data: {}", e.error.text());
    }
    std::string operator()(const Disconnected&) const { return "Fanuc appears to be disconnected"; }
    std::string operator()(const InitializeFailed& e) const {
      return fmt::format("Failed to initialize: {}", e.message);
    }
    std::string operator()(const SystemFault&) const {
      return "Rmi system fault or terminate received";
    }
    std::string operator()(const Aborted&) const {
      return "Instruction aborted before the controller answered it";
    }
    std::string operator()(const NotFinite& e) const {
      return fmt::format("{} is not a finite number: {}", e.member, e.value);
    }
  };
  // std::visit needs an overload for each of the 15 alternatives, so a new variant fails to
  // compile until Visitor handles it.
  return std::visit(Visitor{}, v_);
}

RmiError::PyException RmiError::py_exception() const {
  using K = PyException::Kind;
  PyException out;
  if (const auto* e = get_if<SendFailed>()) {
    // An OSError shows the system's text alone, as every other OSError does;
    // a system error is raised as the subclass of its number, so that a
    // broken connection is a ConnectionError wherever it is seen.
    out.kind = K::OS;
    out.message = e->error.text();
    // For a cloned error, system_code supplies the number that stands for the kind. A copy of a
    // broken-pipe error therefore still raises the EPIPE subclass.
    out.os_code = e->error.system_code();
    return out;
  }
  // Every kind other than OS carries the full text(), including its variant's prefix.
  out.message = text();
  if (const auto* e = get_if<StringParse>()) {
    out.kind = K::UnicodeDecode;
    out.start = e->error.valid_up_to;
    // The range covers the bad sequence. With valid_up_to 7 and error_len 2 it is 7..9; for a
    // sequence cut short, where error_len is empty, it is 7..8.
    out.end = e->error.valid_up_to + e->error.error_len.value_or(1);
  } else if (is<Disconnected>()) {
    // Only Disconnected and NotFinite get their own class. Timeout, FanucError and every other
    // variant keep the Runtime default.
    out.kind = K::Connection;
  } else if (is<NotFinite>()) {
    out.kind = K::Value;
  }
  return out;
}

}  // namespace korvane::rmi
