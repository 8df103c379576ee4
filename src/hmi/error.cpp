/*
 * Builds and prints HmiError values. from_io turns a timed-out OS error into Timeout. copy
 * rebuilds OS-backed I/O errors as text-only ones. text gives the message that every Python
 * exception raised for an HMI failure carries.
 */
#include "hmi/error.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace korvane::hmi {

HmiError HmiError::from_io(IoError e) {
  // Only the ETIMEDOUT code becomes Timeout; any other OS code, and any I/O error without an OS
  // error, stays Io.
  if (auto os = e.os_error(); os && os->code == ETIMEDOUT) return Timeout{};
  return Io{std::move(e)};
}

HmiError HmiError::copy() const {
  if (const auto* io = std::get_if<Io>(&value)) {
    // Only Io errors of the Os kind are rebuilt; other Io kinds and every other variant are
    // returned as they are.
    if (io->error.kind() == IoError::Kind::Os) return Io{IoError::other(io->error.text())};
  }
  return *this;
}

std::string HmiError::text() const {
  struct Texts {
    std::string operator()(const Timeout&) const { return "Timeout"; }
    std::string operator()(const NotConnected&) const { return "Not connected"; }
    std::string operator()(const NotStarted&) const { return "Not started"; }
    std::string operator()(const Io& e) const { return fmt::format("I/O Error: {}", e.error.text()); }
    std::string operator()(const InvalidIntSize&) const {
      return "Invalid Int Size: out of range integral type conversion attempted";
    }
    std::string operator()(const ZeroIndex&) const { return "Zero Index"; }
    std::string operator()(const Encoding& e) const { return fmt::format("Frame codec Error: {}", e.text); }
    std::string operator()(const UnexpectedSequenceNumber& e) const {
      return fmt::format("Unexpected Sequence Number: {}", e.seq);
    }
    std::string operator()(const MalformedResponse&) const { return "Malformed Response"; }
    std::string operator()(const ResponseNotFulfilled& e) const { return std::string(e.text()); }
    std::string operator()(const Other& e) const { return fmt::format("Other Error: {}", e.text); }
    std::string operator()(const Refused& e) const {
      // Each status byte prints as two hex digits with a 0x prefix, e.g. major 5 and minor 26 give
      // "0x05 0x1a".
      return fmt::format("Request refused by the controller (status {:#04x} {:#04x})", e.major, e.minor);
    }
  };
  // std::visit needs an overload for each of the twelve alternatives, so a new variant without a
  // text here fails to compile.
  return std::visit(Texts{}, value);
}

}  // namespace korvane::hmi
