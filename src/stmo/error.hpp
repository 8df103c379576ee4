// The one error type of Stream Motion: every fallible operation of the
// datagram codec, the packet classes, the streaming thread, the driver and the
// handles returns it. Its Display text is what users see (in Python messages),
// its Debug form what the log records show.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "core/os_error.hpp"
#include "core/response_cell.hpp"

namespace korvane::stmo {

struct StreamMotionError {
  struct Timeout {};
  struct NotConnected {};
  struct NotStarted {};
  struct Io {
    OsError error;
  };
  // Fewer joint values than the template's axis count: holds the number given.
  struct JointDataSizeError {
    std::size_t given = 0;
  };
  // A template whose axis count is not 4 to 9. The whole count is kept: cut
  // to a byte, a template of 260 axes would be reported as one of 4.
  struct InvalidJointCount {
    std::size_t count = 0;
  };
  struct EncodingError {
    std::string text;
  };
  struct DecodingError {
    std::string text;
  };
  // A completion handle asked for its result before one was stored.
  using ResponseNotFulfilled = korvane::ResponseNotFulfilled;
  struct Other {
    std::string text;
  };

  // Variants in their declared order (the index is the variant's number).
  using Value = std::variant<Timeout, NotConnected, NotStarted, Io, JointDataSizeError,
                             InvalidJointCount, EncodingError, DecodingError,
                             ResponseNotFulfilled, Other>;
  Value value;

  template <class V>
    requires std::is_constructible_v<Value, V&&>
  StreamMotionError(V&& v) : value(std::forward<V>(v)) {}

  // An OS error of the timed-out kind is a plain Timeout; the OS error is dropped.
  static StreamMotionError from_os(OsError e);

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }

  // Display text, e.g. "Invalid Joint Count: 3", "I/O Error: ... (os error 111)".
  std::string text() const;
  // Debug form, e.g. "NotConnected", "InvalidJointCount(3)", "EncodingError(\"x\")";
  // `pretty` puts the payload on its own line, indented by four blanks.
  std::string debug(bool pretty = false) const;
};

// What ends the batches and control-loop waits of a controller that has sent
// no status for `silent`: an Other error whose text says how long.
StreamMotionError silence_error(Duration silent);

// The Debug form of an OS error as the logs show it:
// Os { code: 111, kind: ConnectionRefused, message: "Connection refused" }.
std::string os_error_debug(const OsError& e, bool pretty = false);

}  // namespace korvane::stmo
