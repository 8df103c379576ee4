// Template bodies of record.hpp.
#pragma once

#include "json/reader.hpp"
#include "json/record.hpp"

namespace korvane::json {

// Parses one value from the front of the text and passes it to `read`; the result type of `read`
// is also this function's return type.
template <class F>
auto read_text(std::string_view text, F&& read) -> decltype(read(std::declval<const Value&>())) {
  auto prefix = read_prefix(text);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  auto result = read(static_cast<const Value&>(prefix->value));
  // Errors from `read` are located within the text; parse and trailing-content errors are returned
  // as they are.
  if (!result) return std::unexpected(locate(std::move(result.error()), text));
  // Runs after `read`, so a reader error takes precedence over extra content after the value.
  if (auto end = expect_end(text, prefix->end); !end) return std::unexpected(std::move(end.error()));
  return result;
}

}  // namespace korvane::json
