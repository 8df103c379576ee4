// Fuzzes the ASG value decoder with whatever a controller's registers might
// hold. The first byte picks the value kind, the next two a partial view
// (start offset, view size); the rest is the reply payload.
// Invariants: a decode fails with one error record when bytes are missing
// and without one when a code is out of its set (whichever comes first), and
// succeeds with none; a whole value needs the kind's full width; a view fails with its
// record exactly when it does not fit; every text is valid UTF-8; a decoded
// value re-encodes to bytes that decode and encode to themselves; and an I/O
// signal (Short and Bool kinds) needs exactly its one register and reads back
// as written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "core/utf8.hpp"
#include "hmi/asg.hpp"

using namespace korvane;
using namespace korvane::hmi;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::vector<std::string>& log_records() {
  static std::vector<std::string> r;
  return r;
}

void valid_text(const std::string& s) {
  const std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  for (std::size_t i = 0; i < b.size();) {
    const auto step = text::utf8_step(b, i);
    check(step.valid);
    i += step.length;
  }
}

// Checks every text of the value and tells whether each fits its field (a
// replaced byte grows by two, so a text may not: its cut end then reads back
// as another replacement, as cutting texts to their fields means).
bool check_texts(const AsgValue& v) {
  bool fit = true;
  auto text_of = [&](const std::string& s, std::size_t width) {
    valid_text(s);
    fit = fit && s.size() <= width;
  };
  if (const auto* s = std::get_if<std::string>(&v.value)) text_of(*s, 80);
  if (const auto* a = std::get_if<AlarmData>(&v.value)) {
    text_of(a->msg, 80);
    text_of(a->cause_msg, 80);
    text_of(a->severity_msg, 18);
  }
  if (const auto* p = std::get_if<ProgramStatus>(&v.value)) {
    text_of(p->name, 16);
    text_of(p->parent_name, 16);
  }
  return fit;
}

// A decoded value written back reads as the same bytes again.
void check_round_trip(AsgType type, const AsgValue& v) {
  const bool fit = check_texts(v);
  const auto once = encode_asg(type, v);
  check(once.has_value() && once->size() == asg_type_info(type).width);
  if (!fit) return;
  log_records().clear();
  const auto again = decode_asg(type, *once);
  check(again.has_value() && log_records().empty());
  check(encode_asg(type, *again) == once);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool installed = [] {
    log::set_max_level(log::LogLevel::Error);
    log::set_record_sink([](std::string_view r) { log_records().emplace_back(r); });
    return true;
  }();
  (void)installed;
  if (size < 3) return 0;
  const auto type = static_cast<AsgType>(data[0] % kAsgTypes.size());
  const AsgTypeInfo& info = asg_type_info(type);
  const std::size_t start = data[1], view = data[2];
  const std::span<const std::uint8_t> src(data + 3, size - 3);

  log_records().clear();
  const auto whole = decode_asg(type, src);
  check(log_records().size() <= 1);
  if (whole) {
    check(log_records().empty() && src.size() >= info.width);
    check(whole->type() == type);
    check_round_trip(type, *whole);
  } else if (src.size() >= info.width) {
    check(log_records().empty());  // only a code check fails on a full value
  }

  if (type == AsgType::Short || type == AsgType::Bool) {
    log_records().clear();
    const auto signal = decode_element(AsgForm::Signal, type, src);
    check(signal.has_value() == (src.size() >= 2));
    check(log_records().size() == (signal ? 0u : 1u));
    if (signal) {
      const auto bytes = encode_element(AsgForm::Signal, type, *signal);
      check(bytes.has_value() && bytes->size() == 2);
      check(decode_element(AsgForm::Signal, type, *bytes) == signal);
    }
  }

  log_records().clear();
  const auto part = decode_asg_view(type, src, start, view);
  const bool fits = view <= src.size() && start + view <= info.view_bound;
  if (!fits) {
    check(!part && log_records().size() == 1);
    check(log_records()[0].find("cannot partial unpack with view_size") != std::string::npos);
  } else {
    check(log_records().empty());
    if (part) {
      check(part->type() == type);
      check_round_trip(type, *part);
    }
  }
  return 0;
}
