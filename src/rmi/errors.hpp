// The one error type of the RMI side (gates, driver configuration, framing,
// handshake, connection thread, submission, handles) and FANUC's error ids.
// Errors are values here; the Python layer maps them to exceptions in one place
// (errors_py.cpp).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/response_cell.hpp"
#include "json/error.hpp"
#include "rmi/gates.hpp"

namespace korvane::rmi {

// An error id from a reply's "ErrorID". The controller may send ids that this
// table does not know (newer firmware): the id is kept as received so the user
// still sees the number the controller sent.
class RmiProtocolError {
 public:
  static constexpr std::uint32_t kFirstKnown = 2556929;  // 0x270401
  static constexpr std::uint32_t kLastKnown = 2556981;   // 0x270435

  // 0 and the FANUC table only; any other id is refused and handed back.
  static std::expected<RmiProtocolError, std::uint32_t> try_from(std::uint32_t id);
  // Any id, as a reply reports it.
  static RmiProtocolError from_reply(std::uint32_t id) { return RmiProtocolError(id); }

  std::uint32_t id() const { return id_; }
  bool known() const;
  // FANUC's fixed text, or "Unrecognized FANUC Error ID" for 0 and unknown ids.
  std::string_view description() const;
  // "<description> (<id>)".
  std::string text() const;

  friend bool operator==(const RmiProtocolError&, const RmiProtocolError&) = default;

 private:
  explicit RmiProtocolError(std::uint32_t id) : id_(id) {}
  std::uint32_t id_;
};

// What the standard library knows of a failed read or write, independent of
// the errno that caused it.
enum class IoErrorKind : std::uint8_t {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  Unsupported,
  UnexpectedEof,
  OutOfMemory,
  Other,
};

std::string_view io_error_kind_text(IoErrorKind kind);

// A failed socket write or a closed hand-off queue.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::optional<int> os_code;  // the errno, when the system reported one
  std::string message;         // a message of our own, when there is no errno

  static IoError from_errno(int code);
  static IoError custom(IoErrorKind kind, std::string message) {
    return IoError{kind, std::nullopt, std::move(message)};
  }
  // The same kind without errno or message: what survives a copy of a stored
  // error (see RmiError::clone).
  IoError kind_only() const { return IoError{kind, std::nullopt, {}}; }
  // The error number of a system error: its own, or for a copy (no errno, no
  // message) the one that stands for its kind. None for an error of our own.
  std::optional<int> system_code() const;

  // "<system description> (os error <n>)", the message, or the kind's text.
  std::string text() const;
};

// Bytes from the controller that are not UTF-8.
struct Utf8Error {
  std::size_t valid_up_to = 0;             // offset of the first bad byte
  std::optional<std::uint8_t> error_len;   // length of the bad sequence; none: cut short

  // Checks a whole buffer.
  static std::optional<Utf8Error> check(std::string_view bytes);
  std::string text() const;
};

class RmiError {
 public:
  // Variants, in their fixed order.
  struct Json { std::string message; };
  struct PacketStructure { std::string message; };
  struct PacketTypeMismatch {};
  using ResponseNotFulfilled = korvane::ResponseNotFulfilled;
  struct Timeout {};
  struct FeatureGate { FeatureGateError error; };
  struct UnrecognizedPacket {};
  struct StringParse { Utf8Error error; };
  struct FanucError { RmiProtocolError error; };
  struct SendFailed { IoError error; };
  struct Disconnected {};
  struct InitializeFailed { std::string message; };
  struct SystemFault {};
  // An instruction in flight when an FRC_Abort was answered: the controller
  // dropped it and never answers it.
  struct Aborted {};
  // A request holding a number that JSON cannot carry (NaN or an infinity,
  // also a value too large for its 32-bit field): no controller could carry
  // it out, so it is refused before it is numbered or written. `member` is
  // its key path in the request ("JointAngle.J1").
  struct NotFinite {
    std::string member;
    double value = 0;
  };

  using Variant = std::variant<Json, PacketStructure, PacketTypeMismatch, ResponseNotFulfilled,
                               Timeout, FeatureGate, UnrecognizedPacket, StringParse, FanucError,
                               SendFailed, Disconnected, InitializeFailed, SystemFault, Aborted, NotFinite>;

  template <class V>
    requires std::is_constructible_v<Variant, V&&>
  RmiError(V&& v) : v_(std::forward<V>(v)) {}

  // The JSON layer's message, with " at line {} column {}" when it knows a line.
  static RmiError from_json_error(std::string_view message, std::size_t line, std::size_t column);
  static RmiError from_json_error(const json::Error& e) { return from_json_error(e.message, e.line, e.column); }
  // A reply whose "ErrorID" is not 0.
  static RmiError fanuc(std::uint32_t error_id) {
    return FanucError{RmiProtocolError::from_reply(error_id)};
  }

  // Stored errors are handed out as copies. An I/O error keeps only its kind,
  // as the system's message belongs to the failed call.
  RmiError clone() const;
  RmiError(RmiError&&) = default;
  RmiError& operator=(RmiError&&) = default;

  const Variant& variant() const { return v_; }
  std::size_t index() const { return v_.index(); }
  template <class V> bool is() const { return std::holds_alternative<V>(v_); }
  template <class V> const V* get_if() const { return std::get_if<V>(&v_); }

  std::string text() const;

  // The Python exception an error becomes: its class, its message and, for
  // UnicodeDecodeError, the bad byte range of the reply. Decided here so that
  // the binding layer only builds what this says.
  struct PyException {
    enum class Kind : std::uint8_t { Runtime, UnicodeDecode, OS, Connection, Value };
    Kind kind = Kind::Runtime;
    std::string message;
    std::size_t start = 0, end = 0;  // UnicodeDecode only
    // OS only: the error number whose OSError subclass is raised
    // (BrokenPipeError, ConnectionResetError, ...); none for plain OSError.
    std::optional<int> os_code;
  };
  PyException py_exception() const;

 private:
  RmiError(const RmiError&) = default;
  Variant v_;
};

template <class T>
using RmiResult = std::expected<T, RmiError>;

}  // namespace korvane::rmi
