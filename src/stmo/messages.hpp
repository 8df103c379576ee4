// What the Stream Motion driver and its control loop share with the streaming
// thread: the messages it asks the thread for work with, the completion handle
// of a batch of commands, the bounded queue of received datagrams, and the
// control-loop signal.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "core/channel.hpp"
#include "core/response_cell.hpp"
#include "stmo/datagram.hpp"
#include "stmo/error.hpp"
#include "stmo/packets.hpp"

namespace korvane::stmo {

// ---- batch handles ---------------------------------------------------------

// What a batch's cell holds: success once its last command went out, or the
// terminal error of a batch that never will (its thread ended first).
using BatchOutcome = std::expected<void, StreamMotionError>;
using BatchCell = ResponseCell<BatchOutcome>;

// The completion handle of one batch. Copies share the cell.
class StmoHandle {
 public:
  static StmoHandle create() { return StmoHandle(BatchCell::create()); }

  // Stores the completion time (the first store wins) and wakes every waiter.
  void set() const { cell_->store(BatchOutcome{}); }

  // The thread's reference: stores "Not connected" if it is dropped before
  // the batch went out, so that no waiter is left waiting for it.
  CellWriter<BatchOutcome> writer() const {
    return CellWriter<BatchOutcome>(cell_, [] { return BatchOutcome(std::unexpected(StreamMotionError::NotConnected{})); });
  }

  // Whether the batch went out (a dropped batch is not set).
  bool is_sent() const {
    const BatchOutcome* o = cell_->get();
    return o != nullptr && o->has_value();
  }
  // The completion time of a batch that went out.
  std::optional<Timestamp> timestamp() const { return is_sent() ? cell_->timestamp() : std::nullopt; }

  const BatchCell& cell() const noexcept { return *cell_; }

 private:
  explicit StmoHandle(std::shared_ptr<BatchCell> cell) : cell_(std::move(cell)) {}
  std::shared_ptr<BatchCell> cell_;
};

// ---- messages to the thread ---------------------------------------------

// One queued command, or a batch stored in reverse order (the thread takes
// packets from the back, so they go out in the caller's order).
using MaybeMany = std::variant<MotionCommandPacket, std::vector<MotionCommandPacket>>;

struct QueuedCommands {
  MaybeMany commands;
  // Only with a batch: set once its last command went out.
  std::optional<CellWriter<BatchOutcome>> handle;
};

namespace message {
struct Start {};
struct Stop {};
}  // namespace message

// Variants in order: Command, Start, Stop, ThresholdTableRequest.
using ToThreadMessage = std::variant<QueuedCommands, message::Start, message::Stop, ThresholdTableRequest>;

// ---- the control-loop signal ----------------------------------------------

// One per connection. `active` is set while a control loop is entered; the
// thread then notifies `event` (one listener) on every ready status that finds
// no queued command, instead of repeating the last command. When the thread
// ends it notifies every listener, so that no control loop waits on a dead
// connection.
struct ControlLoopSignal {
  std::atomic<bool> active{false};
  NotifyEvent event;
};

// ---- received datagrams ---------------------------------------------------

// The queue of decoded datagrams from the thread to the driver. Bounded and
// preallocated, so that the streaming thread's cycle never allocates: a full
// queue drops its oldest entry (a program that never reads its statuses loses
// the old ones, never the thread's time). Closed by the thread when it ends.
// Not the core's bounded_channel: its deque takes and frees a block every few
// values as they move through, which the 8 ms cycle must not do; this ring
// keeps its room for the connection's life.
class RxQueue {
 public:
  static constexpr std::size_t kCapacity = 128;

  // Queues `packet`; returns true when the oldest entry was dropped for it.
  bool push(const RxPackets& packet);
  // The thread has ended: receivers get Disconnected once the queue is drained.
  void close();

  std::expected<RxPackets, RecvError> try_recv();
  // Waits at most `d` (zero: does not block).
  std::expected<RxPackets, RecvError> recv_timeout(Duration d);

 private:
  std::expected<RxPackets, RecvError> take_locked(RecvError when_empty);

  std::mutex mutex_;
  std::condition_variable ready_;
  std::array<RxPackets, kCapacity> ring_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closed_ = false;
};

}  // namespace korvane::stmo
