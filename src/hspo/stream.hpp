// The timing state of one packet stream of one receiver: which packets are
// accepted (the index never goes back), how often the controller's 32-bit
// microsecond clock has wrapped, and the offset between the receive time and
// the controller's clock, from which any buffered packet's receive time
// follows.
//
// The broker thread writes it once per accepted packet; the Python side reads
// it when asked for a packet's receive time. One mutex guards it and is never
// held together with another lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

namespace korvane::hspo {

// The first accepted index of one clock epoch.
struct EpochStart {
  std::uint32_t first_index = 0;
  std::uint64_t epoch = 0;
  friend bool operator==(const EpochStart&, const EpochStart&) = default;
};

// How many epoch starts a stream remembers.
inline constexpr std::size_t kEpochStarts = 32;
// A clock at or below this cannot have wrapped to a small value unless the
// index grew; above it, a fall to below kSmallClock is a wrap on its own.
inline constexpr std::uint32_t kHighClock = 0xC0000000u;
inline constexpr std::uint32_t kSmallClock = 0x3FFFFFFFu;
// A fall of the index by more than this is a restart of the controller's
// count, not a late packet.
inline constexpr std::uint32_t kIndexRestartJump = 0x80000000u;

class StreamState {
 public:
  struct Snapshot {
    std::optional<std::int64_t> offset;
    std::deque<EpochStart> epoch_starts;
    std::optional<std::uint32_t> last_index;
    std::uint64_t epoch = 0;
    std::uint32_t last_clock = 0;
  };

  // Decides whether a packet with `index` and `clock`, received at
  // `received_micros` (microseconds since the Unix epoch), is accepted, and
  // if so makes it the stream's newest packet.
  //
  // A packet whose index is below the newest accepted one is refused (a late
  // or repeated packet), except that the stream starts afresh, accepting it
  // as its first packet, when `restart` is set (the stream was found silent
  // for longer than its connection time-out) or when the index fell by more
  // than half the index range (the controller restarted its count, or the
  // count wrapped).
  bool accept(std::uint32_t index, std::uint32_t clock, std::uint64_t received_micros, bool restart = false);

  // The receive time of a packet of this stream, in microseconds since the
  // Unix epoch, placed by its index in the remembered epochs and taken with
  // the newest offset. nullopt before any packet was accepted, or when the
  // sum is negative or beyond 64 bits. `queue_empty` says whether the
  // stream's queue holds nothing: an index older than every remembered epoch
  // start then cannot belong to a buffered packet.
  std::optional<std::uint64_t> received_micros(std::uint32_t index, std::uint32_t clock, bool queue_empty) const;

  Snapshot snapshot() const;

 private:
  mutable std::mutex mutex_;
  Snapshot s_;
};

}  // namespace korvane::hspo
