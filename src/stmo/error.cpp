/*
 * Renders Stream Motion errors as text. text() gives a short message for each variant, and debug()
 * gives a nested Debug-style form, either on one line or pretty-printed with four-blank
 * indentation. An OS error's number is mapped to a kind name through a lookup table, and from_os
 * turns ETIMEDOUT into Timeout instead of Io. silence_error builds the Other error for a silent
 * controller, giving the silence in seconds to one decimal.
 */
#include "stmo/error.hpp"

#include "core/overload.hpp"
#include "core/text.hpp"

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

namespace korvane::stmo {

namespace {

// Pairs an OS error number with the kind name printed for it.
struct KindName {
  int code;
  std::string_view name;
};

// The kind each OS error number is reported as in Debug forms.
constexpr KindName kKinds[] = {
    {EPERM, "PermissionDenied"},     {EACCES, "PermissionDenied"},
    {ENOENT, "NotFound"},            {EINTR, "Interrupted"},
    {E2BIG, "ArgumentListTooLong"},  {EAGAIN, "WouldBlock"},
    {ENOMEM, "OutOfMemory"},         {EBUSY, "ResourceBusy"},
    {EEXIST, "AlreadyExists"},       {EXDEV, "CrossesDevices"},
    {ENOTDIR, "NotADirectory"},      {EISDIR, "IsADirectory"},
    {EINVAL, "InvalidInput"},        {ETXTBSY, "ExecutableFileBusy"},
    {EFBIG, "FileTooLarge"},         {ENOSPC, "StorageFull"},
    {ESPIPE, "NotSeekable"},         {EROFS, "ReadOnlyFilesystem"},
    {EMLINK, "TooManyLinks"},        {EPIPE, "BrokenPipe"},
    {EDEADLK, "Deadlock"},           {ENAMETOOLONG, "InvalidFilename"},
    {ENOSYS, "Unsupported"},         {ENOTEMPTY, "DirectoryNotEmpty"},
    {ELOOP, "FilesystemLoop"},       {EADDRINUSE, "AddrInUse"},
    {EADDRNOTAVAIL, "AddrNotAvailable"}, {ENETDOWN, "NetworkDown"},
    {ENETUNREACH, "NetworkUnreachable"}, {ECONNABORTED, "ConnectionAborted"},
    {ECONNRESET, "ConnectionReset"}, {ENOTCONN, "NotConnected"},
    {ETIMEDOUT, "TimedOut"},         {ECONNREFUSED, "ConnectionRefused"},
    {EHOSTUNREACH, "HostUnreachable"}, {ESTALE, "StaleNetworkFileHandle"},
    {EDQUOT, "FilesystemQuotaExceeded"},
};

// A linear search returning the first match. Several codes may share one name, as EPERM and EACCES
// do, and any code not listed gives "Uncategorized".
std::string_view kind_name(int code) {
  for (const auto& k : kKinds) {
    if (k.code == code) return k.name;
  }
  return "Uncategorized";
}

// Indents every line of `s` by four blanks (the pretty Debug nesting).
std::string indent(std::string_view s) {
  // Starting with four blanks indents the first line; every newline then adds four more. "a\nb"
  // becomes "    a\n    b", and a trailing newline leaves four blanks at the end.
  std::string out = "    ";
  for (char c : s) {
    out += c;
    if (c == '\n') out += "    ";
  }
  return out;
}

}  // namespace

std::string os_error_debug(const OsError& e, bool pretty) {
  const auto kind = kind_name(e.code);
  const auto message = text::quoted(e.description());
  // The pretty form puts each field on its own line with a trailing comma. The compact one is e.g.
  // "Os { code: 13, kind: PermissionDenied, message: "..." }".
  if (pretty) {
    return fmt::format("Os {{\n    code: {},\n    kind: {},\n    message: {},\n}}", e.code, kind,
                       message);
  }
  return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", e.code, kind, message);
}

StreamMotionError silence_error(Duration silent) {
  // The duration is converted to double seconds and printed to one decimal, so 2500 ms reads "2.5
  // s".
  return StreamMotionError::Other{
      fmt::format("No status from the controller for {:.1f} s", std::chrono::duration<double>(silent).count())};
}

StreamMotionError StreamMotionError::from_os(OsError e) {
  // A timed-out OS call becomes the plain Timeout variant; every other code is kept whole inside
  // Io.
  if (e.code == ETIMEDOUT) return Timeout{};
  return Io{e};
}

std::string StreamMotionError::text() const {
  using E = StreamMotionError;
  // The Overload holds one lambda for each variant, so std::visit gives every alternative its own
  // message.
  return std::visit(
      Overload{
          [](const E::Timeout&) -> std::string { return "Timeout"; },
          [](const E::NotConnected&) -> std::string { return "Not connected"; },
          [](const E::NotStarted&) -> std::string { return "Not started"; },
          [](const E::Io& v) { return fmt::format("I/O Error: {}", v.error.text()); },
          [](const E::JointDataSizeError& v) {
            return fmt::format("Joint data len is too small: {}", v.given);
          },
          [](const E::InvalidJointCount& v) {
            return fmt::format("Invalid Joint Count: {}", v.count);
          },
          [](const E::EncodingError& v) { return fmt::format("Encoding Error: {}", v.text); },
          [](const E::DecodingError& v) { return fmt::format("Decoding Error: {}", v.text); },
          [](const E::ResponseNotFulfilled& v) -> std::string { return std::string(v.text()); },
          [](const E::Other& v) { return fmt::format("Other Error: {}", v.text); },
      },
      value);
}

std::string StreamMotionError::debug(bool pretty) const {
  using E = StreamMotionError;
  // The variant's name plus its rendered contents. The contents are rendered with the same
  // `pretty` flag, so nested OS errors follow the outer layout.
  struct Parts {
    std::string_view name;
    std::string payload;  // empty: a variant without payload
  };
  const Parts p = std::visit(
      Overload{
          [](const E::Timeout&) { return Parts{"Timeout", {}}; },
          [](const E::NotConnected&) { return Parts{"NotConnected", {}}; },
          [](const E::NotStarted&) { return Parts{"NotStarted", {}}; },
          [&](const E::Io& v) { return Parts{"Io", os_error_debug(v.error, pretty)}; },
          [&](const E::JointDataSizeError& v) {
            return Parts{"JointDataSizeError",
                         pretty ? fmt::format("JointDataSizeError(\n    {},\n)", v.given)
                                : fmt::format("JointDataSizeError({})", v.given)};
          },
          [](const E::InvalidJointCount& v) {
            return Parts{"InvalidJointCount", fmt::format("{}", v.count)};
          },
          [](const E::EncodingError& v) { return Parts{"EncodingError", text::quoted(v.text)}; },
          [](const E::DecodingError& v) { return Parts{"DecodingError", text::quoted(v.text)}; },
          [](const E::ResponseNotFulfilled&) {
            return Parts{"ResponseNotFulfilled", "ResponseNotFulfilled"};
          },
          [](const E::Other& v) { return Parts{"Other", text::quoted(v.text)}; },
      },
      value);
  // Timeout, NotConnected and NotStarted print as their bare name, e.g. "Timeout". Text payloads
  // are quoted and never empty, so they always take the bracketed forms.
  if (p.payload.empty()) return std::string(p.name);
  // The payload is indented as a block, so InvalidJointCount with count 7 gives
  // "InvalidJointCount(\n    7,\n)".
  if (pretty) return fmt::format("{}(\n{},\n)", p.name, indent(p.payload));
  // In compact form the same error is "InvalidJointCount(7)".
  return fmt::format("{}({})", p.name, p.payload);
}

}  // namespace korvane::stmo
