// Captures the records the logger writes, for tests that check what a piece
// of code logged. Records are written from any thread, hence the lock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.hpp"

namespace korvane::testing {

class LogCapture {
 public:
  explicit LogCapture(log::LogLevel level = log::LogLevel::Trace) : saved_(log::max_level()) {
    {
      std::lock_guard lock(mutex());
      store().clear();
    }
    log::set_max_level(level);
    log::set_record_sink(&sink);
  }
  ~LogCapture() {
    release();
    log::set_record_sink(nullptr);
    log::set_max_level(saved_);
    std::lock_guard lock(mutex());
    hold() = Hold{};
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> records() const {
    std::lock_guard lock(mutex());
    return store();
  }

  // The thread that logs a message starting with `prefix` stays in the
  // logger, as behind a slow standard error, until release() or for
  // `at_most`: what it does next comes that much later. Once only.
  void hold_at(std::string prefix, std::chrono::milliseconds at_most) {
    std::lock_guard lock(mutex());
    hold() = Hold{std::move(prefix), at_most, false, false};
  }
  // Whether a thread has reached the hold point, waiting up to `timeout`.
  bool wait_held(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex());
    return cv().wait_for(lock, timeout, [] { return hold().reached; });
  }
  void release() {
    std::lock_guard lock(mutex());
    hold().released = true;
    cv().notify_all();
  }

  // The part of each record after "] " without the final line break.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const std::string& r : records()) {
      const auto at = r.find("] ");
      out.push_back(r.substr(at + 2, r.size() - at - 3));
    }
    return out;
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::vector<std::string>& store() {
    static std::vector<std::string> s;
    return s;
  }
  struct Hold {
    std::optional<std::string> prefix;
    std::chrono::milliseconds at_most{0};
    bool reached = false, released = false;
  };
  static Hold& hold() {
    static Hold h;
    return h;
  }
  static std::condition_variable& cv() {
    static std::condition_variable c;
    return c;
  }
  static void sink(std::string_view record) {
    std::unique_lock lock(mutex());
    store().emplace_back(record);
    Hold& h = hold();
    const auto at = record.find("] ");
    if (!h.prefix || h.reached || at == std::string_view::npos || !record.substr(at + 2).starts_with(*h.prefix))
      return;
    h.reached = true;
    cv().notify_all();
    cv().wait_for(lock, h.at_most, [&] { return h.released; });
  }

  log::LogLevel saved_;
};

}  // namespace korvane::testing
