// The process-wide logger: one maximum level that every log call checks before
// it formats anything, and one installed logger that writes each record to
// standard error in a single write.
//
//   log::warn("korvane::rmi::driver", "reply {} had no handle", id);
//
// The log calls are function templates over fmt compile-time format strings, so
// a bad format is a compile error and a record above the maximum level costs
// one atomic load and one comparison.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace korvane::log {

// The level numbers are the ones the Python enum exposes, one to one.
enum class LogLevel : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE"; empty for Off.
std::string_view level_text(LogLevel level) noexcept;
// "Off", "Error", ... (the member names).
std::string_view level_name(LogLevel level) noexcept;

// The environment variable that holds the starting level.
inline constexpr const char* kLevelVariable = "KORVANE_LOG";

// ---- maximum level ------------------------------------------------------

LogLevel max_level() noexcept;
// Sets the maximum level as it stands (an import does this; it may lower it).
void set_max_level(LogLevel level) noexcept;
// Raises the maximum level to `level` if that is higher, as one atomic maximum
// so that concurrent raises are never lost; returns the level in effect after.
LogLevel raise_max_level(LogLevel level) noexcept;
// Whether a record at `level` is written (Off never is).
inline bool enabled(LogLevel level) noexcept;

// ---- starting level -----------------------------------------------------

// The starting level from the variable's value (nullptr when it is unset):
// unset, not UTF-8, or blank after trimming Unicode white space gives Warn;
// otherwise the ASCII-lower-cased text must be exactly one of "off", "error",
// "warn", "info", "debug", "trace", and anything else gives Warn.
LogLevel parse_level(const char* value_or_null) noexcept;

// ---- colour -------------------------------------------------------------

// What the colour decision reads; nullptr means the variable is unset.
struct ColourInputs {
  const char* no_color = nullptr;
  const char* clicolor_force = nullptr;
  const char* clicolor = nullptr;
  const char* term = nullptr;
  const char* ci = nullptr;
  bool stderr_is_terminal = false;
};

// Colour is on when NO_COLOR is unset or empty and either CLICOLOR_FORCE is set
// and not empty, or CLICOLOR is not "0", standard error is a terminal and one of
// TERM (set, not "dumb"), CLICOLOR (set) or CI (set) holds.
bool decide_colour(const ColourInputs& in) noexcept;
// The same, reading the process environment and isatty(2).
bool decide_colour_from_environment() noexcept;

// ---- installation -------------------------------------------------------

// Installs the standard-error logger once per process (the colour is decided
// then and never again), then sets the maximum level from KORVANE_LOG. Every
// call sets the level again, as every import does. Returns the level set.
LogLevel init_from_env() noexcept;
// Whether a logger is installed; without one, records go nowhere.
bool logger_installed() noexcept;
// Whether the installed logger writes colour.
bool logger_colour() noexcept;

// ---- records ------------------------------------------------------------

// One record, formatted in full and ended by a line break:
//   "[" time " " LEVEL(padded to 5) " " target "] " message "\n"
// `unix_secs` is the wall-clock time, shown in UTC to the second in RFC 3339
// form with "Z". An empty target is left out with its blank. Every line break
// inside the message is followed by four blanks. With `colour`, the brackets
// are bright black and the level text coloured, each followed by a reset.
std::string format_record(std::int64_t unix_secs, LogLevel level, std::string_view target,
                          std::string_view message, bool colour);

// Where finished records go instead of standard error while set: a test hook.
// The function receives every record as written (with the installed colour
// flag, no colour when no logger is installed) and is called from whichever
// thread logs, so it must synchronise itself. nullptr restores the default.
using RecordSink = void (*)(std::string_view record);
void set_record_sink(RecordSink sink) noexcept;

// Writes `text` to standard error (fd 2) in as few writes as the system
// allows, retrying interruptions; a failure is ignored. For the logger and for
// the reports of failed background threads.
void write_to_stderr(std::string_view text) noexcept;

namespace detail {
inline constexpr std::uint8_t level_number(LogLevel l) noexcept { return static_cast<std::uint8_t>(l); }
std::uint8_t max_level_number() noexcept;
// Formats the record with the current time and hands it to the sink or logger.
void write(LogLevel level, std::string_view target, std::string_view message) noexcept;
}  // namespace detail

inline bool enabled(LogLevel level) noexcept {
  const auto n = detail::level_number(level);
  return n != 0 && n <= detail::max_level_number();
}

// Writes one record at `level` if the maximum level admits it; the message is
// formatted only then.
template <class... Args>
void log(LogLevel level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (!enabled(level)) return;
  detail::write(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(LogLevel::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(LogLevel::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(LogLevel::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(LogLevel::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log(LogLevel::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace korvane::log
