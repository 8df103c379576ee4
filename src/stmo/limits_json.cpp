// The JSON form of the movement limits: nine joint slots (null when empty),
// three constraints each, two tables of twenty 32-bit values each.
#include <fmt/format.h>

#include "json/record.hpp"
#include "json/sink.hpp"
#include "stmo/limits.hpp"

namespace korvane::stmo {

namespace {

// Each table is written as a flat array of its twenty floats under `key`.
void write_table(json::Sink& out, std::string_view key, const LimitTable& t) {
  out.begin_array(key);
  for (float v : t) out.value(v);
  out.end_array();
}

void write_constraint(json::Sink& out, std::string_view key, const AxisMotionConstraint& c) {
  out.begin_object(key);
  write_table(out, "no_payload", c.no_payload);
  write_table(out, "max_payload", c.max_payload);
  out.end_object();
}

// A fixed-length JSON array, every element read by `read_item` in order, as a
// streaming reader meets them: a fault in an element is reported before a
// wrong length. Too few elements is an invalid length at the closing bracket,
// too many is trailing characters where the closing bracket belongs.
template <std::size_t N, class F>
json::Result<void> read_fixed_array(const json::Value& v, F&& read_item) {
  // Built once for each length N, and used in both the type message and the length message.
  static const std::string expected = fmt::format("an array of length {}", N);
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, expected));
  const auto& items = v.items();
  for (std::size_t i = 0; i < N; ++i) {
    // Running out of elements early reports an invalid length at the array's end offset, after
    // every present element has been read.
    if (i == items.size()) {
      json::Error e = json::invalid_length(i, expected);
      e.offset = v.end();
      return std::unexpected(std::move(e));
    }
    // The first failing element ends the read with its own error.
    if (auto r = read_item(i, items[i]); !r) return r;
  }
  if (items.size() > N) {
    json::Error e = json::custom(std::string(json::code_text(json::Code::TrailingCharacters)));
    e.code = json::Code::TrailingCharacters;
    // With too many elements, the offset points into the first surplus element, where the closing
    // bracket was due.
    e.offset = items[N].begin() + 1;
    return std::unexpected(std::move(e));
  }
  return {};
}

json::Result<void> read_table(const json::Value& v, LimitTable& out) {
  return read_fixed_array<kTableSize>(v, [&](std::size_t i, const json::Value& item) -> json::Result<void> {
    auto f = json::get<float>(item);
    if (!f) return std::unexpected(std::move(f.error()));
    out[i] = *f;
    return {};
  });
}

// The field lists are in order: the index that read_record hands the callback is the field's
// position here.
constexpr json::Field kConstraintFields[] = {{"no_payload"}, {"max_payload"}};
constexpr json::Field kLimitFields[] = {{"velocity"}, {"acceleration"}, {"jerk"}};
constexpr json::Field kLimitsFields[] = {{"vmax"}, {"joints"}};

json::Result<void> read_constraint(const json::Value& v, AxisMotionConstraint& c) {
  return json::read_record(
      v, "AxisMotionConstraint", kConstraintFields,
      [&](std::size_t i, const json::Value& f) {
        // Field 0 is no_payload, and field 1 is max_payload.
        return read_table(f, i == 0 ? c.no_payload : c.max_payload);
      },
      json::Origin::Text);
}

json::Result<void> read_limit(const json::Value& v, JointMovementLimit& l) {
  // Maps field index 0..2 to the constraint it fills.
  AxisMotionConstraint* parts[] = {&l.velocity, &l.acceleration, &l.jerk};
  return json::read_record(
      v, "JointMovementLimit", kLimitFields,
      [&](std::size_t i, const json::Value& f) { return read_constraint(f, *parts[i]); },
      json::Origin::Text);
}

json::Result<JointMovementLimits> read_limits(const json::Value& v) {
  JointMovementLimits out;
  auto r = json::read_record(
      v, "JointMovementLimits", kLimitsFields,
      [&](std::size_t i, const json::Value& f) -> json::Result<void> {
        // Field 0 is vmax, read as an unsigned 32-bit number; any other index is field 1, the
        // joints array.
        if (i == 0) {
          auto vmax = json::get<std::uint32_t>(f);
          if (!vmax) return std::unexpected(std::move(vmax.error()));
          out.vmax = *vmax;
          return {};
        }
        return read_fixed_array<kMaxLimitJoints>(
            f, [&](std::size_t k, const json::Value& item) -> json::Result<void> {
              // A null entry leaves the slot empty; any other entry is read in place into a
              // freshly emplaced limit.
              out.joints[k].reset();
              if (item.is_null()) return {};
              return read_limit(item, out.joints[k].emplace());
            });
      },
      json::Origin::Text);
  // Any error drops the partly filled result.
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace

std::string JointMovementLimits::as_json() const {
  // Floats are written in their shortest form.
  json::CompactWriter out(json::CompactWriter::F32::Shortest);
  out.begin_object();
  out.entry("vmax", vmax);
  out.begin_array("joints");
  for (const auto& slot : joints) {
    if (!slot) {
      // Empty slots are written as null, so all nine positions survive a round trip through
      // from_json.
      out.null_value();
      continue;
    }
    out.begin_object();
    write_constraint(out, "velocity", slot->velocity);
    write_constraint(out, "acceleration", slot->acceleration);
    write_constraint(out, "jerk", slot->jerk);
    out.end_object();
  }
  out.end_array();
  out.end_object();
  return out.take();
}

std::expected<JointMovementLimits, std::string> JointMovementLimits::from_json(
    std::string_view text) {
  auto r = json::read_text(text, read_limits);
  // Only the reader's message text reaches the caller.
  if (!r) return std::unexpected(r.error().text());
  return *r;
}

}  // namespace korvane::stmo
