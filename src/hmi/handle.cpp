/*
 * Turns what a request's cell holds into results. result_of hands out copies, so every get or wait
 * sees the same outcome. The generic handle's get and wait_timeout read the cell, and the casters
 * decode the reply payload into least-significant-bit-first bits or little-endian words. A payload
 * shorter than the wanted values is logged and reported as MalformedResponse.
 */
#include "hmi/handle.hpp"

#include "core/log.hpp"
#include "core/byte_order.hpp"

namespace korvane::hmi {

namespace {

bool has_at_least(std::span<const std::uint8_t> payload, std::size_t needed) {
  if (payload.size() >= needed) return true;
  // Logged here because the caller only sees MalformedResponse, without the sizes.
  log::error(kHandleTarget, "Malformed response: expected at least {} bytes, got {} bytes", needed, payload.size());
  return false;
}

bool bit_at(std::span<const std::uint8_t> payload, std::size_t position) {
  // Bits run from the lowest bit of each byte, e.g. position 10 is bit 2 of byte 1.
  return ((payload[position / 8] >> (position % 8)) & 1) != 0;
}

std::int16_t word_at(std::span<const std::uint8_t> payload, std::size_t i) {
  return bytes::load_le<std::int16_t>(payload, 2 * i);
}

}  // namespace

std::expected<Message, HmiError> result_of(const ResponseOrError& stored) {
  if (const auto* m = std::get_if<Message>(&stored)) return *m;
  // Errors go through copy(), so each caller gets an error that no other result shares.
  return std::unexpected(std::get<HmiError>(stored).copy());
}

std::expected<Message, HmiError> HmiHandleGeneric::get() const {
  if (const ResponseOrError* v = cell_->get()) return result_of(*v);
  // Nothing stored yet gives ResponseNotFulfilled, not Timeout.
  return std::unexpected(HmiError::ResponseNotFulfilled{});
}

std::expected<Message, HmiError> HmiHandleGeneric::wait_timeout(Duration d) const {
  // The waiter takes the whole limit in one step, or kNoLimit when none is given, blocking the
  // calling thread.
  return wait_with(d, [](std::optional<Duration> limit, auto&& step) {
    return step(limit.value_or(kNoLimit));
  });
}

std::expected<std::vector<bool>, HmiError> caster_array_bits(Message m, std::uint16_t start, std::uint16_t count) {
  const auto payload = m.payload();
  // For start 13 and count 5, first is 5, so (5 + 5 + 7) / 8 = 2 bytes are needed and bit
  // positions 5 to 9 are read.
  const std::size_t first = start & 7u;
  if (!has_at_least(payload, (first + count + 7) / 8)) return std::unexpected(HmiError::MalformedResponse{});
  std::vector<bool> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = bit_at(payload, first + i);
  return out;
}

std::expected<std::vector<std::int16_t>, HmiError> caster_array_words(Message m, std::uint16_t, std::uint16_t count) {
  const auto payload = m.payload();
  // Two bytes per word, e.g. count 3 needs 6. start is unused, and word 0 is the first wanted
  // value.
  if (!has_at_least(payload, 2 * std::size_t{count})) return std::unexpected(HmiError::MalformedResponse{});
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i) out[i] = word_at(payload, i);
  return out;
}

std::expected<bool, HmiError> caster_singular_bit(Message m, std::uint16_t start, std::uint16_t) {
  const auto payload = m.payload();
  if (!has_at_least(payload, 1)) return std::unexpected(HmiError::MalformedResponse{});
  // Needs only the reply's first byte, at bit start & 7.
  return bit_at(payload, start & 7u);
}

std::expected<std::int16_t, HmiError> caster_singular_word(Message m, std::uint16_t, std::uint16_t) {
  const auto payload = m.payload();
  if (!has_at_least(payload, 2)) return std::unexpected(HmiError::MalformedResponse{});
  // Always word 0, whatever start is.
  return word_at(payload, 0);
}

std::expected<std::monostate, HmiError> caster_null(Message, std::uint16_t, std::uint16_t) {
  // Any reply, whatever its payload, completes a write.
  return std::monostate{};
}

}  // namespace korvane::hmi
