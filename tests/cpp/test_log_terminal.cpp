// The logger's colour decision against a real terminal: each case runs in a
// child process whose standard error is the slave side of a pseudo-terminal
// (or a pipe), with the colour variables set as the case says. The child is a
// fresh run of this program (the logger is installed once per process, so a
// forked copy of a process that installed it already would decide nothing).
#include <gtest/gtest.h>

#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "core/log.hpp"

namespace {

constexpr const char* kChildVariable = "KORVANE_TEST_LOG_CHILD";

// In the child, before any test runs: install the logger, write one record, leave.
[[maybe_unused]] const bool kIsChild = [] {
  if (std::getenv(kChildVariable) == nullptr) return false;
  korvane::log::init_from_env();
  korvane::log::info("korvane::test", "hello");
  std::_Exit(0);
}();

struct Case {
  const char* name;
  bool terminal;
  const char* no_color;
  const char* clicolor_force;
  const char* clicolor;
  const char* term;
  bool colour;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void set_or_unset(const char* name, const char* value) {
  if (value) setenv(name, value, 1);
  else unsetenv(name);
}

// Returns what the child wrote to its standard error.
std::string run_child(const Case& c) {
  int master = -1, slave = -1;
  int pipe_fds[2] = {-1, -1};
  if (c.terminal) {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return "openpty failed";
  } else {
    if (pipe(pipe_fds) != 0) return "pipe failed";
    master = pipe_fds[0];
    slave = pipe_fds[1];
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(slave, 2);
    close(master);
    set_or_unset("NO_COLOR", c.no_color);
    set_or_unset("CLICOLOR_FORCE", c.clicolor_force);
    set_or_unset("CLICOLOR", c.clicolor);
    set_or_unset("TERM", c.term);
    unsetenv("CI");
    setenv("KORVANE_LOG", "info", 1);
    setenv(kChildVariable, "1", 1);
    execl("/proc/self/exe", "korvane_tests", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(slave);
  std::string out;
  char buf[512];
  for (;;) {
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO on a pty once the child is gone
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

class LogTerminal : public ::testing::TestWithParam<Case> {};

TEST_P(LogTerminal, ColourFollowsTerminalAndVariables) {
  const Case& c = GetParam();
  const std::string out = run_child(c);
  EXPECT_EQ(out.find('\x1b') != std::string::npos, c.colour) << out;
  // Without its escape sequences the record reads the same either way (a
  // terminal turns the line break into CR LF).
  const std::string plain = std::regex_replace(out, std::regex("\x1b\\[[0-9;]*m"), "");
  EXPECT_TRUE(std::regex_match(plain, std::regex(R"(\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ INFO  korvane::test\] hello\r?\n)")))
      << plain;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogTerminal,
    ::testing::Values(Case{"tty_with_term", true, nullptr, nullptr, nullptr, "xterm", true},
                      Case{"tty_dumb_term", true, nullptr, nullptr, nullptr, "dumb", false},
                      Case{"tty_no_color", true, "1", nullptr, nullptr, "xterm", false},
                      Case{"tty_empty_no_color", true, "", nullptr, nullptr, "xterm", true},
                      Case{"tty_clicolor_0", true, nullptr, nullptr, "0", "xterm", false},
                      Case{"tty_clicolor_set_no_term", true, nullptr, nullptr, "1", nullptr, true},
                      Case{"pipe", false, nullptr, nullptr, nullptr, "xterm", false},
                      Case{"pipe_forced", false, nullptr, "1", nullptr, nullptr, true},
                      Case{"pipe_forced_but_no_color", false, "1", "1", nullptr, nullptr, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
