// Queues between the Python-facing drivers and their background threads.
//
// channel<T>(): an unbounded multi-producer, single-consumer queue. Senders are
// copyable; the channel is disconnected for the receiver when every sender is
// gone and the queue is drained, and for the senders when the receiver is gone
// (whatever was still queued is released then, so the handles inside it are
// not kept alive by a dead queue).
//
// slot_channel<T>(): the one-slot hand-off of thread start-up. The thread sends
// one value (its PollWaker); the starter waits until it arrives or until the
// channel closes because the thread ended first.
//
// bounded_channel<T>(capacity): a multi-producer, multi-consumer queue of at
// most `capacity` values whose producer never waits: a full queue refuses the
// value, or gives up its oldest one for it (send_drop_oldest). Receivers are
// counted, so a producer can tell when nobody can take its values any more.
// Capacity 0 is a rendezvous: a value is taken only by a receiver that is
// waiting for it at that moment.
//
// Every receive has a non-blocking and a timed form, so a caller that must stay
// responsive (the Python layer, which checks for signals every 100 ms) can wait
// in slices.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

namespace korvane {

enum class RecvError : std::uint8_t {
  Empty,         // nothing queued now (try_recv)
  Timeout,       // nothing arrived in time (recv_timeout)
  Disconnected,  // every sender is gone and the queue is drained
};

constexpr std::string_view recv_error_text(RecvError e) noexcept {
  switch (e) {
    case RecvError::Empty: return "receiving on an empty channel";
    case RecvError::Timeout: return "timed out waiting on channel";
    case RecvError::Disconnected: return "receiving on a closed channel";
  }
  return "receiving on a channel failed";
}
constexpr std::string_view recv_error_name(RecvError e) noexcept {
  switch (e) {
    case RecvError::Empty: return "Empty";
    case RecvError::Timeout: return "Timeout";
    case RecvError::Disconnected: return "Disconnected";
  }
  return "?";
}

// A send to a channel whose receiver is gone; hands the value back.
template <class T>
struct SendError {
  T value;
  static constexpr std::string_view text() noexcept { return "sending on a closed channel"; }
  static constexpr std::string_view debug_text() noexcept { return "SendError(..)"; }
};

namespace detail {

// The oldest queued value, or why there is none. Caller holds the mutex.
template <class State>
auto take_front(State& state, RecvError when_empty)
    -> std::expected<typename decltype(state.queue)::value_type, RecvError> {
  if (!state.queue.empty()) {
    auto value = std::move(state.queue.front());
    state.queue.pop_front();
    return value;
  }
  return std::unexpected(state.senders == 0 ? RecvError::Disconnected : when_empty);
}

template <class T>
struct ChannelState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool receiver_alive = true;
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues the value; fails, handing it back, once the receiver is gone.
  std::expected<void, SendError<T>> send(T value) const {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->receiver_alive) {
        state_->queue.push_back(std::move(value));
        state_->ready.notify_one();
        return {};
      }
    }
    return std::unexpected(SendError<T>{std::move(value)});
  }

  bool is_disconnected() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();

  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  void release() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->ready.notify_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  using Clock = std::chrono::steady_clock;

  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() { release(); }

  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked(RecvError::Empty);
  }

  // Waits at most `timeout` (zero or negative: does not block).
  std::expected<T, RecvError> recv_timeout(std::chrono::nanoseconds timeout) {
    return recv_deadline(deadline_after(timeout));
  }

  std::expected<T, RecvError> recv_deadline(Clock::time_point deadline) {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait_until(lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take_locked(RecvError::Timeout);
  }

  // Blocks without limit; only Disconnected can come back. Not for callers
  // that must stay responsive: they use recv_timeout in slices.
  std::expected<T, RecvError> recv() {
    std::unique_lock lock(state_->mutex);
    state_->ready.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
    return take_locked(RecvError::Disconnected);
  }

  // Every sender is gone (values may still be queued).
  bool senders_gone() const {
    std::lock_guard lock(state_->mutex);
    return state_->senders == 0;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel();

  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

  static Clock::time_point deadline_after(std::chrono::nanoseconds timeout) {
    const auto now = Clock::now();
    if (timeout <= timeout.zero()) return now;
    if (timeout >= Clock::time_point::max() - now) return Clock::time_point::max();
    return now + std::chrono::duration_cast<Clock::duration>(timeout);
  }

  std::expected<T, RecvError> take_locked(RecvError when_empty) { return detail::take_front(*state_, when_empty); }

  void release() noexcept {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      dropped.swap(state_->queue);
    }
    // `dropped` is released here, outside the lock: its values may own
    // handles whose release takes other locks.
    state_.reset();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel() {
  auto state = std::make_shared<detail::ChannelState<T>>();
  return {Sender<T>(state), Receiver<T>(state)};
}

// The sending side of a one-slot hand-off: sends once, and sending closes it.
template <class T>
class SlotSender {
 public:
  explicit SlotSender(Sender<T> inner) : inner_(std::move(inner)) {}
  SlotSender(SlotSender&&) noexcept = default;
  SlotSender& operator=(SlotSender&&) noexcept = default;
  SlotSender(const SlotSender&) = delete;
  SlotSender& operator=(const SlotSender&) = delete;

  // Hands the value over and closes the channel; fails once the receiver is gone.
  std::expected<void, SendError<T>> send(T value) && {
    Sender<T> inner = std::move(inner_);
    return inner.send(std::move(value));
  }

 private:
  Sender<T> inner_;
};

// The receiving side of a one-slot hand-off: the value, or Disconnected once
// the sender is gone without sending.
template <class T>
using SlotReceiver = Receiver<T>;

template <class T>
std::pair<SlotSender<T>, SlotReceiver<T>> slot_channel() {
  auto [tx, rx] = channel<T>();
  return {SlotSender<T>(std::move(tx)), std::move(rx)};
}

// ---- bounded channels ------------------------------------------------------

// What a bounded send did with the value.
enum class BoundedSendResult : std::uint8_t {
  Sent,          // queued (or handed to a waiting receiver)
  DroppedOldest, // queued after the oldest queued value was discarded
  Full,          // refused: the queue is full and nothing could make room
  Disconnected,  // refused: every receiver is gone
};

namespace detail {

template <class T>
struct BoundedState {
  explicit BoundedState(std::size_t cap) : capacity(cap) {}
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  const std::size_t capacity;
  std::size_t senders = 1;
  std::size_t receivers = 1;
  // Receivers blocked in a wait (or holding a Waiting registration): each may
  // take one value beyond the capacity, which is what makes capacity 0 a
  // rendezvous rather than a queue that never holds anything.
  std::size_t waiting = 0;

  // Caller holds the mutex.
  bool has_room() const noexcept {
    // Written so that a capacity near the top of size_t cannot wrap around.
    return queue.size() < capacity || queue.size() - capacity < waiting;
  }
};

}  // namespace detail

template <class T>
class BoundedReceiver;

template <class T>
class BoundedSender {
 public:
  BoundedSender(const BoundedSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BoundedSender(BoundedSender&& other) noexcept = default;
  BoundedSender& operator=(BoundedSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BoundedSender() { release(); }

  // Queues the value if there is room; never waits.
  BoundedSendResult try_send(T value) const { return send_impl(std::move(value), false); }

  // Queues the value, discarding the oldest queued one when the queue is full.
  // The discard and the push happen under one lock, so a concurrent receiver
  // never sees the queue between the two. At capacity 0 a value goes only to
  // a receiver waiting for one and not yet served; otherwise Full.
  BoundedSendResult send_drop_oldest(T value) const { return send_impl(std::move(value), true); }

  // The receivers alive now (0: nobody can take a value any more).
  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->receivers;
  }

 private:
  template <class U>
  friend std::pair<BoundedSender<U>, BoundedReceiver<U>> bounded_channel(std::size_t);

  explicit BoundedSender(std::shared_ptr<detail::BoundedState<T>> state) : state_(std::move(state)) {}

  BoundedSendResult send_impl(T value, bool drop_oldest) const {
    std::optional<T> dropped;  // released outside the lock
    std::lock_guard lock(state_->mutex);
    if (state_->receivers == 0) return BoundedSendResult::Disconnected;
    auto result = BoundedSendResult::Sent;
    if (!state_->has_room()) {
      // At capacity 0 every queued value is already promised to a waiting
      // receiver: nothing may be given up for a newer one.
      if (!drop_oldest || state_->capacity == 0 || state_->queue.empty()) return BoundedSendResult::Full;
      dropped.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
      result = BoundedSendResult::DroppedOldest;
    }
    state_->queue.push_back(std::move(value));
    state_->ready.notify_one();
    return result;
  }

  void release() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      if (--state_->senders == 0) state_->ready.notify_all();
    }
    state_.reset();
  }

  std::shared_ptr<detail::BoundedState<T>> state_;
};

template <class T>
class BoundedReceiver {
 public:
  // Another receiving end of the same queue; each value reaches one of them.
  BoundedReceiver clone() const {
    std::lock_guard lock(state_->mutex);
    ++state_->receivers;
    return BoundedReceiver(state_);
  }
  BoundedReceiver(BoundedReceiver&&) noexcept = default;
  BoundedReceiver& operator=(BoundedReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  BoundedReceiver(const BoundedReceiver&) = delete;
  ~BoundedReceiver() { release(); }

  // Counts this receiver as waiting for as long as it lives, across several
  // timed receives: a caller that waits in slices (and looks at signals in
  // between) stays a rendezvous partner for the whole wait. A value handed to
  // it between two slices is taken by the next one.
  class Waiting {
   public:
    explicit Waiting(const BoundedReceiver& rx) : state_(rx.state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->waiting;
    }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    ~Waiting() {
      std::lock_guard lock(state_->mutex);
      --state_->waiting;
    }

   private:
    std::shared_ptr<detail::BoundedState<T>> state_;
  };

  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(state_->mutex);
    return take_locked(RecvError::Empty);
  }

  // Waits at most `timeout` (zero or negative: looks once). While it waits it
  // counts as waiting, so a rendezvous value can reach it.
  std::expected<T, RecvError> recv_timeout(std::chrono::nanoseconds timeout) { return recv_for(timeout, true); }

  // The same, for a caller that holds a Waiting registration of this receiver
  // (which already counts it as waiting).
  std::expected<T, RecvError> recv_timeout(const Waiting&, std::chrono::nanoseconds timeout) {
    return recv_for(timeout, false);
  }

  std::size_t len() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
  }
  bool is_empty() const { return len() == 0; }

 private:
  template <class U>
  friend std::pair<BoundedSender<U>, BoundedReceiver<U>> bounded_channel(std::size_t);

  explicit BoundedReceiver(std::shared_ptr<detail::BoundedState<T>> state) : state_(std::move(state)) {}

  std::expected<T, RecvError> recv_for(std::chrono::nanoseconds timeout, bool count_wait) {
    std::unique_lock lock(state_->mutex);
    if (timeout > timeout.zero() && state_->queue.empty() && state_->senders != 0) {
      if (count_wait) ++state_->waiting;
      state_->ready.wait_for(lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
      if (count_wait) --state_->waiting;
    }
    return take_locked(RecvError::Timeout);
  }

  std::expected<T, RecvError> take_locked(RecvError when_empty) { return detail::take_front(*state_, when_empty); }

  void release() noexcept {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      // The last receiver takes what is still queued with it; nobody else can.
      if (--state_->receivers == 0) dropped.swap(state_->queue);
    }
    state_.reset();
  }

  std::shared_ptr<detail::BoundedState<T>> state_;
};

template <class T>
std::pair<BoundedSender<T>, BoundedReceiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::BoundedState<T>>(capacity);
  return {BoundedSender<T>(state), BoundedReceiver<T>(state)};
}

}  // namespace korvane
