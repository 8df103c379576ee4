// The JSON reader: exactly one value per text, with blanks, tabs, CR and LF
// allowed around it. Syntax errors carry the reader's texts and the line and
// column where they were found; arrays and objects nest at most 127 deep.
// Integers are kept exact (u64 / i64), other numbers are parsed to the
// correctly rounded double.
#pragma once

#include <cstddef>
#include <string_view>

#include "json/error.hpp"
#include "json/value.hpp"

namespace korvane::json {

// Depth budget: an opening bracket or brace that brings it to 0 fails with
// "recursion limit exceeded", so 127 levels read and 128 do not.
inline constexpr int max_depth_budget = 128;

// The whole text as one value; anything but blanks after it is "trailing
// characters".
Result<Value> read(std::string_view text);

// The first value of the text and the byte index just after it, without
// looking at what follows: for readers that judge the value before the rest of
// the line (a reply try that fails reports its own error, not the trailing
// text).
struct Prefix {
  Value value;
  std::size_t end = 0;
};
Result<Prefix> read_prefix(std::string_view text);

// Only blanks, tabs, CR and LF may follow index `from`; otherwise
// "trailing characters" at the first other character.
Result<void> expect_end(std::string_view text, std::size_t from);

}  // namespace korvane::json
