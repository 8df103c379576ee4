// The one-shot result of a request, shared between the caller's handle and the
// background thread that answers it, and the notification event its waiters
// block on.
//
// The background thread stores once (the first store wins; a later one is
// discarded but still wakes the waiters) and then notifies. A waiter registers
// a listener before it looks at the slot, so a store that lands between its
// look and its wait still wakes it, and it looks again whenever its wait ends.
// The slot is published with release/acquire ordering; no lock guards it.
//
// Waits are sliceable: a listener can be waited on again and again with short
// durations, and ResponseCell::wait_with takes the blocking step as a callable,
// so the Python layer can block in 100 ms slices with the interpreter lock
// released and check for signals in between.
#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

namespace korvane {

using Duration = std::chrono::nanoseconds;
// A wait of this length has no limit.
inline constexpr Duration kNoLimit = Duration::max();
// Waits at least this long are treated as having no limit, so that adding them
// to a clock reading cannot overflow.
inline constexpr Duration kUnboundedFrom = std::chrono::hours(24 * 365 * 100);

// Wall-clock time of a stored result, seconds and nanoseconds since the Unix
// epoch.
struct Timestamp {
  std::int64_t secs = 0;
  std::uint32_t nanos = 0;

  static Timestamp now() noexcept {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return Timestamp{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint32_t>(ts.tv_nsec)};
  }
  // Seconds as a float; a time before the epoch reads 0.0.
  double to_seconds() const noexcept {
    if (secs < 0) return 0.0;
    return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
  }
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// A result asked for before one was stored.
struct ResponseNotFulfilled {
  static constexpr std::string_view text() noexcept { return "Response has not been fulfilled yet"; }
  friend bool operator==(const ResponseNotFulfilled&, const ResponseNotFulfilled&) = default;
};

// Wakes the listeners registered before each notification. Copies share one
// event.
class NotifyEvent {
  struct Node {
    std::condition_variable cv;
    bool notified = false;
    // Notified by notify_one and not yet seen by a wait: if the listener goes
    // away without seeing it, the notification passes to the next listener so
    // that it is not lost.
    bool pending_one = false;
  };
  struct State {
    std::mutex mutex;
    std::list<std::shared_ptr<Node>> waiting;  // oldest first

    // Caller holds the mutex.
    void notify_first() {
      if (waiting.empty()) return;
      auto node = std::move(waiting.front());
      waiting.pop_front();
      node->notified = true;
      node->pending_one = true;
      node->cv.notify_one();
    }
  };

 public:
  class Listener {
   public:
    Listener(Listener&&) noexcept = default;
    Listener& operator=(Listener&&) = delete;
    Listener(const Listener&) = delete;
    ~Listener() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      if (!node_->notified) {
        state_->waiting.erase(pos_);
      } else if (node_->pending_one) {
        state_->notify_first();
      }
    }

    // Blocks until this listener is notified or `timeout` has passed (nullopt
    // or kNoLimit, or anything from kUnboundedFrom: no limit; zero or negative: does not block). Returns whether
    // it was notified. Can be called again after a time-out, so a caller can
    // wait in slices; once notified it returns true at once.
    bool wait(std::optional<Duration> timeout) const {
      std::unique_lock lock(state_->mutex);
      const auto notified = [&] { return node_->notified; };
      if (!notified()) {
        if (!timeout || *timeout >= kUnboundedFrom) {
          node_->cv.wait(lock, notified);
        } else if (*timeout > Duration::zero()) {
          node_->cv.wait_for(lock, *timeout, notified);
        }
      }
      if (node_->notified) node_->pending_one = false;
      return node_->notified;
    }

    bool is_notified() const {
      std::lock_guard lock(state_->mutex);
      return node_->notified;
    }

   private:
    friend class NotifyEvent;
    Listener(std::shared_ptr<State> state, std::shared_ptr<Node> node, std::list<std::shared_ptr<Node>>::iterator pos)
        : state_(std::move(state)), node_(std::move(node)), pos_(pos) {}

    std::shared_ptr<State> state_;
    std::shared_ptr<Node> node_;
    std::list<std::shared_ptr<Node>>::iterator pos_;
  };

  NotifyEvent() : state_(std::make_shared<State>()) {}

  // Registers a listener; it sees every notification made from now on.
  Listener listen() const {
    auto node = std::make_shared<Node>();
    std::lock_guard lock(state_->mutex);
    state_->waiting.push_back(node);
    return Listener(state_, node, std::prev(state_->waiting.end()));
  }

  // Wakes every listener registered now.
  void notify_all() const {
    std::list<std::shared_ptr<Node>> woken;
    std::lock_guard lock(state_->mutex);
    woken.swap(state_->waiting);
    for (auto& node : woken) {
      node->notified = true;
      node->cv.notify_one();
    }
  }

  // Wakes the longest-registered listener, if any.
  void notify_one() const {
    std::lock_guard lock(state_->mutex);
    state_->notify_first();
  }

 private:
  std::shared_ptr<State> state_;
};

using Listener = NotifyEvent::Listener;

// Why a wait on a cell ended without a result.
enum class WaitError : std::uint8_t {
  TimedOut,      // the duration passed (the subsystem's time-out error)
  NotFulfilled,  // notified, but nothing stored (ResponseNotFulfilled)
};

// The one-shot result slot of one request. Shared through std::shared_ptr by
// the caller's handle and the background thread.
template <class T>
class ResponseCell {
 public:
  static std::shared_ptr<ResponseCell> create() { return std::make_shared<ResponseCell>(); }

  ResponseCell() = default;
  ResponseCell(const ResponseCell&) = delete;
  ResponseCell& operator=(const ResponseCell&) = delete;

  // ---- background-thread side ----

  // Stores `value` with the current wall-clock time if nothing is stored yet
  // (otherwise the value is discarded and the stored one and its time stay),
  // then wakes every waiter in both cases. Returns whether it was stored.
  bool store(T value) {
    const Timestamp stamp = Timestamp::now();
    std::uint8_t expected = kEmpty;
    const bool won = state_.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel);
    if (won) {
      slot_.emplace(std::move(value));
      stamp_ = stamp;
      state_.store(kReady, std::memory_order_release);
    } else {
      // Another store is still writing: let it finish first, so that no
      // waiter woken here finds the slot unset and reports nothing stored.
      while (state_.load(std::memory_order_acquire) != kReady) std::this_thread::yield();
    }
    event_.notify_all();
    return won;
  }

  // ---- caller side, without blocking ----

  bool is_set() const noexcept { return state_.load(std::memory_order_acquire) == kReady; }

  // The stored value, or nullptr while unset; valid as long as the cell lives.
  const T* get() const noexcept { return is_set() ? &*slot_ : nullptr; }

  // A copy of the stored value, or ResponseNotFulfilled.
  std::expected<T, ResponseNotFulfilled> look() const {
    if (const T* v = get()) return *v;
    return std::unexpected(ResponseNotFulfilled{});
  }

  std::optional<Timestamp> timestamp() const noexcept {
    if (!is_set()) return std::nullopt;
    return stamp_;
  }

  Listener listen() const { return event_.listen(); }
  const NotifyEvent& event() const noexcept { return event_; }

  // ---- caller side, blocking ----

  // Waits for at most `d`: (1) registers a listener, (2) returns the stored
  // value if there is one, (3) blocks through `block(listener, d)`, which
  // returns whether the listener was notified, (4) looks again, (5) reports a
  // time-out or a notification without a result. `block` may wait in slices
  // and give up early (returning false), e.g. when a signal is pending.
  template <class Block>
  std::expected<const T*, WaitError> wait_ref_with(Duration d, Block&& block) const {
    Listener listener = listen();
    if (const T* v = get()) return v;
    const bool notified = std::forward<Block>(block)(listener, d);
    if (const T* v = get()) return v;
    return std::unexpected(notified ? WaitError::NotFulfilled : WaitError::TimedOut);
  }

  template <class Block>
  std::expected<T, WaitError> wait_with(Duration d, Block&& block) const {
    auto r = wait_ref_with(d, std::forward<Block>(block));
    if (!r) return std::unexpected(r.error());
    return **r;
  }

  // The same, blocking the calling thread on the listener for at most `d`
  // (kNoLimit: no limit).
  std::expected<T, WaitError> wait(Duration d) const { return wait_with(d, block_on_listener); }
  std::expected<const T*, WaitError> wait_ref(Duration d) const { return wait_ref_with(d, block_on_listener); }

 private:
  static constexpr std::uint8_t kEmpty = 0;
  static constexpr std::uint8_t kWriting = 1;
  static constexpr std::uint8_t kReady = 2;

  static bool block_on_listener(const Listener& l, Duration d) { return l.wait(d); }

  std::atomic<std::uint8_t> state_{kEmpty};
  std::optional<T> slot_;
  Timestamp stamp_{};
  NotifyEvent event_;
};

// The contract of a response handle, implemented by the RMI and HMI handles:
// `wait_timeout(d)` waits on the handle's cell for at most `d` (the cell's
// wait, above) and gives the result, or the subsystem's error: its time-out
// error when the time ran out, its ResponseNotFulfilled error when the wait
// was woken without a result.
template <class H>
concept ResponseHandle = requires(const H& handle, Duration d) {
  { handle.wait_timeout(d).has_value() } -> std::convertible_to<bool>;
  handle.wait_timeout(d).error();
};

// The background thread's reference to a request's cell. If it is released
// without a store (the connection thread ended, the request was still queued
// when the queue was dropped), it stores the terminal outcome that
// `on_abandon` makes, so no waiter is left waiting for a result that will
// never come.
template <class T>
class CellWriter {
 public:
  CellWriter(std::shared_ptr<ResponseCell<T>> cell, std::move_only_function<T()> on_abandon)
      : cell_(std::move(cell)), on_abandon_(std::move(on_abandon)) {}
  CellWriter(CellWriter&&) noexcept = default;
  CellWriter& operator=(CellWriter&& other) noexcept {
    if (this != &other) {
      abandon();
      cell_ = std::move(other.cell_);
      on_abandon_ = std::move(other.on_abandon_);
    }
    return *this;
  }
  ~CellWriter() { abandon(); }

  // Stores the outcome (first store wins) and releases the cell.
  bool store(T value) {
    if (!cell_) return false;
    auto cell = std::move(cell_);
    return cell->store(std::move(value));
  }

  const std::shared_ptr<ResponseCell<T>>& cell() const noexcept { return cell_; }

 private:
  void abandon() noexcept {
    if (!cell_) return;
    auto cell = std::move(cell_);
    if (cell->is_set() || !on_abandon_) return;
    try {
      cell->store(on_abandon_());
    } catch (...) {
      // Out of memory building the outcome: wake the waiters anyway; they
      // report that nothing was stored.
      cell->event().notify_all();
    }
  }

  std::shared_ptr<ResponseCell<T>> cell_;
  std::move_only_function<T()> on_abandon_;
};

}  // namespace korvane
