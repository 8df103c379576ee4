// The one error type of the JSON reader and of the record readers built on
// it: a message, and where the fault was found in the text (line and column,
// both 0 when the error has no position).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace korvane::json {

enum class Code : std::uint8_t {
  EofWhileParsingList,
  EofWhileParsingObject,
  EofWhileParsingString,
  EofWhileParsingValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedSomeIdent,
  ExpectedSomeValue,
  ExpectedDoubleQuote,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacterWhileParsingString,
  KeyMustBeAString,
  LoneLeadingSurrogateInHexEscape,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimitExceeded,
  // A well-formed value that does not fit what the caller reads (missing
  // field, invalid type, ...); the message says which.
  Data,
};

// The reader's own text of a syntax error code ("EOF while parsing a list").
std::string_view code_text(Code code);

// 1-based line and the column as the reader counts it (bytes before the
// index on its line), of a byte index in `text`.
struct Position {
  std::size_t line = 0;
  std::size_t column = 0;
  friend bool operator==(const Position&, const Position&) = default;
};
Position position_of(std::string_view text, std::size_t index);

struct Error {
  static constexpr std::size_t no_offset = static_cast<std::size_t>(-1);

  Code code = Code::Data;
  std::string message;
  std::size_t line = 0;  // 0: no position
  std::size_t column = 0;
  // Data errors found in a value read from text remember the byte index of
  // the fault here; `locate` turns it into line and column for readers that
  // report positions (those that read a text straight into a record).
  std::size_t offset = no_offset;

  // "<message>" or "<message> at line <l> column <c>".
  std::string text() const;

  friend bool operator==(const Error&, const Error&) = default;
};

// Gives a data error its line and column in `text` (from its offset); errors
// that have a position or no offset are returned unchanged.
Error locate(Error error, std::string_view text);

template <class T>
using Result = std::expected<T, Error>;

}  // namespace korvane::json
