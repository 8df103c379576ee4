// The process-wide logger: maximum level, starting level from the environment,
// colour decision, record format and the write to standard error.
#include "core/log.hpp"

#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace korvane::log {

namespace {

// Holds the raw level number. Zero is Off, the first word in parse_level's table, so nothing
// passes the level check until a level is set.
std::atomic<std::uint8_t> g_max_level{0};
// Set once by init_from_env. Without it, and with no sink, detail::write drops every record.
std::atomic<bool> g_installed{false};
std::atomic<bool> g_colour{false};
// When set, finished records go to this function instead of standard error.
std::atomic<RecordSink> g_sink{nullptr};
std::once_flag g_install_once;

// Any stored number above Trace reads back as Trace.
constexpr LogLevel clamp_level(std::uint8_t n) noexcept {
  return n > static_cast<std::uint8_t>(LogLevel::Trace) ? LogLevel::Trace : static_cast<LogLevel>(n);
}

// Decodes one UTF-8 sequence at s[i] (strictly: no overlong forms, no
// surrogates, nothing above U+10FFFF). Returns the code point and advances i,
// or returns -1 for invalid input.
long decode_utf8(std::string_view s, std::size_t& i) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len;
  long cp;
  long min;
  // Lead bytes follow the patterns 110xxxxx, 1110xxxx and 11110xxx. A stray continuation byte or a
  // byte of 0xF8 and above falls to the else branch and is rejected.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  // A sequence cut short by the end of the text is invalid.
  if (s.size() - i < len) return -1;
  for (std::size_t k = 1; k < len; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return -1;
    // For example, C3 A9 starts with cp = 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The minimum rejects overlong forms; for example, C0 80 decodes to 0, which is below 0x80.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += len;
  return cp;
}

// The Unicode White_Space property.
constexpr bool is_unicode_space(long cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// These are standard ANSI terminal colour sequences, one per level. Off has none.
std::string_view level_colour(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Error: return "\x1b[1;31m";
    case LogLevel::Warn: return "\x1b[33m";
    case LogLevel::Info: return "\x1b[32m";
    case LogLevel::Debug: return "\x1b[34m";
    case LogLevel::Trace: return "\x1b[36m";
    case LogLevel::Off: break;
  }
  return "";
}

constexpr std::string_view kBracketColour = "\x1b[90m";
constexpr std::string_view kReset = "\x1b[0m";

bool set_and_not_empty(const char* v) noexcept { return v != nullptr && v[0] != '\0'; }

}  // namespace

void write_to_stderr(std::string_view text) noexcept {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    // Descriptor 2 is standard error. A partial write advances the pointer and loops until all
    // bytes are written.
    const ssize_t n = ::write(2, p, left);
    if (n < 0) {
      // A signal interrupted the call before anything was written, so the write is retried.
      if (errno == EINTR) continue;
      return;  // nothing sensible to do with a failed diagnostic write
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::string_view level_text(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Error: return "ERROR";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Info: return "INFO";
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Trace: return "TRACE";
    case LogLevel::Off: break;
  }
  return "";
}

std::string_view level_name(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Off: return "Off";
    case LogLevel::Error: return "Error";
    case LogLevel::Warn: return "Warn";
    case LogLevel::Info: return "Info";
    case LogLevel::Debug: return "Debug";
    case LogLevel::Trace: return "Trace";
  }
  return "";
}

LogLevel max_level() noexcept { return clamp_level(g_max_level.load(std::memory_order_relaxed)); }

void set_max_level(LogLevel level) noexcept {
  g_max_level.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

// The stored level only ever rises. On failure, compare_exchange_weak reloads current, so the loop
// stops once the stored value is already high enough. From Warn, raising to Debug stores 4 and
// returns Debug. From Trace, raising to Info changes nothing and returns Trace.
LogLevel raise_max_level(LogLevel level) noexcept {
  const auto wanted = static_cast<std::uint8_t>(level);
  std::uint8_t current = g_max_level.load(std::memory_order_relaxed);
  while (current < wanted && !g_max_level.compare_exchange_weak(current, wanted, std::memory_order_relaxed)) {
  }
  return clamp_level(current < wanted ? wanted : current);
}

namespace detail {
// Returns the raw stored number, without clamping.
std::uint8_t max_level_number() noexcept { return g_max_level.load(std::memory_order_relaxed); }
}  // namespace detail

LogLevel parse_level(const char* value_or_null) noexcept {
  // An unset variable, invalid UTF-8, an all-blank value and an unknown word all fall back to
  // Warn.
  if (value_or_null == nullptr) return LogLevel::Warn;
  const std::string_view raw(value_or_null);

  // Validate the whole value and find the first and last characters that are
  // not white space.
  std::size_t begin = raw.size();
  std::size_t end = 0;
  // For example, "  Debug\n" gives begin 2 and end 7, so the word is "Debug". Any Unicode white
  // space is trimmed, not only ASCII spaces.
  for (std::size_t i = 0; i < raw.size();) {
    const std::size_t at = i;
    const long cp = decode_utf8(raw, i);
    if (cp < 0) return LogLevel::Warn;
    if (!is_unicode_space(cp)) {
      if (begin == raw.size()) begin = at;
      end = i;
    }
  }
  if (begin >= end) return LogLevel::Warn;

  const std::string_view word = raw.substr(begin, end - begin);
  static constexpr std::string_view kWords[] = {"off", "error", "warn", "info", "debug", "trace"};
  for (std::size_t n = 0; n < std::size(kWords); ++n) {
    const std::string_view w = kWords[n];
    if (w.size() != word.size()) continue;
    bool same = true;
    for (std::size_t k = 0; k < w.size() && same; ++k) {
      char c = word[k];
      // Only ASCII letters are lowered, so "DEBUG" matches and non-ASCII look-alikes never do.
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == w[k];
    }
    // The table follows the enumeration's order, so the index is the level: "warn" at index 2 is
    // Warn.
    if (same) return static_cast<LogLevel>(n);
  }
  return LogLevel::Warn;
}

bool decide_colour(const ColourInputs& in) noexcept {
  // Precedence: a non-empty NO_COLOR beats everything, then a non-empty CLICOLOR_FORCE, then
  // CLICOLOR set to "0", and only then the terminal checks.
  if (set_and_not_empty(in.no_color)) return false;
  if (set_and_not_empty(in.clicolor_force)) return true;
  if (in.clicolor != nullptr && std::strcmp(in.clicolor, "0") == 0) return false;
  if (!in.stderr_is_terminal) return false;
  const bool term_ok = in.term != nullptr && std::strcmp(in.term, "dumb") != 0;
  // On a terminal, colour is used when TERM is set and is not "dumb", or when CLICOLOR or CI is
  // set at all, even to an empty value.
  return term_ok || in.clicolor != nullptr || in.ci != nullptr;
}

bool decide_colour_from_environment() noexcept {
  ColourInputs in;
  in.no_color = std::getenv("NO_COLOR");
  in.clicolor_force = std::getenv("CLICOLOR_FORCE");
  in.clicolor = std::getenv("CLICOLOR");
  in.term = std::getenv("TERM");
  in.ci = std::getenv("CI");
  in.stderr_is_terminal = ::isatty(2) == 1;
  return decide_colour(in);
}

LogLevel init_from_env() noexcept {
  // The level is re-read on every call, while the colour choice is made only once.
  const LogLevel level = parse_level(std::getenv(kLevelVariable));
  std::call_once(g_install_once, [] {
    g_colour.store(decide_colour_from_environment(), std::memory_order_relaxed);
    // This release store pairs with the acquire load in logger_installed, so any thread that sees
    // the flag also sees the stored colour choice.
    g_installed.store(true, std::memory_order_release);
  });
  // The level is set, not raised, so a later call can lower it again.
  set_max_level(level);
  return level;
}

bool logger_installed() noexcept { return g_installed.load(std::memory_order_acquire); }
bool logger_colour() noexcept { return logger_installed() && g_colour.load(std::memory_order_relaxed); }

std::string format_record(std::int64_t unix_secs, LogLevel level, std::string_view target, std::string_view message,
                          bool colour) {
  std::tm tm{};
  const time_t t = static_cast<time_t>(unix_secs);
  // The time is taken in UTC, which matches the Z suffix of the timestamp.
  gmtime_r(&t, &tm);

  std::string out;
  // The 48 bytes are room for the brackets, timestamp and level, added to the lengths of the
  // target and message.
  out.reserve(48 + target.size() + message.size());
  const auto styled = [&](std::string_view style, std::string_view text) {
    if (colour) out += style;
    out += text;
    if (colour) out += kReset;
  };
  styled(kBracketColour, "[");
  out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
  // The level is padded to five characters, so records read like "[...Z INFO  net] message", with
  // the shorter names aligned to ERROR.
  styled(level_colour(level), fmt::format("{:<5}", level_text(level)));
  if (!target.empty()) {
    out += ' ';
    out += target;
  }
  styled(kBracketColour, "]");
  out += ' ';
  // Every line after the first is indented four spaces, which keeps multi-line messages under
  // their header.
  for (char c : message) {
    out += c;
    if (c == '\n') out += "    ";
  }
  out += '\n';
  return out;
}

void set_record_sink(RecordSink sink) noexcept { g_sink.store(sink, std::memory_order_release); }

namespace detail {

void write(LogLevel level, std::string_view target, std::string_view message) noexcept {
  const RecordSink sink = g_sink.load(std::memory_order_acquire);
  // Before init_from_env and with no sink, the record is dropped without being formatted.
  if (sink == nullptr && !logger_installed()) return;
  try {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    // Colour applies to sink records as well whenever the installed logger chose colour.
    const std::string record = format_record(now.tv_sec, level, target, message, logger_colour());
    if (sink != nullptr) {
      sink(record);
    } else {
      write_to_stderr(record);
    }
  } catch (...) {
    // Out of memory while formatting a diagnostic: drop the record.
  }
}

}  // namespace detail

}  // namespace korvane::log
