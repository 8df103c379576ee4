// Fuzzes the Stream Motion datagram decoder with whatever a peer might send.
// Invariants: a datagram is decoded exactly when its type is one the
// controller sends and its body holds the whole layout; the decoded fields are
// the big-endian words at their offsets; a dropped datagram leaves the
// "Received unknown packet" record with its length and every byte, a short one
// the "too short" record before it, a long one exactly one length warning.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/byte_order.hpp"
#include "stmo/datagram.hpp"

using namespace korvane::stmo;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Collect final : DecodeLog {
  std::vector<std::string> messages;
  bool warnings_enabled() const override { return true; }
  void warn(std::string_view, std::string_view m) override { messages.emplace_back(m); }
};

std::uint32_t word(std::span<const std::uint8_t> d, std::size_t offset) {
  return korvane::bytes::load_be<std::uint32_t>(d, offset);
}

std::string unknown_record(std::span<const std::uint8_t> d) {
  std::string out = fmt::format("Received unknown packet: ({}) [", d.size());
  for (std::size_t i = 0; i < d.size(); ++i) out += fmt::format("{}{:02X}", i ? ", " : "", d[i]);
  return out + "]";
}

// The full length of a received layout of `type`, 0 for a type the decoder drops.
std::size_t layout_size(std::uint32_t type) {
  switch (type) {
    case 0: return 132;
    case 3: return 184;
    case 4: return 84;
    case 6: return 8;
    default: return 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The streaming thread never hands over more than its receive buffer.
  if (size > kRxBufferSize) return 0;
  const std::span<const std::uint8_t> d(data, size);
  Collect log;
  const auto r = decode_datagram(d, log);

  if (size < 8) {
    check(!r);
    check(log.messages.size() == 2);
    check(log.messages[0] == fmt::format("Received packet too short: {} bytes", size));
    check(log.messages[1] == unknown_record(d));
    return 0;
  }
  const std::uint32_t type = word(d, 0);
  const std::size_t full = layout_size(type);
  if (full == 0 || size < full) {
    check(!r);
    check(log.messages.size() == 1 && log.messages[0] == unknown_record(d));
    return 0;
  }
  check(r.has_value());
  // Only the three record types warn about a longer datagram.
  check(log.messages.size() == (type != 6 && size > full ? 1u : 0u));
  if (const auto* v = std::get_if<VersionReply>(&*r)) {
    check(type == 6 && v->version == word(d, 4));
  } else if (const auto* s = std::get_if<RobotStatusPacket>(&*r)) {
    check(type == 0 && s->seq == word(d, 8) && s->status == d[12] && s->time_stamp == word(d, 20));
    check(s->status_bits().packet_rate == d[12] >> 4);
  } else if (const auto* c = std::get_if<CommandPositionResponsePacket>(&*r)) {
    check(type == 4 && c->timestamp == word(d, 8));
  } else if (const auto* t = std::get_if<ThresholdTableResponsePacket>(&*r)) {
    check(type == 3 && t->axis == word(d, 8) && t->fourth_word == word(d, 20));
  }
  return 0;
}
