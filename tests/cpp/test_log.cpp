// Record format, colour rules, starting level and the maximum level.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/log.hpp"
#include "log_capture.hpp"

namespace korvane::log {
namespace {

// A fixed epoch second keeps the formatted stamp the same on every run.
constexpr std::int64_t kSample = 1738311302;  // 2025-01-31T08:15:02Z

TEST(LogRecord, Format) {
  struct Case {
    LogLevel level;
    std::string_view target;
    std::string_view message;
    bool colour;
    std::string_view expected;
  };
  // A plain record is the stamp, the level padded to five columns, a space and the target, then
  // the bracket; with an empty target the space is dropped ("INFO ]"). Every newline in the
  // message, a trailing one included, is followed by a four-space indent. With colour, the
  // brackets and the padded level are wrapped in escape sequences, and the sequence differs for
  // each level.
  const Case cases[] = {
      {LogLevel::Warn, "korvane::rmi::driver", "a\nb", false,
       "[2025-01-31T08:15:02Z WARN  korvane::rmi::driver] a\n    b\n"},
      {LogLevel::Error, "korvane::hspo", "x", false, "[2025-01-31T08:15:02Z ERROR korvane::hspo] x\n"},
      {LogLevel::Info, "", "no target", false, "[2025-01-31T08:15:02Z INFO ] no target\n"},
      {LogLevel::Trace, "t", "one\n\ntwo\n", false, "[2025-01-31T08:15:02Z TRACE t] one\n    \n    two\n    \n"},
      {LogLevel::Error, "t", "m", true,
       "\x1b[90m[\x1b[0m2025-01-31T08:15:02Z \x1b[1;31mERROR\x1b[0m t\x1b[90m]\x1b[0m m\n"},
      {LogLevel::Warn, "t", "m", true, "\x1b[90m[\x1b[0m2025-01-31T08:15:02Z \x1b[33mWARN \x1b[0m t\x1b[90m]\x1b[0m m\n"},
      {LogLevel::Info, "t", "m", true, "\x1b[90m[\x1b[0m2025-01-31T08:15:02Z \x1b[32mINFO \x1b[0m t\x1b[90m]\x1b[0m m\n"},
      {LogLevel::Debug, "t", "m", true,
       "\x1b[90m[\x1b[0m2025-01-31T08:15:02Z \x1b[34mDEBUG\x1b[0m t\x1b[90m]\x1b[0m m\n"},
      {LogLevel::Trace, "t", "m", true,
       "\x1b[90m[\x1b[0m2025-01-31T08:15:02Z \x1b[36mTRACE\x1b[0m t\x1b[90m]\x1b[0m m\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_record(kSample, c.level, c.target, c.message, c.colour), c.expected);
  }
}

TEST(LogLevelParse, StartingLevel) {
  struct Case {
    const char* value;
    LogLevel level;
  };
  // Unset, empty or blank values give Warn. Surrounding whitespace, Unicode spaces included, is
  // trimmed and the name is matched without regard to case. Any other text, such as an alias, a
  // per-target directive, a number or malformed UTF-8, also gives Warn rather than an error.
  const Case cases[] = {
      {nullptr, LogLevel::Warn},
      {"", LogLevel::Warn},
      {" \t\n", LogLevel::Warn},
      {"  DEBUG\n", LogLevel::Debug},
      {"OFF", LogLevel::Off},
      {"error", LogLevel::Error},
      {"Info", LogLevel::Info},
      {"tRaCe", LogLevel::Trace},
      {"\xc2\xa0warn\xe3\x80\x80", LogLevel::Warn},   // no-break space, ideographic space
      {"\xe2\x80\x83" "debug", LogLevel::Debug},      // em space
      {"warning", LogLevel::Warn},
      {"rmi=debug", LogLevel::Warn},
      {"5", LogLevel::Warn},
      {"de bug", LogLevel::Warn},
      {"trace\xff", LogLevel::Warn},      // not UTF-8
      {"\xc0\xa0trace", LogLevel::Warn},  // overlong form
      {"\xed\xa0\x80off", LogLevel::Warn},  // surrogate
      {"off\xe2\x80", LogLevel::Warn},    // cut short
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_level(c.value), c.level) << (c.value ? c.value : "(unset)");
  }
}

TEST(LogColour, Decision) {
  struct Case {
    ColourInputs in;
    bool colour;
  };
  // Fields appear in the order NO_COLOR, CLICOLOR_FORCE, CLICOLOR, TERM, CI, then whether the
  // output is a terminal. A non-empty NO_COLOR wins over everything. A non-empty CLICOLOR_FORCE
  // gives colour without a terminal and over CLICOLOR=0. Otherwise a terminal is required: xterm
  // gives colour, while dumb or CLICOLOR=0 turn it off, and a missing TERM gives colour only when
  // CI or CLICOLOR is set.
  const Case cases[] = {
      {{nullptr, nullptr, nullptr, "xterm", nullptr, true}, true},
      {{nullptr, nullptr, nullptr, "xterm", nullptr, false}, false},  // not a terminal
      {{nullptr, nullptr, nullptr, "dumb", nullptr, true}, false},
      {{nullptr, nullptr, nullptr, nullptr, nullptr, true}, false},
      {{nullptr, nullptr, nullptr, nullptr, "", true}, true},         // CI set
      {{nullptr, nullptr, "1", nullptr, nullptr, true}, true},        // CLICOLOR set
      {{nullptr, nullptr, "0", "xterm", nullptr, true}, false},
      {{nullptr, "1", nullptr, nullptr, nullptr, false}, true},       // forced
      {{nullptr, "1", "0", nullptr, nullptr, false}, true},
      {{nullptr, "", nullptr, nullptr, nullptr, false}, false},        // forced only when not empty
      {{"1", "1", nullptr, "xterm", nullptr, true}, false},
      {{"", "1", nullptr, nullptr, nullptr, false}, true},             // empty NO_COLOR is unset
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(decide_colour(cases[i].in), cases[i].colour) << "case " << i;
  }
}

TEST(LogLevelMax, RaiseOnlyRaisesAndConcurrentRaisesAreNotLost) {
  // The maximum level is process-wide state, so it is saved here and restored at the end for the
  // other tests.
  const LogLevel saved = max_level();
  set_max_level(LogLevel::Off);
  // raise_max_level returns the level in force after the call and never lowers it: Error after
  // Info leaves Info.
  EXPECT_EQ(raise_max_level(LogLevel::Off), LogLevel::Off);
  EXPECT_EQ(raise_max_level(LogLevel::Info), LogLevel::Info);
  EXPECT_EQ(raise_max_level(LogLevel::Error), LogLevel::Info);
  set_max_level(LogLevel::Off);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // Each thread casts the values 1 to 5 in turn, and the test expects Trace at the end, so a
      // raise lost to a race between threads shows up as a lower final level.
      for (int i = 0; i < 1000; ++i) raise_max_level(static_cast<LogLevel>(1 + (t + i) % 5));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(max_level(), LogLevel::Trace);
  set_max_level(saved);
}

// Counts how often it is formatted.
struct Counted {
  // A static counter shared by every test; the test below resets it before counting.
  static inline int formatted = 0;
};

}  // namespace
}  // namespace korvane::log

template <>
struct fmt::formatter<korvane::log::Counted> : fmt::formatter<int> {
  // Counts each formatting and always prints 7, so the captured messages show whether the
  // arguments were formatted.
  auto format(const korvane::log::Counted&, format_context& ctx) const {
    ++korvane::log::Counted::formatted;
    return fmt::formatter<int>::format(7, ctx);
  }
};

namespace korvane::log {
namespace {

TEST(LogCalls, FormatOnlyWhenTheLevelAdmits) {
  // The capture admits Warn and higher, so only warn and error should reach it.
  testing::LogCapture capture(LogLevel::Warn);
  Counted::formatted = 0;
  debug("korvane::test", "{}", Counted{});
  info("korvane::test", "{}", Counted{});
  // Calls below the level return before touching their arguments, so the formatter never runs.
  EXPECT_EQ(Counted::formatted, 0);
  warn("korvane::test", "value {}", Counted{});
  error("korvane::test", "value {}", Counted{});
  EXPECT_EQ(Counted::formatted, 2);
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"value 7", "value 7"}));
  // At Off even an error is dropped before it reaches the capture, which keeps its two earlier
  // records.
  set_max_level(LogLevel::Off);
  error("korvane::test", "dropped");
  EXPECT_EQ(capture.records().size(), 2u);
}

}  // namespace
}  // namespace korvane::log
