// Readiness polling for the background threads: an owned epoll instance, and
// the PollWaker, an eventfd registered on that instance through which any
// thread can wake the poller's owner.
//
// Every background thread registers its socket under kSocketToken and its
// waker under kWakerToken; a wake makes the thread's current or next wait
// return with an event for kWakerToken.
#pragma once

#include <sys/epoll.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/os_error.hpp"

namespace korvane {

inline constexpr std::uint64_t kSocketToken = 0;
inline constexpr std::uint64_t kWakerToken = 1;

// Interest flags, combined with |.
namespace interest {
inline constexpr std::uint32_t kReadable = EPOLLIN;
inline constexpr std::uint32_t kWritable = EPOLLOUT;
// The peer closed its writing side (or hung up).
inline constexpr std::uint32_t kReadHangup = EPOLLRDHUP;
inline constexpr std::uint32_t kEdgeTriggered = EPOLLET;

// What the drivers register their sockets with.
inline constexpr std::uint32_t kTcpSocket = kReadable | kWritable | kReadHangup | kEdgeTriggered;
inline constexpr std::uint32_t kUdpSocket = kReadable | kReadHangup | kEdgeTriggered;
// What the waker is registered with.
inline constexpr std::uint32_t kWaker = kReadable | kReadHangup | kEdgeTriggered;
}  // namespace interest

// One readiness event.
struct PollEvent {
  std::uint64_t token = 0;
  std::uint32_t flags = 0;

  bool readable() const noexcept { return (flags & EPOLLIN) != 0; }
  bool writable() const noexcept { return (flags & EPOLLOUT) != 0; }
  bool read_closed() const noexcept { return (flags & (EPOLLRDHUP | EPOLLHUP)) != 0; }
  bool hangup() const noexcept { return (flags & EPOLLHUP) != 0; }
  bool error() const noexcept { return (flags & EPOLLERR) != 0; }
};

// An owned epoll instance (close-on-exec); closed with its owner.
class Poller {
 public:
  // At most this many events come back from one wait unless the caller says.
  static constexpr std::size_t kDefaultCapacity = 128;

  static std::expected<Poller, OsError> create();

  Poller(Poller&& other) noexcept;
  Poller& operator=(Poller&& other) noexcept;
  Poller(const Poller&) = delete;
  Poller& operator=(const Poller&) = delete;
  ~Poller();

  // Registers `fd` under `token` for the given interest flags.
  std::expected<void, OsError> add(int fd, std::uint64_t token, std::uint32_t interest) const;
  std::expected<void, OsError> modify(int fd, std::uint64_t token, std::uint32_t interest) const;
  std::expected<void, OsError> remove(int fd) const;

  // Waits for at most `max_events` events (at least 1) for at most `timeout`
  // (nullopt: no limit; rounded up to whole milliseconds). An interrupted wait
  // is resumed with the time that is left. The span is valid until the next
  // wait; it is empty when the time ran out.
  std::expected<std::span<const PollEvent>, OsError> wait(std::optional<std::chrono::nanoseconds> timeout,
                                                          std::size_t max_events = kDefaultCapacity);
  // As `wait`, but a thread that found events last time first looks without
  // blocking for up to `spin`. A request-reply thread that has just written
  // a request expects the answer within microseconds, and so does one whose
  // caller is sending a burst; a blocked thread takes tens of microseconds to
  // be woken, more on a virtual machine. A thread that found nothing last
  // time blocks at once, so an idle connection costs no CPU.
  std::expected<std::span<const PollEvent>, OsError> wait_spinning(std::optional<std::chrono::nanoseconds> timeout,
                                                                   std::chrono::nanoseconds spin,
                                                                   std::size_t max_events = kDefaultCapacity);
  // One wait as the system gives it: an interruption comes back as EINTR, for a
  // loop that wants to look at its stop flag when a signal arrives.
  std::expected<std::span<const PollEvent>, OsError> wait_once(std::optional<std::chrono::nanoseconds> timeout,
                                                               std::size_t max_events = kDefaultCapacity);

  int fd() const noexcept { return fd_; }

 private:
  explicit Poller(int fd) : fd_(fd) {}

  int fd_ = -1;
  bool found_events_ = false;  // the last wait_spinning returned events
  std::vector<epoll_event> raw_;
  std::vector<PollEvent> events_;
};

// A background thread's wake-up object: an eventfd (non-blocking,
// close-on-exec, starting at 0) registered edge-triggered on the thread's
// poller. Created by the thread, shared with its driver; the eventfd is closed
// with the last holder. Waking is safe from any thread at any time.
class PollWaker {
 public:
  // Creates the eventfd and registers it on `poller` under `token` for
  // readability with the hang-up notice, edge-triggered.
  static std::expected<std::shared_ptr<PollWaker>, OsError> create(const Poller& poller,
                                                                    std::uint64_t token = kWakerToken);

  PollWaker(const PollWaker&) = delete;
  PollWaker& operator=(const PollWaker&) = delete;
  ~PollWaker();

  // Adds 1 to the counter. If the counter is full, reads it once to reset it
  // and writes again. Wakes before the thread waits are not lost; several wakes
  // may come back as one event.
  std::expected<void, OsError> wake() const;

  int fd() const noexcept { return fd_; }

 private:
  explicit PollWaker(int fd) : fd_(fd) {}

  int fd_ = -1;
};

}  // namespace korvane
