// The debug form of an I/O error.
#include "core/io_error.hpp"

#include <fmt/format.h>

namespace korvane {

// Os errors carry no text of their own, so the message comes from the system's description of the
// stored code.
std::string IoError::debug_text() const {
  switch (kind_) {
    case Kind::Os: return fmt::format("Os {{ code: {}, message: \"{}\" }}", code_, OsError{code_}.description());
    case Kind::InvalidInput: return fmt::format("Custom {{ kind: InvalidInput, error: \"{}\" }}", message_);
    case Kind::Other: return fmt::format("Custom {{ kind: Other, error: \"{}\" }}", message_);
  }
  // Reached only for a kind value outside the enumeration, which yields an empty text.
  return {};
}

}  // namespace korvane
