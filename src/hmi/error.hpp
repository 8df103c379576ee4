// The one error type of the HMI connection and the HMI variables: every
// failure of a frame, of the connection thread, of the driver, of a handle or
// of a result caster is one of its variants. Its text is what Python shows.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/io_error.hpp"
#include "core/os_error.hpp"
#include "core/response_cell.hpp"

namespace korvane::hmi {

struct HmiError {
  struct Timeout {
    friend bool operator==(const Timeout&, const Timeout&) = default;
  };
  struct NotConnected {
    friend bool operator==(const NotConnected&, const NotConnected&) = default;
  };
  struct NotStarted {
    friend bool operator==(const NotStarted&, const NotStarted&) = default;
  };
  struct Io {
    IoError error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  // An integer that does not fit its field (an offset past 65535, a payload
  // beyond the frame's 16-bit length).
  struct InvalidIntSize {
    friend bool operator==(const InvalidIntSize&, const InvalidIntSize&) = default;
  };
  struct ZeroIndex {
    friend bool operator==(const ZeroIndex&, const ZeroIndex&) = default;
  };
  struct Encoding {
    std::string text;
    friend bool operator==(const Encoding&, const Encoding&) = default;
  };
  struct UnexpectedSequenceNumber {
    std::uint8_t seq = 0;
    friend bool operator==(const UnexpectedSequenceNumber&, const UnexpectedSequenceNumber&) = default;
  };
  struct MalformedResponse {
    friend bool operator==(const MalformedResponse&, const MalformedResponse&) = default;
  };
  using ResponseNotFulfilled = korvane::ResponseNotFulfilled;
  struct Other {
    std::string text;
    friend bool operator==(const Other&, const Other&) = default;
  };
  // The controller refused this one request (a 0xD1 reply) with its status
  // bytes; the connection and every other request go on.
  struct Refused {
    std::uint8_t major = 0;
    std::uint8_t minor = 0;
    friend bool operator==(const Refused&, const Refused&) = default;
  };

  // In their fixed order: the index is the variant's number.
  using Value = std::variant<Timeout, NotConnected, NotStarted, Io, InvalidIntSize, ZeroIndex, Encoding,
                             UnexpectedSequenceNumber, MalformedResponse, ResponseNotFulfilled, Other, Refused>;
  Value value;

  template <class V>
    requires std::is_constructible_v<Value, V&&>
  HmiError(V&& v) : value(std::forward<V>(v)) {}

  // An I/O error of the timed-out kind is Timeout; any other is Io.
  static HmiError from_io(IoError e);
  static HmiError from_os(OsError e) { return from_io(IoError::os(e)); }

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }

  // A copy that prints the same text; an OS error is carried over as its text
  // (no longer as a code), so a copy never aliases the original's state.
  HmiError copy() const;

  // "Timeout", "Not connected", "I/O Error: ...", "Zero Index", ...
  std::string text() const;

  friend bool operator==(const HmiError&, const HmiError&) = default;
};

}  // namespace korvane::hmi
