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

  std::expected<T, RecvError> take_locked(RecvError when_empty) {
    if (!state_->queue.empty()) {
      T value = std::move(state_->queue.front());
      state_->queue.pop_front();
      return value;
    }
    return std::unexpected(state_->senders == 0 ? RecvError::Disconnected : when_empty);
  }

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

}  // namespace korvane
