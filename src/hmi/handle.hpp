// The result of one HMI request: the cell the connection thread fills once
// with the reply frame or the error that ended the request, the native handles
// that wait on it, and the typed result casters that turn a reply into bits
// or 16-bit words every time the result is asked for.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <variant>
#include <vector>

#include "core/response_cell.hpp"
#include "core/sliced_wait.hpp"
#include "hmi/error.hpp"
#include "hmi/wire.hpp"

namespace korvane::hmi {

inline constexpr std::string_view kHandleTarget = "korvane::hmi::hmi_handle";

// What an HMI cell holds: the matched reply, or the error that ended the request.
using ResponseOrError = std::variant<Message, HmiError>;
using HmiCell = ResponseCell<ResponseOrError>;
using HmiCellRef = std::shared_ptr<HmiCell>;

// A stored value as a result: a copy of the reply, or a copy of the error.
std::expected<Message, HmiError> result_of(const ResponseOrError& stored);

// The untyped handle: the request's cell.
class HmiHandleGeneric {
 public:
  explicit HmiHandleGeneric(HmiCellRef cell) : cell_(std::move(cell)) {}

  // No wait: a copy of the reply or of the stored error, ResponseNotFulfilled
  // while nothing is stored.
  std::expected<Message, HmiError> get() const;

  // Waits for at most `d` through `waiter` (see core/sliced_wait.hpp): the
  // reply, the stored error, Timeout when the time ran out with nothing
  // stored, ResponseNotFulfilled when woken without a value.
  template <class Waiter>
  std::expected<Message, HmiError> wait_with(Duration d, Waiter&& waiter) const {
    // A stored result needs no listener and no wait.
    if (const ResponseOrError* v = cell_->get()) return result_of(*v);
    auto r = wait_cell(*cell_, d, std::forward<Waiter>(waiter));
    if (r) return result_of(**r);
    if (r.error() == WaitError::TimedOut) return std::unexpected(HmiError::Timeout{});
    return std::unexpected(HmiError::ResponseNotFulfilled{});
  }
  // The same, blocking the calling thread.
  std::expected<Message, HmiError> wait_timeout(Duration d) const;

  const HmiCellRef& cell() const noexcept { return cell_; }

 private:
  HmiCellRef cell_;
};

// A typed result caster: the reply (taken over), the handle's start and count.
template <class T>
using Caster = std::expected<T, HmiError> (*)(Message, std::uint16_t start, std::uint16_t count);

// A handle whose result is what its caster makes of the reply.
template <class T>
class HmiHandle {
 public:
  HmiHandle(HmiHandleGeneric generic, Caster<T> caster, std::uint16_t start, std::uint16_t count)
      : generic_(std::move(generic)), caster_(caster), start_(start), count_(count) {}

  template <class Waiter>
  std::expected<T, HmiError> wait_with(Duration d, Waiter&& waiter) const {
    return cast(generic_.wait_with(d, std::forward<Waiter>(waiter)));
  }
  std::expected<T, HmiError> wait_timeout(Duration d) const { return cast(generic_.wait_timeout(d)); }
  std::expected<T, HmiError> get() const { return cast(generic_.get()); }

  const HmiCellRef& cell() const noexcept { return generic_.cell(); }

 private:
  std::expected<T, HmiError> cast(std::expected<Message, HmiError> r) const {
    if (!r) return std::unexpected(std::move(r.error()));
    return caster_(std::move(*r), start_, count_);
  }

  HmiHandleGeneric generic_;
  Caster<T> caster_;
  std::uint16_t start_;
  std::uint16_t count_;
};

static_assert(ResponseHandle<HmiHandle<std::monostate>>);

// ---- port casters ----
// Bits: `start` is the bit address of the first wanted signal; its low three
// bits give its place in the reply's first byte, which holds the eight signals
// from `start` rounded down to a multiple of 8. Words: little-endian, signed.
// A payload too short for the wanted values is MalformedResponse (logged).

std::expected<std::vector<bool>, HmiError> caster_array_bits(Message m, std::uint16_t start, std::uint16_t count);
std::expected<std::vector<std::int16_t>, HmiError> caster_array_words(Message m, std::uint16_t start,
                                                                      std::uint16_t count);
std::expected<bool, HmiError> caster_singular_bit(Message m, std::uint16_t start, std::uint16_t count);
std::expected<std::int16_t, HmiError> caster_singular_word(Message m, std::uint16_t start, std::uint16_t count);
// Any reply completes a write.
std::expected<std::monostate, HmiError> caster_null(Message m, std::uint16_t start, std::uint16_t count);

}  // namespace korvane::hmi
