#include "hspo/stream.hpp"

namespace korvane::hspo {

namespace {

bool clock_wrapped(std::uint32_t last_index, std::uint32_t last_clock, std::uint32_t index, std::uint32_t clock) {
  if (clock >= last_clock) return false;
  if (last_clock <= kHighClock) return index > last_index;
  return clock < kSmallClock || index > last_index;
}

}  // namespace

bool StreamState::accept(std::uint32_t index, std::uint32_t clock, std::uint64_t received_micros, bool restart) {
  std::lock_guard lock(mutex_);
  if (s_.last_index && index < *s_.last_index) {
    const bool count_restarted = *s_.last_index - index > kIndexRestartJump;
    if (!restart && !count_restarted) return false;
    // A fresh start: the old epoch starts name indices of the old count and
    // would place the new packets in the wrong epochs. The epoch number runs
    // on, so receive times of packets still buffered stay ordered. A stream
    // whose count went on after a silence keeps its epochs: its buffered
    // packets still belong to them.
    s_.last_index.reset();
    s_.epoch_starts.clear();
  }
  if (s_.last_index && clock_wrapped(*s_.last_index, s_.last_clock, index, clock)) ++s_.epoch;
  if (s_.epoch_starts.empty() || s_.epoch_starts.back().epoch != s_.epoch) {
    s_.epoch_starts.push_back({index, s_.epoch});
    if (s_.epoch_starts.size() > kEpochStarts) s_.epoch_starts.pop_front();
  }
  s_.last_index = index;
  s_.last_clock = clock;
  const std::uint64_t extended = (s_.epoch << 32) + clock;
  s_.offset = static_cast<std::int64_t>(received_micros - extended);
  return true;
}

std::optional<std::uint64_t> StreamState::received_micros(std::uint32_t index, std::uint32_t clock,
                                                          bool queue_empty) const {
  std::lock_guard lock(mutex_);
  if (!s_.offset) return std::nullopt;
  std::optional<std::uint64_t> epoch;
  for (auto it = s_.epoch_starts.rbegin(); it != s_.epoch_starts.rend(); ++it) {
    if (it->first_index <= index) {
      epoch = it->epoch;
      break;
    }
  }
  if (!epoch) {
    if (queue_empty || s_.epoch_starts.empty()) return std::nullopt;
    const std::uint64_t oldest = s_.epoch_starts.front().epoch;
    epoch = oldest == 0 ? 0 : oldest - 1;
  }
  // (epoch * 2^32 + clock) + offset, exactly: in 128 bits no term overflows.
  const __int128 extended = (static_cast<__int128>(*epoch) << 32) + clock;
  const __int128 sum = extended + *s_.offset;
  if (sum < 0 || sum > static_cast<__int128>(UINT64_MAX)) return std::nullopt;
  return static_cast<std::uint64_t>(sum);
}

StreamState::Snapshot StreamState::snapshot() const {
  std::lock_guard lock(mutex_);
  return s_;
}

}  // namespace korvane::hspo
