// Captures the records the logger writes, for tests that check what a piece
// of code logged. Records are written from any thread, hence the lock.
#pragma once

#include <mutex>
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
    log::set_record_sink(nullptr);
    log::set_max_level(saved_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> records() const {
    std::lock_guard lock(mutex());
    return store();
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
  static void sink(std::string_view record) {
    std::lock_guard lock(mutex());
    store().emplace_back(record);
  }

  log::LogLevel saved_;
};

}  // namespace korvane::testing
