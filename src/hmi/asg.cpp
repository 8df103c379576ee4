// The ASG value codec. Records are read field by field through a cursor that
// writes the record of the first field that does not fit, naming the field's
// type and the bytes left; code fields outside their set fail silently.
#include "hmi/asg.hpp"

#include <algorithm>
#include <cstring>
#include <type_traits>

#include "core/byte_order.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"

namespace korvane::hmi {

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::size_t kTextWidth = 80;
constexpr std::size_t kSeverityTextWidth = 18;
constexpr std::size_t kProgramNameWidth = 16;
// The widest value: the size of a partial view's zero image.
constexpr std::size_t kMaxWidth = std::ranges::max(kAsgTypes, {}, &AsgTypeInfo::width).width;

std::unexpected<MalformedAsg> malformed() { return std::unexpected(MalformedAsg{}); }

void log_short(std::string_view what, std::size_t need, std::size_t got) {
  log::error(kAsgLogTarget, "Malformed response: expected at least {} bytes for {}, got {} bytes", need, what, got);
}

void log_view(std::size_t view_size, std::size_t src_size, std::size_t start_offset) {
  log::error(kAsgLogTarget,
             "Malformed response: cannot partial unpack with view_size {} from src of size {} and start_offset {}",
             view_size, src_size, start_offset);
}

// Reads a record's fields in order. Each read returns false once a field does
// not fit (after its record) or a code is outside its set (without one).
class Cursor {
 public:
  explicit Cursor(Bytes src) : src_(src) {}

  bool f32(float& out) { return scalar(out, "f32"); }
  bool i16(std::int16_t& out) { return scalar(out, "i16"); }
  bool u16(std::uint16_t& out) { return scalar(out, "u16"); }

  // A 16-bit word, read as a Raw, that is true when not 0 whichever of its
  // bytes is set: a position's validity (a controller stores the integer 1
  // as 01 00) and a bit signal's register.
  template <class Raw>
  bool nonzero(bool& out) {
    Raw raw = 0;
    if (!scalar(raw, std::is_signed_v<Raw> ? "i16" : "u16")) return false;
    out = raw != 0;
    return true;
  }

  // A 16-bit code of a table enum, read as a Raw word, that must be a member.
  template <class Raw = std::uint16_t, class E>
  bool code(E& out) {
    Raw raw = 0;
    if (!scalar(raw, std::is_signed_v<Raw> ? "i16" : "u16")) return false;
    const auto e = records::enum_from_value<E>(static_cast<std::uint16_t>(raw));
    if (!e) return false;
    out = *e;
    return true;
  }

  // A whole 80-byte text value.
  bool text(std::string& out) {
    if (remaining() < kTextWidth) {
      log_short("String", kTextWidth, remaining());
      return false;
    }
    out = decode_text_field(src_.subspan(pos_, kTextWidth));
    pos_ += kTextWidth;
    return true;
  }

  // A shorter text field, read as a view of its full width at offset 0.
  bool text_view(std::string& out, std::size_t width) {
    if (remaining() < width) {
      log_view(width, remaining(), 0);
      return false;
    }
    out = decode_text_field(src_.subspan(pos_, width));
    pos_ += width;
    return true;
  }

 private:
  std::size_t remaining() const { return src_.size() - pos_; }

  template <class T>
  bool scalar(T& out, std::string_view what) {
    if (remaining() < sizeof(T)) {
      log_short(what, sizeof(T), remaining());
      return false;
    }
    out = bytes::load_le<T>(src_, pos_);
    pos_ += sizeof(T);
    return true;
  }

  Bytes src_;
  std::size_t pos_ = 0;
};

bool read_cartesian(Cursor& c, CartesianData& d) {
  for (float* f : {&d.x, &d.y, &d.z, &d.w, &d.p, &d.r, &d.e1, &d.e2, &d.e3})
    if (!c.f32(*f)) return false;
  if (!c.code(d.flip) || !c.code(d.lr) || !c.code(d.ud) || !c.code(d.fb)) return false;
  if (!c.i16(d.turn4) || !c.i16(d.turn5) || !c.i16(d.turn6)) return false;
  return c.nonzero<std::int16_t>(d.is_valid);
}

bool read_joint(Cursor& c, JointData& d) {
  for (float* f : {&d.j1, &d.j2, &d.j3, &d.j4, &d.j5, &d.j6, &d.j7, &d.j8, &d.j9})
    if (!c.f32(*f)) return false;
  return c.nonzero<std::int16_t>(d.is_valid);
}

bool read_frame(Cursor& c, FrameData& d) {
  if (!c.i16(d.uf) || !c.i16(d.ut)) return false;
  for (auto& r : d.reserved)
    if (!c.u16(r)) return false;
  return true;
}

// Whole scalars are carried in a 32-bit word.
AsgDecoded<std::int32_t> word32(Bytes src) {
  if (src.size() < 4) {
    log_short("i32", 4, src.size());
    return malformed();
  }
  return bytes::load_le<std::int32_t>(src, 0);
}

template <class T>
AsgDecoded<AsgValue> as_value(AsgDecoded<T> r) {
  if (!r) return malformed();
  return AsgValue{std::move(*r)};
}

bool has_signal_form(AsgType type) { return type == AsgType::Short || type == AsgType::Bool; }

// Text and record fields written into a value's zeroed buffer.
class Encoder {
 public:
  explicit Encoder(std::vector<std::uint8_t>& out) : out_(out) {}

  template <class T>
  Encoder& put(T v) {
    bytes::store_le<T>(out_, pos_, v);
    pos_ += sizeof(T);
    return *this;
  }
  Encoder& byte(std::uint8_t v) { return put<std::uint8_t>(v); }
  template <class E>
  Encoder& code(E e) { return put<std::uint16_t>(static_cast<std::uint16_t>(e)); }
  // The UTF-8 bytes cut to the field; the rest stays zero.
  Encoder& text(const std::string& s, std::size_t width) {
    std::memcpy(out_.data() + pos_, s.data(), std::min(s.size(), width));
    pos_ += width;
    return *this;
  }

 private:
  std::vector<std::uint8_t>& out_;
  std::size_t pos_ = 0;
};

void encode_position(Encoder& e, const PositionData& v) {
  const CartesianData& c = v.cartesian;
  for (float f : {c.x, c.y, c.z, c.w, c.p, c.r, c.e1, c.e2, c.e3}) e.put(f);
  e.code(c.flip).code(c.lr).code(c.ud).code(c.fb).put(c.turn4).put(c.turn5).put(c.turn6);
  // The validity goes out as the bytes 0, 1, as it always has; any value but
  // 0 reads back as valid.
  e.byte(0).byte(c.is_valid ? 1 : 0);
  const JointData& j = v.joint;
  for (float f : {j.j1, j.j2, j.j3, j.j4, j.j5, j.j6, j.j7, j.j8, j.j9}) e.put(f);
  e.byte(0).byte(j.is_valid ? 1 : 0);
  e.put(v.frame.uf).put(v.frame.ut);
  for (std::uint16_t r : v.frame.reserved) e.put(r);
}

void encode_alarm(Encoder& e, const AlarmData& v) {
  e.put(v.id).put(v.number).put(v.cause_id).put(v.cause_cnt).code(v.severity);
  const TimeData& t = v.time;
  e.put(t.year).put(t.month).put(t.day).put(t.hour).put(t.minute).put(t.second);
  e.text(v.msg, kTextWidth).text(v.cause_msg, kTextWidth).text(v.severity_msg, kSeverityTextWidth);
}

void encode_program(Encoder& e, const ProgramStatus& v) {
  e.text(v.name, kProgramNameWidth).put(v.line_number).code(v.state).text(v.parent_name, kProgramNameWidth);
}

}  // namespace

std::string decode_text_field(Bytes field) {
  const auto end = std::find(field.begin(), field.end(), std::uint8_t{0});
  return text::utf8_lossy(field.first(static_cast<std::size_t>(end - field.begin())));
}

AsgDecoded<PositionData> decode_position(Bytes src) {
  Cursor c(src);
  PositionData d;
  if (!read_cartesian(c, d.cartesian) || !read_joint(c, d.joint) || !read_frame(c, d.frame)) return malformed();
  return d;
}

AsgDecoded<AlarmData> decode_alarm(Bytes src) {
  Cursor c(src);
  AlarmData d;
  TimeData& t = d.time;
  // The severity is read as the signed word it shares a layout with.
  const bool ok = c.i16(d.id) && c.i16(d.number) && c.i16(d.cause_id) && c.i16(d.cause_cnt) &&
                  c.code<std::int16_t>(d.severity) && c.i16(t.year) && c.i16(t.month) && c.i16(t.day) &&
                  c.i16(t.hour) && c.i16(t.minute) && c.i16(t.second) && c.text(d.msg) &&
                  c.text(d.cause_msg) && c.text_view(d.severity_msg, kSeverityTextWidth);
  if (!ok) return malformed();
  return d;
}

AsgDecoded<ProgramStatus> decode_program(Bytes src) {
  Cursor c(src);
  ProgramStatus d;
  const bool ok = c.text_view(d.name, kProgramNameWidth) && c.i16(d.line_number) && c.code(d.state) &&
                  c.text_view(d.parent_name, kProgramNameWidth);
  if (!ok) return malformed();
  return d;
}

AsgDecoded<AsgValue> decode_asg(AsgType type, Bytes src) {
  switch (type) {
    case AsgType::Integer:
    case AsgType::Short:
    case AsgType::Byte:
    case AsgType::Bool: {
      // The whole word is needed; Short and Byte keep its low part.
      const auto w = word32(src);
      if (!w) return malformed();
      if (type == AsgType::Short) return AsgValue{static_cast<std::int16_t>(*w)};
      if (type == AsgType::Byte) return AsgValue{static_cast<std::int8_t>(*w)};
      if (type == AsgType::Bool) return AsgValue{*w != 0};
      return AsgValue{*w};
    }
    case AsgType::Real: {
      Cursor c(src);
      float v = 0;
      if (!c.f32(v)) return malformed();
      return AsgValue{v};
    }
    case AsgType::String: {
      Cursor c(src);
      std::string v;
      if (!c.text(v)) return malformed();
      return AsgValue{std::move(v)};
    }
    case AsgType::Position:
      return as_value(decode_position(src));
    case AsgType::Alarm:
      return as_value(decode_alarm(src));
    case AsgType::Program:
      return as_value(decode_program(src));
  }
  return malformed();
}

AsgDecoded<AsgValue> decode_asg_view(AsgType type, Bytes src, std::size_t start_offset, std::size_t view_size) {
  const AsgTypeInfo& info = asg_type_info(type);
  if (view_size > src.size() || start_offset > info.view_bound || view_size > info.view_bound - start_offset) {
    log_view(view_size, src.size(), start_offset);
    return malformed();
  }
  // The whole value with the view in place and zeros around it.
  std::array<std::uint8_t, kMaxWidth> image{};
  if (view_size != 0) std::memcpy(image.data() + start_offset, src.data(), view_size);  // an empty src may be null
  const Bytes whole(image.data(), info.width);
  switch (type) {
    case AsgType::Integer:
      return AsgValue{bytes::load_le<std::int32_t>(whole, 0)};
    case AsgType::Real:
      return AsgValue{bytes::load_le<float>(whole, 0)};
    case AsgType::Short:
      return AsgValue{bytes::load_le<std::int16_t>(whole, 0)};
    case AsgType::Byte:
      return AsgValue{static_cast<std::int8_t>(image[0])};
    case AsgType::Bool:
      return AsgValue{image[0] != 0};
    case AsgType::String:
      return AsgValue{decode_text_field(whole)};
    case AsgType::Position:
    case AsgType::Alarm:
    case AsgType::Program:
      return decode_asg(type, whole);
  }
  return malformed();
}

std::expected<std::vector<std::uint8_t>, std::string> encode_asg(AsgType type, const AsgValue& value) {
  if (value.type() != type) return std::unexpected(std::string("Incompatible ASG value"));
  std::vector<std::uint8_t> out(asg_type_info(type).width, 0);
  Encoder e(out);
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, bool>) e.put<std::int32_t>(v ? 1 : 0);
        else if constexpr (std::is_same_v<T, float>) e.put(v);
        else if constexpr (std::is_integral_v<T>) e.put(static_cast<std::int32_t>(v));  // sign-extended
        else if constexpr (std::is_same_v<T, std::string>) e.text(v, kTextWidth);
        else if constexpr (std::is_same_v<T, PositionData>) encode_position(e, v);
        else if constexpr (std::is_same_v<T, AlarmData>) encode_alarm(e, v);
        else encode_program(e, v);
      },
      value.value);
  return out;
}

AsgDecoded<AsgValue> decode_element(AsgForm form, AsgType type, Bytes src) {
  if (form != AsgForm::Signal || !has_signal_form(type)) return decode_asg(type, src);
  Cursor c(src);
  if (type == AsgType::Short) {
    std::int16_t v = 0;
    if (!c.i16(v)) return malformed();
    return AsgValue{v};
  }
  bool on = false;
  if (!c.nonzero<std::uint16_t>(on)) return malformed();
  return AsgValue{on};
}

std::expected<std::vector<std::uint8_t>, std::string> encode_element(AsgForm form, AsgType type,
                                                                     const AsgValue& value) {
  if (form != AsgForm::Signal || !has_signal_form(type)) return encode_asg(type, value);
  if (value.type() != type) return std::unexpected(std::string("Incompatible ASG value"));
  std::vector<std::uint8_t> out(2, 0);
  Encoder e(out);
  if (const bool* on = std::get_if<bool>(&value.value)) e.put<std::uint16_t>(*on ? 1 : 0);
  else e.put(std::get<std::int16_t>(value.value));
  return out;
}

std::vector<std::uint16_t> bytes_to_words(Bytes bytes) {
  std::vector<std::uint16_t> words(bytes.size() / 2);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = bytes::load_le<std::uint16_t>(bytes, 2 * i);
  return words;
}

}  // namespace korvane::hmi
