// The JSON sink back ends: compact text, indented text and value builder.
#include "json/sink.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "core/text.hpp"

namespace korvane::json {

// Bytes that need no escape are copied in runs; each escaped byte first flushes the run before it.
// For "a\nb": "a" is appended, then "\\n", run becomes 2, and the final append adds "b".
void append_escaped(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the pending run of unescaped bytes
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Bytes of 0x80 and up pass unchanged, so multi-byte UTF-8 sequences are copied byte for byte.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 0xF];
    }
  }
  // Flushes the last run; for an empty input this appends nothing and the result is just two
  // quotes.
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

namespace {

template <class I>
void append_integer(std::string& out, I v) {
  // 24 bytes exceed the longest 64-bit integer text (20 digits unsigned, or a sign plus 19
  // digits).
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace

// Float values always go through f64_value, so the writers' 32-bit float settings never apply to a
// written Value.
void Sink::write(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: null_value(); break;
    case Kind::Bool: bool_value(v.as_bool()); break;
    case Kind::UInt: u64_value(v.as_u64()); break;
    case Kind::Int: i64_value(v.as_i64()); break;
    case Kind::Float: f64_value(v.as_f64()); break;
    case Kind::String: string_value(v.as_string()); break;
    case Kind::Array:
      begin_array();
      for (const Value& item : v.items()) write(item);
      end_array();
      break;
    case Kind::Object:
      begin_object();
      for (const Member& m : v.members()) {
        key(m.key);
        write(m.value);
      }
      end_object();
      break;
  }
}

void TextWriterBase::clear() {
  out_.clear();
  frames_.clear();
  // A stale true here would make the first value after reuse skip its separator.
  after_key_ = false;
}

// ------------------------------------------------------------ compact

void CompactWriter::before_value() {
  // A value right after a key writes no separator, because key() already wrote it.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!frames_.empty()) {
    // A comma precedes every entry except the first of its container: for [1,2] the first value
    // only sets has_entries and the second writes ','.
    if (frames_.back().has_entries) out_ += ',';
    frames_.back().has_entries = true;
  }
}

void CompactWriter::begin_object() {
  before_value();
  out_ += '{';
  // The frame is pushed after before_value, so the separator counts against the enclosing
  // container, not the new one.
  frames_.push_back({true, false});
}

void CompactWriter::end_object() {
  // Each end must match an earlier begin; the frame is popped without a check.
  frames_.pop_back();
  out_ += '}';
}

void CompactWriter::begin_array() {
  before_value();
  out_ += '[';
  frames_.push_back({false, false});
}

void CompactWriter::end_array() {
  frames_.pop_back();
  out_ += ']';
}

void CompactWriter::key(std::string_view k) {
  // key() writes the entry separator itself and sets after_key_, so the value that follows adds
  // nothing.
  if (frames_.back().has_entries) out_ += ',';
  frames_.back().has_entries = true;
  append_escaped(out_, k);
  out_ += ':';
  after_key_ = true;
}

void CompactWriter::null_value() {
  before_value();
  out_ += "null";
}

void CompactWriter::bool_value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void CompactWriter::u64_value(std::uint64_t v) {
  before_value();
  append_integer(out_, v);
}

void CompactWriter::i64_value(std::int64_t v) {
  before_value();
  append_integer(out_, v);
}

void CompactWriter::f32_value(float v) {
  before_value();
  if (f32_ == F32::Shortest) {
    text::append_json_f32(out_, v);
  } else {
    text::append_json_f64(out_, static_cast<double>(v));
  }
}

void CompactWriter::f64_value(double v) {
  before_value();
  text::append_json_f64(out_, v);
}

void CompactWriter::string_value(std::string_view s) {
  before_value();
  append_escaped(out_, s);
}

// ------------------------------------------------------------ indented

void IndentedWriter::indent() { out_.append(2 * frames_.size(), ' '); }

void IndentedWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // A top-level value starts the text with no leading line break.
  if (frames_.empty()) return;
  // Each entry starts a new line (after a comma if not first), indented two blanks per open frame:
  // one frame gives two blanks.
  out_ += frames_.back().has_entries ? ",\n" : "\n";
  frames_.back().has_entries = true;
  indent();
}

void IndentedWriter::open(char c, bool object) {
  before_value();
  out_ += c;
  frames_.push_back({object, false});
}

void IndentedWriter::close(char c) {
  // An empty container closes on its opening line, giving {} or []. Otherwise the frame is popped
  // before indenting, so the closer lands one level out: {"a": 1} becomes "{", "  \"a\": 1", "}"
  // on three lines.
  const bool had = frames_.back().has_entries;
  frames_.pop_back();
  if (had) {
    out_ += '\n';
    indent();
  }
  out_ += c;
}

void IndentedWriter::begin_object() { open('{', true); }
void IndentedWriter::end_object() { close('}'); }
void IndentedWriter::begin_array() { open('[', false); }
void IndentedWriter::end_array() { close(']'); }

void IndentedWriter::key(std::string_view k) {
  // Keys do their own separator and indentation, then ": ". after_key_ keeps the value on the
  // key's line.
  out_ += frames_.back().has_entries ? ",\n" : "\n";
  frames_.back().has_entries = true;
  indent();
  append_escaped(out_, k);
  out_ += ": ";
  after_key_ = true;
}

void IndentedWriter::null_value() {
  before_value();
  out_ += "null";
}

void IndentedWriter::bool_value(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void IndentedWriter::u64_value(std::uint64_t v) {
  before_value();
  append_integer(out_, v);
}

void IndentedWriter::i64_value(std::int64_t v) {
  before_value();
  append_integer(out_, v);
}

void IndentedWriter::f32_value(float v) {
  before_value();
  // Has no widening option, so 32-bit floats always print with 32-bit digits here.
  text::append_json_f32(out_, v);
}

void IndentedWriter::f64_value(double v) {
  before_value();
  text::append_json_f64(out_, v);
}

void IndentedWriter::string_value(std::string_view s) {
  before_value();
  append_escaped(out_, s);
}

// ------------------------------------------------------------ value builder

void ValueBuilder::put(Value v) {
  // With no open container the value becomes the root; a later top-level value replaces it.
  if (stack_.empty()) {
    root_ = std::move(v);
    return;
  }
  Value& top = *stack_.back();
  if (top.is_object()) {
    // The pending key is consumed by the entry, then cleared so the moved-from string holds a
    // known empty state.
    top.add(std::move(pending_key_), std::move(v));
    pending_key_.clear();
  } else {
    top.push(std::move(v));
  }
}

void ValueBuilder::open(Value container) {
  put(std::move(container));
  // After put, the new container is the root or the last entry of its parent; the stack holds a
  // pointer to where it landed.
  Value* top = &root_;
  if (!stack_.empty()) {
    Value& parent = *stack_.back();
    // This pointer stays valid: while the child is open, puts go to it or deeper, never to the
    // parent's vector, so that vector does not grow.
    top = parent.is_object() ? &parent.members().back().value : &parent.items().back();
  }
  stack_.push_back(top);
}

void ValueBuilder::begin_object() { open(Value::object()); }
void ValueBuilder::begin_array() { open(Value::array()); }
// Nothing is left to do on close; the container was placed when opened.
void ValueBuilder::end_object() { stack_.pop_back(); }
void ValueBuilder::end_array() { stack_.pop_back(); }
// Only records the key; the entry is added when its value arrives.
void ValueBuilder::key(std::string_view k) { pending_key_.assign(k); }
void ValueBuilder::null_value() { put(Value::null()); }
void ValueBuilder::bool_value(bool b) { put(Value::boolean(b)); }
void ValueBuilder::u64_value(std::uint64_t v) { put(Value::from_u64(v)); }
void ValueBuilder::i64_value(std::int64_t v) { put(Value::from_i64(v)); }
// Widened to 64 bits, the value the wire carries.
void ValueBuilder::f32_value(float v) { f64_value(static_cast<double>(v)); }

void ValueBuilder::f64_value(double v) {
  // Only the first non-finite number is noted. Its path is taken before put, while the key is
  // still pending.
  if (std::isfinite(v)) return put(Value::from_f64(v));
  // The wire has no form for these; keeping null makes the value print the
  // same as the text writers do.
  if (!non_finite_) non_finite_ = NonFinite{path_of_next(), v};
  put(Value::null());
}

std::string ValueBuilder::path_of_next() const {
  // Each open container below the root is the last entry of its parent; the
  // next value comes after the last entry of the innermost one.
  std::string path;
  // Example: for a root object whose last key is "J" and an innermost array of 2 items, the path
  // is "J[2]". An outer array contributes its last index, size minus 1, since the open child is
  // its last item.
  for (std::size_t i = 0; i < stack_.size(); ++i) {
    const Value& container = *stack_[i];
    const bool innermost = i + 1 == stack_.size();
    if (container.is_object()) {
      if (!path.empty()) path += '.';
      // The innermost object's next value has no entry yet, so its key is the pending one.
      path += innermost ? std::string_view(pending_key_) : std::string_view(container.members().back().key);
    } else {
      path += fmt::format("[{}]", container.items().size() - (innermost ? 0 : 1));
    }
  }
  return path;
}

void ValueBuilder::string_value(std::string_view s) { put(Value::string(std::string(s))); }

std::string to_compact(const Value& v) {
  // The default widened mode; write sends every float as a double anyway.
  CompactWriter w;
  w.write(v);
  return w.take();
}

std::string to_indented(const Value& v) {
  IndentedWriter w;
  w.write(v);
  return w.take();
}

}  // namespace korvane::json
