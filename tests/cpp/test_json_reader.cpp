// The JSON reader: values, number kinds, strings, and every syntax error with
// its line and column.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "json/reader.hpp"
#include "json/sink.hpp"

using namespace korvane::json;

namespace {

// One malformed text with the exact message and the line and column the reader must report.
struct ErrorCase {
  std::string text;
  const char* message;
  std::size_t line;
  std::size_t column;
};

class ReaderError : public testing::TestWithParam<ErrorCase> {};

TEST_P(ReaderError, TextAndPosition) {
  const auto& c = GetParam();
  auto r = read(c.text);
  ASSERT_FALSE(r.has_value()) << c.text;
  EXPECT_EQ(r.error().message, c.message) << c.text;
  EXPECT_EQ(r.error().line, c.line) << c.text;
  EXPECT_EQ(r.error().column, c.column) << c.text;
  // The error's text() joins message, line and column in this one fixed form.
  EXPECT_EQ(r.error().text(), std::string(c.message) + " at line " + std::to_string(c.line) + " column " +
                                  std::to_string(c.column));
}

INSTANTIATE_TEST_SUITE_P(
    Syntax, ReaderError,
    testing::Values(
        ErrorCase{"", "EOF while parsing a value", 1, 0}, ErrorCase{"   ", "EOF while parsing a value", 1, 3},
        ErrorCase{"[", "EOF while parsing a list", 1, 1}, ErrorCase{"[1", "EOF while parsing a list", 1, 2},
        ErrorCase{"[1,", "EOF while parsing a value", 1, 3}, ErrorCase{"[1,]", "trailing comma", 1, 4},
        ErrorCase{"[,1]", "expected value", 1, 2}, ErrorCase{"[1 2]", "expected `,` or `]`", 1, 4},
        ErrorCase{"{", "EOF while parsing an object", 1, 1},
        ErrorCase{"{\"a\"", "EOF while parsing an object", 1, 4}, ErrorCase{"{\"a\" 1}", "expected `:`", 1, 6},
        ErrorCase{"{\"a\":1,}", "trailing comma", 1, 8}, ErrorCase{"{1:2}", "key must be a string", 1, 2},
        ErrorCase{"{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
        ErrorCase{"{\"a\":1,2}", "key must be a string", 1, 8}, ErrorCase{"{\"a\":1", "EOF while parsing an object", 1, 6},
        ErrorCase{"[1,2", "EOF while parsing a list", 1, 4}, ErrorCase{"{\"a\" ", "EOF while parsing an object", 1, 5},
        ErrorCase{"{\"a\":1,", "EOF while parsing a value", 1, 7}, ErrorCase{"{\"a\":", "EOF while parsing a value", 1, 5},
        ErrorCase{"nul", "EOF while parsing a value", 1, 3}, ErrorCase{"nulx", "expected ident", 1, 4},
        ErrorCase{"tru", "EOF while parsing a value", 1, 3}, ErrorCase{"fals3", "expected ident", 1, 5},
        ErrorCase{"x", "expected value", 1, 1}, ErrorCase{"01", "invalid number", 1, 2},
        ErrorCase{"-", "EOF while parsing a value", 1, 1}, ErrorCase{"-x", "invalid number", 1, 2},
        ErrorCase{"1.", "EOF while parsing a value", 1, 2}, ErrorCase{"1.x", "invalid number", 1, 3},
        ErrorCase{"1e", "EOF while parsing a value", 1, 2}, ErrorCase{"1e+", "EOF while parsing a value", 1, 3},
        ErrorCase{"1ex", "invalid number", 1, 3}, ErrorCase{"1e400", "number out of range", 1, 5},
        ErrorCase{"-1e400", "number out of range", 1, 6},
        ErrorCase{std::string(400, '9'), "number out of range", 1, 400},
        ErrorCase{"1e99999999999", "number out of range", 1, 12},
        ErrorCase{"\"abc", "EOF while parsing a string", 1, 4}, ErrorCase{"\"a\\x\"", "invalid escape", 1, 4},
        ErrorCase{"\"a\\", "EOF while parsing a string", 1, 3},
        ErrorCase{"\"\\u12\"", "EOF while parsing a string", 1, 6}, ErrorCase{"\"\\u12G4\"", "invalid escape", 1, 7},
        ErrorCase{"\"\\uDC00\"", "lone leading surrogate in hex escape", 1, 7},
        ErrorCase{"\"\\uD800\"", "unexpected end of hex escape", 1, 8},
        ErrorCase{"\"\\uD800\\n\"", "unexpected end of hex escape", 1, 9},
        ErrorCase{"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape", 1, 13},
        ErrorCase{"\"\\uD800", "EOF while parsing a string", 1, 7},
        ErrorCase{"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
        ErrorCase{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string", 2, 0},
        ErrorCase{"\"\xff\"", "invalid unicode code point", 1, 3},
        ErrorCase{"\"\xed\xa0\x80\"", "invalid unicode code point", 1, 5},
        ErrorCase{"1 2", "trailing characters", 1, 3}, ErrorCase{"{}x", "trailing characters", 1, 3},
        ErrorCase{"{} \r\n x", "trailing characters", 2, 2}, ErrorCase{"\n\n  x", "expected value", 3, 3},
        ErrorCase{"[1,\n2,\n]", "trailing comma", 3, 1},
        ErrorCase{std::string(128, '['), "recursion limit exceeded", 1, 128},
        ErrorCase{"{\"a\":" + std::string(127, '['), "recursion limit exceeded", 1, 132}));

// 127 opening brackets are accepted and 128 are not.
TEST(Reader, Depth127IsReadAnd128IsNot) {
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  auto r = read(ok);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  const Value* v = &*r;
  int depth = 0;
  // The walk counts descents below the outer list, so 127 levels give 126.
  while (v->is_array() && !v->items().empty()) {
    v = &v->items()[0];
    ++depth;
  }
  EXPECT_EQ(depth, 126);
  EXPECT_FALSE(read(std::string(128, '[') + std::string(128, ']')).has_value());
}

TEST(Reader, NumberKinds) {
  struct Case {
    const char* text;
    Kind kind;
  };
  // Integers that fit u64 are UInt, and negative ones that fit i64 are Int. Anything larger,
  // anything with a point or exponent, and negative zero become Float.
  for (auto [text, kind] : {Case{"0", Kind::UInt}, Case{"18446744073709551615", Kind::UInt},
                            Case{"18446744073709551616", Kind::Float}, Case{"-1", Kind::Int},
                            Case{"-9223372036854775808", Kind::Int}, Case{"-9223372036854775809", Kind::Float},
                            Case{"-0", Kind::Float}, Case{"1.0", Kind::Float}, Case{"1e2", Kind::Float},
                            Case{"1E+2", Kind::Float}, Case{"-0.0", Kind::Float}}) {
    auto r = read(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(r->kind(), kind) << text;
  }
  EXPECT_EQ(read("18446744073709551615")->as_u64(), 18446744073709551615u);
  EXPECT_EQ(read("-9223372036854775808")->as_i64(), INT64_MIN);
  // Negative zero keeps its sign as a Float.
  EXPECT_TRUE(std::signbit(read("-0")->as_f64()));
  EXPECT_EQ(read("18446744073709551616")->as_f64(), 18446744073709551616.0);
}

TEST(Reader, FloatsAreCorrectlyRounded) {
  // Literals whose nearest double naive digit-by-digit scaling gets wrong.
  for (const char* text : {"0.1", "2.2250738585072011e-308", "9007199254740993", "1.7976931348623157e308",
                           "4.9406564584124654e-324", "0.30000000000000004", "123456789012345678901234567890"}) {
    auto r = read(text);
    ASSERT_TRUE(r.has_value()) << text;
    // strtod serves as the correctly rounded reference.
    EXPECT_EQ(r->number(), std::strtod(text, nullptr)) << text;
  }
  // Underflow gives zero with its sign rather than an error. A huge exponent on a zero mantissa is
  // also zero, unlike 1e99999999999, which is out of range.
  EXPECT_EQ(read("1e-400")->as_f64(), 0.0);
  EXPECT_TRUE(std::signbit(read("-1e-400")->as_f64()));
  EXPECT_EQ(read("0e99999999999")->as_f64(), 0.0);
  EXPECT_EQ(read("1e-99999999999")->as_f64(), 0.0);
}

// Numbers take one of two roads: common shapes in one pass, the rest by the
// full rules. Both must give strtod's double and the same kinds, whatever the
// number of digits and where the point stands.
TEST(Reader, EveryNumberShapeIsCorrectlyRounded) {
  // A fixed-seed xorshift generator keeps the 20000 random cases the same on every run.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  char buf[64];
  for (int n = 0; n < 20000; ++n) {
    // Mantissas below 1000000007 are scaled by powers of two from 2^-60 to 2^19, covering small
    // fractions as well as large integers.
    const double magnitude = std::ldexp(static_cast<double>(next() % 1000000007u), static_cast<int>(next() % 80) - 60);
    const double v = (next() & 1) ? -magnitude : magnitude;
    // Precision from 0 to 23 in the fixed, general and exponent forms varies both the digit count
    // and where the point stands.
    const int precision = static_cast<int>(next() % 24);
    for (const char* format : {"%.*f", "%.*g", "%.*e"}) {
      std::snprintf(buf, sizeof buf, format, precision, v);
      auto r = read(buf);
      ASSERT_TRUE(r.has_value()) << buf;
      // Bit patterns are compared so that a difference only in the sign of zero also fails.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(r->number()), std::bit_cast<std::uint64_t>(std::strtod(buf, nullptr)))
          << buf;
    }
  }
  // Integers of 19 and 20 digits at the edges of the 64-bit kinds.
  for (const char* text : {"9999999999999999999", "-9999999999999999999", "1000000000000000000",
                           "-9223372036854775807", "-9223372036854775808", "-9223372036854775809",
                           "0.0000000000000000000000001", "123456789.12345678901", "1234567890123456789.5",
                           // Ties between two doubles, and just above one.
                           "9007199254740993.0", "9007199254740995.0", "9007199254740993.00001",
                           "-179.99899291992188", "0.0010000000474974513", "0.30000000000000004"}) {
    auto r = read(text);
    ASSERT_TRUE(r.has_value()) << text;
    EXPECT_EQ(r->number(), std::strtod(text, nullptr)) << text;
  }
  // Nineteen nines is below 2^64 and stays UInt; its negative is below INT64_MIN and becomes
  // Float.
  EXPECT_EQ(read("9999999999999999999")->kind(), Kind::UInt);
  EXPECT_EQ(read("-9999999999999999999")->kind(), Kind::Float);
}

// Strings are scanned eight bytes at a time: a stop (quote, escape, control
// character, end of text) is found at every offset of the word.
TEST(Reader, StringStopsAtEveryOffset) {
  // Runs of 0 to 19 letters move each stop across every offset of the eight-byte words the scanner
  // reads.
  for (std::size_t k = 0; k < 20; ++k) {
    const std::string run(k, 'a');
    EXPECT_EQ(read("\"" + run + "\"")->as_string(), run);
    EXPECT_EQ(read("\"" + run + "\\n" + run + "\"")->as_string(), run + "\n" + run);
    EXPECT_EQ(read("[\"" + run + "\",\"\xc3\xa9" + run + "\"]")->items()[1].as_string(), "\xc3\xa9" + run);
    auto control = read("\"" + run + "\x1f" + run + "\"");
    ASSERT_FALSE(control.has_value());
    // The opening quote is column 1 and the run fills columns 2 to k + 1, so the control byte sits
    // at k + 2.
    EXPECT_EQ(control.error().column, k + 2);
    auto open = read("\"" + run);
    ASSERT_FALSE(open.has_value());
    EXPECT_EQ(open.error().message, "EOF while parsing a string");
    // Unterminated text reports its last character, which is the run's end at k + 1.
    EXPECT_EQ(open.error().column, k + 1);
    auto bad = read("\"" + run + "\xff" + run + "\"");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "invalid unicode code point");
  }
}

TEST(Reader, StringsAndEscapes) {
  EXPECT_EQ(read(R"("\"\\\/\b\f\n\r\t")")->as_string(), "\"\\/\b\f\n\r\t");
  // The surrogate pair, written in either hex case, joins into one four-byte UTF-8 character.
  EXPECT_EQ(read(R"("\u00e9\uD83D\ude00x")")->as_string(), "\xc3\xa9\xf0\x9f\x98\x80x");
  // An escaped NUL is kept as a byte inside the string.
  EXPECT_EQ(read(R"("\u0000")")->as_string(), std::string(1, '\0'));
  EXPECT_EQ(read("\"caf\xc3\xa9\"")->as_string(), "caf\xc3\xa9");
}

TEST(Reader, ObjectsKeepOrderAndRepeatedKeys) {
  auto r = read(R"( {"b": 1, "a": [true, false, null], "b": {"c": "d"}} )");
  ASSERT_TRUE(r.has_value());
  const auto& m = r->members();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].key, "b");
  EXPECT_EQ(m[1].key, "a");
  EXPECT_EQ(m[2].key, "b");
  // find returns the first member with the key, the 1, not the later object.
  EXPECT_EQ(r->find("b")->as_u64(), 1u);
  EXPECT_EQ(m[1].value.items().size(), 3u);
  EXPECT_TRUE(m[2].value.is_object());
}

// A value holds one kind at a time; assigning one of its own elements to it
// keeps that element whole, and copies are deep.
TEST(Reader, ValuesMoveAndCopyWhole) {
  Value v = *read(R"([{"k":["a","b"]},2])");
  const Value copy = v;
  // v is assigned one of its own elements, and the moved element must survive the replacement of
  // the list that held it.
  v = std::move(v.items()[0]);
  ASSERT_TRUE(v.is_object());
  EXPECT_EQ(v.find("k")->items()[1].as_string(), "b");
  // The earlier copy still holds the original element, and it equals the moved one.
  EXPECT_EQ(copy.items()[0], v);
  // Copy-assign from a grandchild of v itself.
  v = v.members()[0].value.items()[0];
  EXPECT_EQ(v.as_string(), "a");
  // The copy is untouched by the changes to v, so copying was deep.
  EXPECT_EQ(copy.items()[1].as_u64(), 2u);
}

TEST(Reader, SpansAndPrefix) {
  const std::string text = "{\"a\" : 12, \"b\":[1]}  \r\n";
  auto r = read_prefix(text);
  ASSERT_TRUE(r.has_value());
  // end is the byte offset just past the closing brace. The trailing spaces and CRLF are left for
  // expect_end, which accepts whitespace.
  EXPECT_EQ(r->end, 19u);
  EXPECT_TRUE(expect_end(text, r->end).has_value());
  const auto& m = r->value.members();
  // Spans are 0-based byte offsets with exclusive ends: the colon is at 5, "12" spans 7 to 9, and
  // [1] spans 15 to 18.
  EXPECT_EQ(m[0].colon, 5u);
  EXPECT_EQ(m[0].value.begin(), 7u);
  EXPECT_EQ(m[0].value.end(), 9u);
  EXPECT_EQ(m[1].value.begin(), 15u);
  EXPECT_EQ(m[1].value.end(), 18u);
  // What follows is judged separately.
  auto p = read_prefix("[1] x");
  ASSERT_TRUE(p.has_value());
  // expect_end reports the x at column 5 in the usual error text.
  EXPECT_EQ(expect_end("[1] x", p->end).error().text(), "trailing characters at line 1 column 5");
}

TEST(Reader, CompactTextReadsBackEqual) {
  for (const char* text :
       {R"({"Command":"FRC_ReadCartesianPosition","ErrorID":0,"TimeTag":12,"Position":{"X":0.10000000149011612,"Y":-0.0,"Z":1e+300}})",
        R"([null,true,false,"a\u0001\"",-5,18446744073709551615,[],{},{"k":{"k":[1.5]}}])"}) {
    auto v = read(text);
    ASSERT_TRUE(v.has_value());
    const std::string compact = to_compact(*v);
    EXPECT_EQ(compact, text);
    auto back = read(compact);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, *v);
  }
}

}  // namespace
