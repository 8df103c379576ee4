// Record and tagged-union reads: object and array forms, the data-error texts,
// and positions when a text is read straight into a record.
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>

#include "json/reader.hpp"
#include "json/record.hpp"

using namespace korvane::json;

namespace {

// A reply with optional fields, described once as a field table.
struct ErrorReply {
  // A required u32 read from ErrorID.
  std::uint32_t error = 0;
  // Optional fields are std::optional; a missing or null entry leaves them empty.
  std::optional<std::uint8_t> count;
  std::string data;
  std::optional<std::string> data2;
};
// Field order gives the index passed to the callback and the position in the array form. true
// marks the two optional fields, which may be absent.
constexpr std::array<Field, 4> error_reply_fields{
    {{"ErrorID"}, {"Count", true}, {"ErrorData"}, {"ErrorData2", true}}};

// read_record hands each present field's index and value to the callback, which stores it with
// get_into. With Origin::Buffer the errors carry no position.
Result<ErrorReply> read_error_reply(const RecordView& view, Origin origin = Origin::Buffer) {
  ErrorReply out;
  auto r = read_record(
      view, "FrcReadErrorResponse", error_reply_fields,
      [&](std::size_t i, const Value& v) -> Result<void> {
        switch (i) {
          case 0: return get_into(v, out.error);
          case 1: return get_into(v, out.count);
          case 2: return get_into(v, out.data);
          // Index 3, ErrorData2, is the only one left for default.
          default: return get_into(v, out.data2);
        }
      },
      origin);
  // The first error from read_record or from a callback is passed on unchanged.
  if (!r) return std::unexpected(r.error());
  return out;
}

Result<ErrorReply> read_error_reply(const Value& v) {
  // Only objects and arrays can hold the record; anything else is an invalid type named after the
  // struct.
  if (!v.is_object() && !v.is_array()) return std::unexpected(invalid_type(v, "struct FrcReadErrorResponse"));
  return read_error_reply(v.is_object() ? RecordView::of_object(v) : RecordView::of_array(v));
}

struct RecordCase {
  const char* json;
  const char* error;  // nullptr: reads
};

class RecordRead : public testing::TestWithParam<RecordCase> {};

TEST_P(RecordRead, ObjectAndArrayForms) {
  auto v = read(GetParam().json);
  ASSERT_TRUE(v.has_value()) << v.error().text();
  auto r = read_error_reply(*v);
  if (GetParam().error == nullptr) {
    EXPECT_TRUE(r.has_value()) << r.error().text();
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), GetParam().error);  // no position in a buffered read
  }
}

// Unknown keys are skipped and an optional field may be null, but a repeat fails even for a null
// optional. Out-of-range integers give invalid value, and wrong kinds give invalid type. In array
// form trailing optionals may be omitted. A short array reports the position of the first missing
// required field, so [0] gives 2 because the optional Count at 1 is passed over. Too many elements
// report the real length.
INSTANTIATE_TEST_SUITE_P(
    Texts, RecordRead,
    testing::Values(
        RecordCase{R"({"ErrorID":0,"ErrorData":"x"})", nullptr},
        RecordCase{R"({"ErrorData":"x","Other":[{}],"ErrorID":0,"Count":null})", nullptr},
        RecordCase{R"({"ErrorID":0})", "missing field `ErrorData`"},
        RecordCase{R"({"ErrorData":"x"})", "missing field `ErrorID`"},
        RecordCase{R"({"ErrorID":0,"ErrorID":0,"ErrorData":"x"})", "duplicate field `ErrorID`"},
        RecordCase{R"({"ErrorID":0,"Count":null,"Count":1,"ErrorData":"x"})", "duplicate field `Count`"},
        RecordCase{R"({"ErrorID":4294967296,"ErrorData":"x"})", "invalid value: integer `4294967296`, expected u32"},
        RecordCase{R"({"ErrorID":-1,"ErrorData":"x"})", "invalid value: integer `-1`, expected u32"},
        RecordCase{R"({"ErrorID":1.0,"ErrorData":"x"})", "invalid type: floating point `1.0`, expected u32"},
        RecordCase{R"({"ErrorID":"0","ErrorData":"x"})", "invalid type: string \"0\", expected u32"},
        RecordCase{R"({"ErrorID":null,"ErrorData":"x"})", "invalid type: null, expected u32"},
        RecordCase{R"({"ErrorID":0,"Count":256,"ErrorData":"x"})", "invalid value: integer `256`, expected u8"},
        RecordCase{R"({"ErrorID":0,"ErrorData":true})", "invalid type: boolean `true`, expected a string"},
        RecordCase{R"({"ErrorID":0,"ErrorData":[1]})", "invalid type: sequence, expected a string"},
        RecordCase{R"({"ErrorID":0,"ErrorData":{}})", "invalid type: map, expected a string"},
        RecordCase{R"([0,1,"x","y"])", nullptr}, RecordCase{R"([0,null,"x"])", nullptr},
        RecordCase{R"([0])", "invalid length 2, expected struct FrcReadErrorResponse with 4 elements"},
        RecordCase{R"([])", "invalid length 0, expected struct FrcReadErrorResponse with 4 elements"},
        RecordCase{R"([0,1,"x","y",5])", "invalid length 5, expected 4 elements in sequence"},
        RecordCase{R"(7)", "invalid type: integer `7`, expected struct FrcReadErrorResponse"}));

TEST(RecordRead, ValuesLandInFields) {
  auto v = read(R"(["x-ignored-not", 0])");
  ASSERT_TRUE(v.has_value());
  // Keys may come in any order, and each lands in its field by name; 2556929 fits a u32.
  auto obj = read(R"({"Count":3,"ErrorData2":"b","ErrorData":"a","ErrorID":2556929})");
  auto r = read_error_reply(*obj);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error, 2556929u);
  EXPECT_EQ(r->count, 3);
  EXPECT_EQ(r->data, "a");
  EXPECT_EQ(r->data2, "b");
}

// With one field the texts use the singular "element".
TEST(RecordRead, OneFieldTexts) {
  constexpr std::array<Field, 1> fields{{{"ErrorID"}}};
  auto noop = [](std::size_t, const Value&) -> Result<void> { return {}; };
  EXPECT_EQ(read_record(*read("[]"), "FrcResetResponse", fields, noop).error().text(),
            "invalid length 0, expected struct FrcResetResponse with 1 element");
  EXPECT_EQ(read_record(*read("[0,0]"), "FrcResetResponse", fields, noop).error().text(),
            "invalid length 2, expected 1 element in sequence");
}

TEST(Scalars, Conversions) {
  // Integers convert to float, and values beyond float range give infinity rather than an error,
  // while 3.4028235e38 stays finite.
  EXPECT_EQ(*get<float>(*read("90")), 90.0f);
  EXPECT_EQ(*get<float>(*read("-3")), -3.0f);
  EXPECT_EQ(*get<float>(*read("0.1")), 0.1f);
  EXPECT_EQ(*get<float>(*read("1e39")), std::numeric_limits<float>::infinity());
  EXPECT_EQ(*get<float>(*read("-1e39")), -std::numeric_limits<float>::infinity());
  EXPECT_EQ(*get<float>(*read("3.4028235e38")), 3.4028235e38f);
  EXPECT_EQ(get<float>(*read("\"90\"")).error().text(), "invalid type: string \"90\", expected f32");
  EXPECT_EQ(*get<std::int8_t>(*read("-128")), -128);
  // Integers outside the target type give invalid value naming the type.
  EXPECT_EQ(get<std::int8_t>(*read("200")).error().text(), "invalid value: integer `200`, expected i8");
  EXPECT_EQ(get<std::int16_t>(*read("-32769")).error().text(), "invalid value: integer `-32769`, expected i16");
  EXPECT_EQ(get<std::uint16_t>(*read("65536")).error().text(), "invalid value: integer `65536`, expected u16");
  EXPECT_EQ(*get<std::int64_t>(*read("-9223372036854775808")), INT64_MIN);
  EXPECT_EQ(get<std::int64_t>(*read("9223372036854775808")).error().text(),
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(get<bool>(*read("1")).error().text(), "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(get<double>(*read("null")).error().text(), "invalid type: null, expected f64");
  // get_optional turns null into an empty optional instead of an error.
  EXPECT_EQ(get_optional<std::uint8_t>(*read("null")).value(), std::nullopt);
  EXPECT_EQ(get_optional<std::uint8_t>(*read("2")).value(), 2);
  EXPECT_EQ(get<std::string>(*read(R"("a\"\n")")).value(), "a\"\n");
  EXPECT_EQ(describe(*read(R"("a\"\n\u0001")")), R"(string "a\"\n\u{1}")");
  EXPECT_EQ(describe(*read("1e300")), "floating point `1e+300`");
}

// ------------------------------------------------------------ tagged unions

constexpr std::array<std::string_view, 3> names{"FRC_Initialize", "FRC_Abort", "FRC_Reset"};
// The union reads the tag from the Command key, names CommandResponse in its errors, and maps tags
// to indices 0 to 2 by this list.
constexpr Union command_reply{"Command", "CommandResponse", names};

struct TagCase {
  const char* json;
  const char* error;      // nullptr: reads
  std::size_t variant;    // when it reads
  // The number of entries left for the record once the tag is removed.
  std::size_t content;    // entries left for the record
};

class TaggedRead : public testing::TestWithParam<TagCase> {};

TEST_P(TaggedRead, SelectorAndContent) {
  auto v = read(GetParam().json);
  ASSERT_TRUE(v.has_value());
  auto r = read_tagged(*v, command_reply);
  if (GetParam().error == nullptr) {
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->variant, GetParam().variant);
    EXPECT_EQ(r->content.size(), GetParam().content);
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), GetParam().error);
  }
}

// The tag may stand anywhere in an object and may be an index; in an array it is the first
// element. Names are case sensitive, indices must be below 3, and null, negative or float tags are
// invalid types. With a repeated tag whose first value is unknown, the unknown variant is
// reported, not the repeat.
INSTANTIATE_TEST_SUITE_P(
    Texts, TaggedRead,
    testing::Values(
        TagCase{R"({"Command":"FRC_Reset","ErrorID":0})", nullptr, 2, 1},
        TagCase{R"({"ErrorID":0,"SequenceID":3,"Command":"FRC_Abort"})", nullptr, 1, 2},
        TagCase{R"({"Command":1})", nullptr, 1, 0}, TagCase{R"(["FRC_Reset",0])", nullptr, 2, 1},
        TagCase{R"([0])", nullptr, 0, 0},
        TagCase{R"({"ErrorID":0})", "missing field `Command`", 0, 0},
        TagCase{R"({})", "missing field `Command`", 0, 0}, TagCase{R"([])", "missing field `Command`", 0, 0},
        TagCase{R"({"Command":"FRC_Reset","Command":"FRC_Reset"})", "duplicate field `Command`", 0, 0},
        TagCase{R"({"Command":"FRC_reset"})",
                "unknown variant `FRC_reset`, expected one of `FRC_Initialize`, `FRC_Abort`, `FRC_Reset`", 0, 0},
        TagCase{R"({"Command":3})", "invalid value: integer `3`, expected variant index 0 <= i < 3", 0, 0},
        TagCase{R"({"Command":null})", "invalid type: null, expected variant identifier", 0, 0},
        TagCase{R"({"Command":-1})", "invalid type: integer `-1`, expected variant identifier", 0, 0},
        TagCase{R"({"Command":1.0})", "invalid type: floating point `1.0`, expected variant identifier", 0, 0},
        TagCase{R"({"Command":"x","Command":1})",
                "unknown variant `x`, expected one of `FRC_Initialize`, `FRC_Abort`, `FRC_Reset`", 0, 0},
        TagCase{R"("FRC_Reset")", "invalid type: string \"FRC_Reset\", expected internally tagged enum CommandResponse",
                0, 0},
        TagCase{R"(null)", "invalid type: null, expected internally tagged enum CommandResponse", 0, 0}));

TEST(TaggedRead, ContentIsReadWithoutTheTag) {
  auto v = read(R"({"ErrorID":7,"Command":"FRC_Reset","ErrorData":"e"})");
  auto t = read_tagged(*v, command_reply);
  ASSERT_TRUE(t.has_value());
  // The content, without the tag, is read as a record. In array form the positions after the tag
  // become the record's elements, so [7,null,"e"] fills ErrorID, Count and ErrorData.
  auto r = read_error_reply(t->content);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->error, 7u);
  auto a = read(R"(["FRC_Reset",7,null,"e"])");
  auto ta = read_tagged(*a, command_reply);
  auto ra = read_error_reply(ta->content);
  ASSERT_TRUE(ra.has_value()) << ra.error().text();
  EXPECT_EQ(ra->data, "e");
  auto short_array = read(R"(["FRC_Reset",7])");
  // [7] alone reports length 2, the missing required ErrorData, just as an untagged [0] does.
  EXPECT_EQ(read_error_reply(read_tagged(*short_array, command_reply)->content).error().text(),
            "invalid length 2, expected struct FrcReadErrorResponse with 4 elements");
}

TEST(VariantNames, OneAndTwoAndNone) {
  const std::array<std::string_view, 1> one{"A"};
  const std::array<std::string_view, 2> two{"A", "B"};
  // The names read as one name, two joined by "or", or a note that there are none.
  EXPECT_EQ(unknown_variant("x", one).text(), "unknown variant `x`, expected `A`");
  EXPECT_EQ(unknown_variant("x", two).text(), "unknown variant `x`, expected `A` or `B`");
  EXPECT_EQ(unknown_variant("x", {}).text(), "unknown variant `x`, there are no variants");
}

// ------------------------------------------------------------ text reads

struct Handshake {
  std::uint32_t error_id = 0;
  // Port and version numbers are u16, so 70000 fails.
  std::uint16_t port = 0, major = 0, minor = 0;
};
constexpr std::array<Field, 4> handshake_fields{{{"ErrorID"}, {"PortNumber"}, {"MajorVersion"}, {"MinorVersion"}}};

Result<Handshake> read_handshake(std::string_view text) {
  // With Origin::Text every error carries a line and column. In these text reads a surplus array
  // element is reported as trailing characters at its own column, not as an invalid length.
  return read_text(text, [](const Value& v) -> Result<Handshake> {
    Handshake h;
    auto r = read_record(
        v, "FrcConnectResponse", handshake_fields,
        [&](std::size_t i, const Value& x) -> Result<void> {
          if (i == 0) return get_into(x, h.error_id);
          // Fields 1 to 3 are all u16 and go through this table by index. Field 0 is u32 and is
          // handled above, so its null slot is never used.
          std::uint16_t* slot[] = {nullptr, &h.port, &h.major, &h.minor};
          return get_into(x, *slot[i]);
        },
        Origin::Text);
    if (!r) return std::unexpected(r.error());
    return h;
  });
}

struct TextCase {
  const char* text;
  const char* error;
};

class TextRead : public testing::TestWithParam<TextCase> {};

TEST_P(TextRead, PositionedTexts) {
  auto r = read_handshake(GetParam().text);
  if (GetParam().error == nullptr) {
    EXPECT_TRUE(r.has_value()) << r.error().text();
  } else {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), GetParam().error);
  }
}

// Value errors point at the value's last character: 70000 ends at column 31 and 0.0 at column 14.
// A missing field points at the closing brace, column 45, and a short array at its `]`, column 7.
// The fifth element 4 is reported as trailing characters at column 11.
INSTANTIATE_TEST_SUITE_P(
    Handshake, TextRead,
    testing::Values(
        TextCase{R"({"PortNumber":16002,"MajorVersion":1,"MinorVersion":0,"ErrorID":0})", nullptr},
        TextCase{R"({"Communication":"FRC_Connect","ErrorID":0,"PortNumber":16002,"MajorVersion":1,"MinorVersion":0})" "\r\n", nullptr},
        TextCase{R"([0,16002,1,0])", nullptr},
        TextCase{R"({"ErrorID":0,"PortNumber":70000,"MajorVersion":1,"MinorVersion":0})",
                 "invalid value: integer `70000`, expected u16 at line 1 column 31"},
        TextCase{R"({"ErrorID":0,"PortNumber":1,"MinorVersion":0})", "missing field `MajorVersion` at line 1 column 45"},
        TextCase{R"({"ErrorID":0,"ErrorID" :0})", "duplicate field `ErrorID` at line 1 column 23"},
        TextCase{R"({"ErrorID":0.0})", "invalid type: floating point `0.0`, expected u32 at line 1 column 14"},
        TextCase{R"({"ErrorID":[0]})", "invalid type: sequence, expected u32 at line 1 column 11"},
        TextCase{R"([0,1,2])", "invalid length 3, expected struct FrcConnectResponse with 4 elements at line 1 column 7"},
        TextCase{R"([0,1,2,3, 4])", "trailing characters at line 1 column 11"},
        TextCase{R"(5)", "invalid type: integer `5`, expected struct FrcConnectResponse at line 1 column 1"},
        TextCase{R"([0,1,2,3] x)", "trailing characters at line 1 column 11"},
        TextCase{R"({"ErrorID":0)", "EOF while parsing an object at line 1 column 12"},
        TextCase{"", "EOF while parsing a value at line 1 column 0"}));

}  // namespace
