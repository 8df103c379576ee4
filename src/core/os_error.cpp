#include "core/os_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace korvane {

OsError OsError::last() { return OsError{errno}; }

std::string OsError::description() const {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* s = strerror_r(code, buf, sizeof buf);
  return std::string(s);
}

std::string OsError::text() const { return fmt::format("{} (os error {})", description(), code); }

}  // namespace korvane
