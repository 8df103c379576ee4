// Texts and positions of JSON errors.
#include "json/error.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace korvane::json {

// Every enumerator of Code has its own case, so a new code needs a case here or it falls through
// to the generic text below.
std::string_view code_text(Code code) {
  switch (code) {
    case Code::EofWhileParsingList: return "EOF while parsing a list";
    case Code::EofWhileParsingObject: return "EOF while parsing an object";
    case Code::EofWhileParsingString: return "EOF while parsing a string";
    case Code::EofWhileParsingValue: return "EOF while parsing a value";
    case Code::ExpectedColon: return "expected `:`";
    case Code::ExpectedListCommaOrEnd: return "expected `,` or `]`";
    case Code::ExpectedObjectCommaOrEnd: return "expected `,` or `}`";
    case Code::ExpectedSomeIdent: return "expected ident";
    case Code::ExpectedSomeValue: return "expected value";
    case Code::ExpectedDoubleQuote: return "expected `\"`";
    case Code::InvalidEscape: return "invalid escape";
    case Code::InvalidNumber: return "invalid number";
    case Code::NumberOutOfRange: return "number out of range";
    case Code::InvalidUnicodeCodePoint: return "invalid unicode code point";
    case Code::ControlCharacterWhileParsingString:
      return "control character (\\u0000-\\u001F) found while parsing a string";
    case Code::KeyMustBeAString: return "key must be a string";
    case Code::LoneLeadingSurrogateInHexEscape: return "lone leading surrogate in hex escape";
    case Code::TrailingComma: return "trailing comma";
    case Code::TrailingCharacters: return "trailing characters";
    case Code::UnexpectedEndOfHexEscape: return "unexpected end of hex escape";
    case Code::RecursionLimitExceeded: return "recursion limit exceeded";
    case Code::Data: return "invalid data";
  }
  // Reached only for a value outside the enumerators, which then gets the same text as Code::Data.
  return "invalid data";
}

Position position_of(std::string_view text, std::size_t index) {
  // An index past the end is clamped, so it reports the position just after the last byte.
  index = std::min(index, text.size());
  const std::string_view before = text.substr(0, index);
  const std::size_t nl = before.rfind('\n');
  const std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  const auto lines = static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  return Position{1 + lines, index - line_start};
}

std::string Error::text() const {
  // A line of 0 marks an error without position, so only the message is given.
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

Error locate(Error error, std::string_view text) {
  // A nonzero line is taken as already placed, so calling locate again leaves the error unchanged.
  if (error.line != 0 || error.offset == Error::no_offset) return error;
  const Position p = position_of(text, error.offset);
  error.line = p.line;
  error.column = p.column;
  return error;
}

}  // namespace korvane::json
