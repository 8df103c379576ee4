// Fuzzes the SNPX/HMI frame reader with whatever a controller might send, read
// as the connection thread reads its receive buffer: frame after frame from
// the front, each once its announced length is there.
// Invariants: a frame decodes exactly when its message type has a body layout;
// the sequence number and the text length are the little-endian words at 2
// and 4; an inline frame carries six data bytes, a text frame exactly its
// announced payload, a refusal none but its status at 42-43; what decodes
// writes back and reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "core/byte_order.hpp"
#include "hmi/wire.hpp"

using namespace korvane::hmi;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

bool has_layout(std::uint8_t type) {
  return type == 0x00 || type == 0x80 || type == 0x94 || type == 0xC0 || type == 0xD1 || type == 0xD4;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> rest(data, size);
  while (rest.size() >= kHeaderSize) {
    const Header h = decode_header(rest);
    check(h.seq == korvane::bytes::load_le<std::uint16_t>(rest, 2));
    check(h.text_length == korvane::bytes::load_le<std::uint16_t>(rest, 4));
    check(h.packet_type <= 3 || h.packet_type == 8);
    const std::size_t len = frame_length(h);
    if (rest.size() < len) break;
    const auto m = decode(rest.first(len));
    const std::uint8_t type = rest[31];
    check(m.has_value() == has_layout(type));
    if (!m) break;  // the connection ends here
    const bool text = type == 0x80 || type == 0x94;
    const auto* refusal = std::get_if<Refusal>(&m->body);
    check((refusal != nullptr) == (type == 0xD1));
    if (refusal) check(refusal->major == rest[42] && refusal->minor == rest[43]);
    check(m->payload().size() == (text ? h.text_length : refusal ? 0 : kInlineData));
    if (text) check(std::equal(m->text.begin(), m->text.end(), rest.begin() + kFrameSize));
    // Written again and read back, the frame is the same.
    Message copy = *m;
    if (!text) copy.header.text_length = 0;
    const auto again = encode(copy);
    check(again.has_value());
    const auto back = decode(*again);
    check(back.has_value() && *back == copy);
    rest = rest.subspan(len);
  }
  return 0;
}
