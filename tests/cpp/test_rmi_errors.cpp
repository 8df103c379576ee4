/*
 * Checks how RMI errors turn into text and into Python exceptions. Protocol error ids from
 * controller replies are looked up in a table; unknown ids are kept and shown by their number.
 * Each RmiError variant is checked for its message, its Python exception kind and, for decode
 * errors, the bad byte range. It also covers clone() of a send failure, which keeps only the I/O
 * error kind, and the byte check that produces Utf8Error positions. Every test builds an error
 * directly and reads text() or py_exception(), with no connection involved.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>

#include "rmi/errors.hpp"

using namespace korvane::rmi;

// try_from accepts 0 and the ids from 2556929 through 2556981. It rejects the ids just outside
// that range, 2556928 and 2556982, and an unrelated id.
TEST(RmiProtocolError, TryFromAcceptsZeroAndTheTableOnly) {
  struct Case { std::uint32_t id; bool accepted; };
  for (auto [id, accepted] : {Case{0, true}, Case{2556928, false}, Case{2556929, true},
                              Case{2556981, true}, Case{2556982, false}, Case{12345, false}}) {
    auto r = RmiProtocolError::try_from(id);
    EXPECT_EQ(r.has_value(), accepted) << id;
    // A rejected id comes back unchanged as the error value, so the caller still has the number it
    // was given.
    if (!r) {
      EXPECT_EQ(r.error(), id);
    }
  }
}

// from_reply never fails. A known id prints its table text followed by the id in parentheses, and
// two ids may share one text, as 2556934 and 2556936 do. Any other id, including 0 and the largest
// 32-bit value, prints as unrecognized with that id.
TEST(RmiProtocolError, Texts) {
  struct Case { std::uint32_t id; const char* text; };
  for (auto [id, text] : {
           Case{0, "Unrecognized FANUC Error ID (0)"},
           Case{2556929, "Internal System Error. (2556929)"},
           Case{2556934, "Cannot Execute TP program. (2556934)"},
           Case{2556936, "Cannot Execute TP program. (2556936)"},
           Case{2556970, "Incremental motn with COORD. (2556970)"},
           Case{2556981, "Invalid Call Program Name. (2556981)"},
           // An id the table does not know keeps the number the controller sent.
           Case{12345, "Unrecognized FANUC Error ID (12345)"},
           Case{4294967295u, "Unrecognized FANUC Error ID (4294967295)"},
       })
    EXPECT_EQ(RmiProtocolError::from_reply(id).text(), text);
}

// fanuc() puts a fixed prefix before the protocol error text. An id missing from the table still
// shows its number after that prefix.
TEST(RmiError, UnknownFanucIdIsReportedWithItsNumber) {
  EXPECT_EQ(RmiError::fanuc(12345).text(), "Fanuc returned error#: Unrecognized FANUC Error ID (12345)");
  EXPECT_EQ(RmiError::fanuc(2556930).text(), "Fanuc returned error#: Invalid UTool Number. (2556930)");
}

TEST(RmiError, JsonErrorPosition) {
  EXPECT_EQ(RmiError::from_json_error("trailing characters", 0, 0).text(), "JSON error: trailing characters");
  EXPECT_EQ(RmiError::from_json_error("expected value", 3, 7).text(),
            "JSON error: expected value at line 3 column 7");
}

// Every variant, in declared order: its text, and the Python exception it
// becomes at the boundary (class, message, and the bad range of a decode error).
TEST(RmiError, TextsAndPythonMapping) {
  using K = RmiError::PyException::Kind;
  // start and end default to 0 and are compared only for UnicodeDecode cases. A null py means the
  // Python message should equal text().
  struct Case { RmiError err; const char* text; K kind; const char* py; std::size_t start = 0, end = 0; };
  // For a string parse error, the range runs from valid_up_to to valid_up_to plus error_len, so
  // {4, 2} gives 4 to 6. An incomplete sequence has no length and gets a one-byte range, so {3,
  // none} gives 3 to 4. A send failure drops the "Failed to send data: " prefix in its Python
  // message and becomes an OS exception. Disconnected maps to Connection, NotFinite to Value, and
  // the other variants to Runtime.
  Case cases[] = {
      {RmiError::Json{"expected value at line 1 column 2"}, "JSON error: expected value at line 1 column 2",
       K::Runtime, nullptr},
      {RmiError::PacketStructure{"buffer_cnt must be at least 1"},
       "Rmi packet structure error: buffer_cnt must be at least 1", K::Runtime, nullptr},
      {RmiError::PacketTypeMismatch{}, "Packet type does not match expected type", K::Runtime, nullptr},
      {RmiError::ResponseNotFulfilled{}, "Response has not been fulfilled yet", K::Runtime, nullptr},
      {RmiError::Timeout{}, "Operation timed out", K::Runtime, nullptr},
      {RmiError::FeatureGate{FeatureGateError::MajorVersion{"ALIM", 5}},
       "Rmi feature gate validation error: ALIM: Requires major version 5 or higher", K::Runtime, nullptr},
      {RmiError::UnrecognizedPacket{}, "Received an unrecognized packet from the robot", K::Runtime, nullptr},
      {RmiError::StringParse{Utf8Error{4, 2}},
       "Failed to parse RMI string: invalid utf-8 sequence of 2 bytes from index 4", K::UnicodeDecode, nullptr, 4, 6},
      {RmiError::StringParse{Utf8Error{3, std::nullopt}},
       "Failed to parse RMI string: incomplete utf-8 byte sequence from index 3", K::UnicodeDecode, nullptr, 3, 4},
      {RmiError::fanuc(2556930), "Fanuc returned error#: Invalid UTool Number. (2556930)", K::Runtime, nullptr},
      {RmiError::SendFailed{IoError::custom(IoErrorKind::BrokenPipe, "queue closed")},
       "Failed to send data: queue closed", K::OS, "queue closed"},
      {RmiError::SendFailed{IoError::from_errno(ECONNRESET)},
       "Failed to send data: Connection reset by peer (os error 104)", K::OS, "Connection reset by peer (os error 104)"},
      {RmiError::Disconnected{}, "Fanuc appears to be disconnected", K::Connection, nullptr},
      {RmiError::InitializeFailed{"Robot major version 2 is lower than expected 3"},
       "Failed to initialize: Robot major version 2 is lower than expected 3", K::Runtime, nullptr},
      {RmiError::SystemFault{}, "Rmi system fault or terminate received", K::Runtime, nullptr},
      {RmiError::NotFinite{"JointAngle.J1", std::nan("")}, "JointAngle.J1 is not a finite number: nan", K::Value,
       nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.text(), c.text);
    const auto py = c.err.py_exception();
    EXPECT_EQ(py.kind, c.kind) << c.text;
    EXPECT_EQ(py.message, c.py ? c.py : c.text);
    // Only decode errors carry a byte range worth comparing.
    if (c.kind == K::UnicodeDecode) {
      EXPECT_EQ(py.start, c.start) << c.text;
      EXPECT_EQ(py.end, c.end) << c.text;
    }
  }
}

// Cloning a SendFailed keeps the IoErrorKind but drops the system message. The copy's message
// becomes the kind's own lower-case text, "broken pipe", instead of "Broken pipe (os error 32)". A
// Json error clones to the same text.
TEST(RmiError, CloneOfSendFailedKeepsOnlyTheKind) {
  RmiError err = RmiError::SendFailed{IoError::from_errno(EPIPE)};
  EXPECT_EQ(err.py_exception().message, "Broken pipe (os error 32)");
  RmiError copy = err.clone();
  EXPECT_EQ(copy.py_exception().message, "broken pipe");
  // get_if points at the SendFailed payload. It is non-null here because clone keeps the variant.
  EXPECT_EQ(copy.get_if<RmiError::SendFailed>()->error.kind, IoErrorKind::BrokenPipe);
  RmiError json = RmiError::Json{"x"};
  EXPECT_EQ(json.clone().text(), json.text());
}

// A failed write reaches Python through its handle as a copy: the error
// number that picks the OSError subclass (BrokenPipeError, ...) survives the
// copy, through its kind, and the text stays what it was.
TEST(RmiError, SystemErrorsKeepTheirNumberForTheExceptionClass) {
  // text is the message built from the errno directly; copy_text is the kind's message after
  // clone.
  struct Case { int code; std::string_view text, copy_text; };
  for (const Case& c : {Case{EPIPE, "Broken pipe (os error 32)", "broken pipe"},
                        Case{ECONNRESET, "Connection reset by peer (os error 104)", "connection reset"},
                        Case{ECONNREFUSED, "Connection refused (os error 111)", "connection refused"},
                        Case{EPERM, "Operation not permitted (os error 1)", "permission denied"}}) {
    const RmiError err = RmiError::SendFailed{IoError::from_errno(c.code)};
    const auto direct = err.py_exception();
    EXPECT_EQ(direct.message, c.text);
    // Before cloning, os_code is the errno itself.
    EXPECT_EQ(direct.os_code, c.code);
    // After clone only the kind remains, so os_code has to be recovered from the kind.
    const auto copied = err.clone().py_exception();
    EXPECT_EQ(copied.kind, RmiError::PyException::Kind::OS);
    EXPECT_EQ(copied.message, c.copy_text);
    // EPERM shares its kind with EACCES, which stands for it.
    EXPECT_EQ(copied.os_code, c.code == EPERM ? EACCES : c.code) << c.text;
  }
  // Errors of our own, and system errors of a kind no number stands for,
  // stay plain OSErrors.
  for (const RmiError& err : {RmiError(RmiError::SendFailed{IoError::custom(IoErrorKind::BrokenPipe, "queue closed")}),
                              RmiError(RmiError::SendFailed{IoError::from_errno(EHOSTUNREACH)}).clone()}) {
    // A custom error never had an errno. EHOSTUNREACH, once cloned, has a kind with no number
    // behind it. In both cases os_code is empty.
    EXPECT_EQ(err.py_exception().os_code, std::nullopt) << err.text();
  }
}

// check returns nothing for valid UTF-8, including two-byte and four-byte sequences. Otherwise
// valid_up_to is the offset of the first bad sequence and error_len is its length. error_len is
// empty when the input ends mid-sequence, as in "a\xE2\x82". In "a\xE2\x28\xA1" the length is 1,
// because 0x28 is not a continuation byte. An encoded surrogate such as "\xED\xA0\x80" is rejected
// at offset 0.
TEST(Utf8Error, Check) {
  struct Case { std::string_view bytes; std::optional<std::size_t> at; std::optional<std::uint8_t> len; };
  for (const auto& c : {Case{"plain \xC3\xA9t\xC3\xA9", {}, {}}, Case{"ab\xFF", 2, 1},
                        Case{"a\xE2\x82", 1, std::nullopt}, Case{"a\xE2\x28\xA1", 1, 1},
                        Case{"\xED\xA0\x80", 0, 1}, Case{"\xF0\x9F\x98\x80", {}, {}}}) {
    auto e = Utf8Error::check(c.bytes);
    EXPECT_EQ(e.has_value(), c.at.has_value()) << c.bytes;
    // Offsets are compared only when both sides expect an error; a difference in whether an error
    // exists has already failed above.
    if (e && c.at) {
      EXPECT_EQ(e->valid_up_to, *c.at);
      EXPECT_EQ(e->error_len, c.len);
    }
  }
}
