// The I/O error of the core's threads and sockets: an operating-system error,
// or one of our own with a kind and a text. Its debug form is the one the
// thread errors print.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/os_error.hpp"

namespace korvane {

// An I/O failure: an operating-system error, or one of our own with a kind and
// a text (an invalid scheduling setting, a closed hand-off).
class IoError {
 public:
  enum class Kind : std::uint8_t { Os, InvalidInput, Other };

  static IoError os(OsError e) { return IoError(Kind::Os, e.code, {}); }
  static IoError last_os() { return os(OsError::last()); }
  static IoError invalid_input(std::string text) { return IoError(Kind::InvalidInput, 0, std::move(text)); }
  static IoError other(std::string text) { return IoError(Kind::Other, 0, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  std::optional<OsError> os_error() const noexcept {
    if (kind_ != Kind::Os) return std::nullopt;
    return OsError{code_};
  }
  // The system's text with " (os error N)", or our own text.
  std::string text() const { return kind_ == Kind::Os ? OsError{code_}.text() : message_; }
  // A debug form: Os { code: 13, message: "Permission denied" }, or
  // Custom { kind: InvalidInput, error: "..." }.
  std::string debug_text() const;

  friend bool operator==(const IoError&, const IoError&) = default;

 private:
  IoError(Kind kind, int code, std::string message) : kind_(kind), code_(code), message_(std::move(message)) {}

  Kind kind_;
  int code_;
  std::string message_;
};

}  // namespace korvane
