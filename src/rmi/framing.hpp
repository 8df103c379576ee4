// RMI line framing: every packet on an RMI connection is one compact JSON
// object on one line ending in CR LF. The writer frames a request; the reader
// splits the bytes of one read into lines; LineAssembler is the stream reader
// of the connection thread and the handshake, which keeps an unterminated
// tail until the rest of its line arrives.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/value.hpp"
#include "rmi/errors.hpp"

namespace korvane::rmi {

// What one read held: no line, one line, or several, without terminators.
struct VariadicString {
  struct None {};
  struct Single { std::string text; };
  struct Multiple { std::vector<std::string> texts; };
  std::variant<None, Single, Multiple> value;

  // <empty> / the text / ["a", "b"]
  std::string display() const;
  // None / Single("a") / Multiple(["a", "b"])
  std::string debug() const;
};

// The object as compact JSON followed by CR LF.
RmiResult<std::string> rmi_string_writer(json::Value object);

// Splits one read: the bytes must be UTF-8 (else StringParse, no line); lines
// end at CR LF (a lone CR or LF stays in its line); empty pieces are dropped.
RmiResult<VariadicString> rmi_string_reader(std::string_view bytes);

// Whether a line holds nothing but Unicode white space.
bool is_blank_line(std::string_view line);

// Joins the bytes of successive reads into whole CR LF lines. The unterminated
// rest of a read stays until a later read completes it, so a line split across
// TCP segments is decoded once, whole. A tail that grows beyond `max_line`
// bytes without a terminator is dropped up to its next CR LF: no reply is that
// long, and an endless line must not exhaust memory.
class LineAssembler {
 public:
  static constexpr std::size_t kDefaultMaxLine = 1 << 20;

  explicit LineAssembler(std::size_t max_line = kDefaultMaxLine) : max_line_(max_line) {}

  // Adds the bytes of one read and calls `on_line(std::string_view)` for each
  // completed non-empty line in order (bytes as received, not yet checked for
  // UTF-8). `on_line` returns false to drop the other lines completed by this
  // read. Returns how many bytes of an overlong line were dropped.
  template <class OnLine>
  std::size_t feed(std::string_view bytes, OnLine&& on_line);

  // The bytes waiting for their CR LF.
  std::string_view tail() const { return tail_; }

 private:
  std::size_t max_line_;
  std::string tail_;
  bool skipping_ = false;  // inside an overlong line, until its CR LF
};

template <class OnLine>
std::size_t LineAssembler::feed(std::string_view bytes, OnLine&& on_line) {
  std::size_t dropped = 0;
  // A CR at the end of the previous read may pair with an LF at the start of
  // this one, so the search starts one byte into the old tail.
  std::size_t scan = tail_.empty() ? 0 : tail_.size() - 1;
  tail_.append(bytes);
  std::size_t start = 0;
  bool deliver = true;
  for (;;) {
    const std::size_t end = tail_.find("\r\n", std::max(start, scan));
    if (end == std::string::npos) break;
    if (skipping_) {
      dropped += end - start;
      skipping_ = false;
    } else if (end > start && deliver) {
      deliver = on_line(std::string_view(tail_).substr(start, end - start));
    }
    start = end + 2;
  }
  tail_.erase(0, start);
  if (tail_.size() > max_line_) {
    // A final CR may still meet its LF in the next read: keep it.
    const bool cr = tail_.back() == '\r';
    dropped += tail_.size() - (cr ? 1 : 0);
    tail_.assign(cr ? "\r" : "");
    skipping_ = true;
  }
  return dropped;
}

}  // namespace korvane::rmi
