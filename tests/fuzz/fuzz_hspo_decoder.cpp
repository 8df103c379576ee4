// Fuzzes the position-output decoder with whatever a sender might put in a
// datagram. Invariants: a datagram is decoded exactly when its type is one of
// the three and it holds the whole record; the header and the record's last
// field are the big-endian words at their offsets; the text form of what was
// decoded is always made.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/byte_order.hpp"
#include "hspo/packets.hpp"

using namespace korvane::hspo;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::size_t record_size(std::uint16_t type) {
  switch (type) {
    case TcpCartesianPositionPacket::kType: return TcpCartesianPositionPacket::kSize;
    case JointAnglesPacket::kType: return JointAnglesPacket::kSize;
    case VariablesPacket::kType: return VariablesPacket::kSize;
    default: return 0;
  }
}

std::uint32_t u32(std::span<const std::uint8_t> d, std::size_t offset) {
  return korvane::bytes::load_be<std::uint32_t>(d, offset);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The broker never reads more than its receive buffer.
  if (size > kMaxDatagram) return 0;
  const std::span<const std::uint8_t> d(data, size);
  const auto packet = decode(d);
  if (size < kHeaderSize) {
    check(!packet && !decode_header(d));
    return 0;
  }
  const auto type = korvane::bytes::load_be<std::uint16_t>(d, 12);
  const std::size_t full = record_size(type);
  check(stream_of_type(type).has_value() == (full != 0));
  if (full == 0 || size < full) {
    check(!packet);
    return 0;
  }
  check(packet.has_value());
  const PacketHeader h = std::visit([](const auto& p) { return p.header; }, *packet);
  check(h.version == u32(d, 0) && h.index == u32(d, 4) && h.clock == u32(d, 8) && h.type == type);
  check(packet->index() == *stream_of_type(type));
  if (const auto* t = std::get_if<TcpCartesianPositionPacket>(&*packet)) {
    check(t->io == u32(d, 44));
    check(!to_text(*t).empty());
  } else if (const auto* j = std::get_if<JointAnglesPacket>(&*packet)) {
    check(j->io == u32(d, 56));
    (void)j->joints_as(korvane::JointFormat::AbsDeg, korvane::kSixLinearTrack);
    check(!to_text(*j).empty());
  } else if (const auto* v = std::get_if<VariablesPacket>(&*packet)) {
    check(std::bit_cast<std::uint32_t>(v->data[9]) == u32(d, 50));
    check(!to_text(*v).empty());
  }
  return 0;
}
