// Float texts shared by every subsystem: the two JSON number layouts (32-bit
// shortest digits for the indented form, 64-bit digits for the wire) and the
// two human layouts used by str() of records (a single value, and a value
// inside a bracketed list). All digits are the shortest that read back to the
// same value of the given width.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace korvane::text {

// JSON number of a 32-bit value, 32-bit shortest digits: fixed notation with at
// least one fractional digit ("1.0", "0.1", "16777216.0") while the decimal
// exponent of the first digit lies in -6..12, otherwise exponent notation with
// an explicit sign ("1e+13", "1e-7", "3.4028235e+38"). Zero is "0.0", negative
// zero "-0.0". NaN and infinities are "null".
void append_json_f32(std::string& out, float v);

// JSON number of a 64-bit value (the wire form; a 32-bit value is widened
// exactly first by the caller or by the float overload below): the same layout
// with fixed notation for exponents -5..15 ("0.10000000149011612",
// "9.999999974752427e-7", "1e+16"). NaN and infinities are "null".
void append_json_f64(std::string& out, double v);

// A single value: shortest digits, never an exponent, no ".0" on whole numbers
// ("1", "0.1", "0.00000015", "-0"); "NaN", "inf", "-inf".
void append_plain(std::string& out, double v);
void append_plain(std::string& out, float v);

// A value inside a list: shortest digits, ".0" on whole numbers ("1.0",
// "-0.0"), exponent form without a plus sign for a non-zero magnitude below
// 1e-4 or from 1e16 on ("1e-5", "2.5e16"); "NaN", "inf", "-inf".
void append_list_item(std::string& out, double v);
void append_list_item(std::string& out, float v);

// "[a, b, c]" with each value in the list-item form.
void append_list(std::string& out, std::span<const float> values);
void append_list(std::string& out, std::span<const double> values);

// std::string-returning conveniences of the above.
std::string json_f32(float v);
std::string json_f64(double v);
std::string plain(double v);
std::string plain(float v);
std::string list_item(double v);
std::string list_item(float v);
std::string list(std::span<const float> values);
std::string list(std::span<const double> values);

// A text as messages and Debug forms show it: in double quotes, with quotes,
// backslashes, \n \r \t \0 escaped and other control characters as \u{hex}.
void append_quoted(std::string& out, std::string_view s);
std::string quoted(std::string_view s);

}  // namespace korvane::text
