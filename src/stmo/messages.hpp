// What the Stream Motion driver and its control loop share with the streaming
// thread: the messages it asks the thread for work with, the completion handle
// of a batch of commands, the bounded queue of received datagrams, and the
// control-loop signal.
#pragma once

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

// A first-in-first-out queue that keeps its room: once grown to the largest
// backlog it has seen, pushing and popping allocate nothing. The thread's
// command queue, and the ring of received datagrams.
template <class T>
class Fifo {
 public:
  explicit Fifo(std::size_t capacity = 64) : slots_(capacity) {}

  bool empty() const noexcept { return count_ == 0; }
  std::size_t size() const noexcept { return count_; }
  T& front() { return *slots_[head_]; }

  void push(T value) {
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(value));
    ++count_;
  }
  void pop() {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
  }
  void clear() {
    while (!empty()) pop();
  }

 private:
  void grow() {
    std::vector<std::optional<T>> bigger(slots_.size() * 2);
    for (std::size_t i = 0; i < count_; ++i) bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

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
//
// A controller that falls silent is told the same way: while a loop waits
// (`waiting`), the thread counts a notice in `silences`, after storing how
// long the controller had been silent in `silent_ns`, and notifies every
// listener.
struct ControlLoopSignal {
  std::atomic<bool> active{false};
  NotifyEvent event;
  std::atomic<std::uint32_t> waiting{0};
  std::atomic<std::uint32_t> silences{0};
  std::atomic<std::int64_t> silent_ns{0};
};

// A control loop's place in the signal's `waiting` count, held for as long as
// it waits for a status.
class LoopWaiting {
 public:
  explicit LoopWaiting(std::shared_ptr<ControlLoopSignal> signal) : signal_(std::move(signal)) {
    signal_->waiting.fetch_add(1, std::memory_order_acq_rel);
  }
  LoopWaiting(LoopWaiting&&) noexcept = default;
  LoopWaiting& operator=(LoopWaiting&&) = delete;
  ~LoopWaiting() {
    if (signal_) signal_->waiting.fetch_sub(1, std::memory_order_acq_rel);
  }

  const ControlLoopSignal& signal() const noexcept { return *signal_; }

 private:
  std::shared_ptr<ControlLoopSignal> signal_;
};

// ---- received datagrams ---------------------------------------------------

// The queue of decoded datagrams from the thread to the driver. Bounded and
// preallocated, so that the streaming thread's cycle never allocates: a full
// queue drops its oldest entry (a program that never reads its statuses loses
// the old ones, never the thread's time). Closed by the thread when it ends.
// Not the core's bounded_channel: its deque takes and frees a block every few
// values as they move through, which the 8 ms cycle must not do; this ring is
// made at its full size and never grows.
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
  Fifo<RxPackets> ring_{kCapacity};
  bool closed_ = false;
};

}  // namespace korvane::stmo
