// Operating-system errors as values: an errno with the text every record and
// exception shows for it, "<system description> (os error <n>)".
#pragma once

#include <string>

namespace korvane {

struct OsError {
  int code = 0;

  // The current thread's errno.
  static OsError last();

  // The system's description of the error number alone.
  std::string description() const;
  // "<description> (os error <code>)".
  std::string text() const;

  friend bool operator==(const OsError&, const OsError&) = default;
};

}  // namespace korvane
