// epoll instance and eventfd waker of the background threads.
#include "core/poller.hpp"

#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

namespace korvane {

namespace {

using Clock = std::chrono::steady_clock;

// epoll counts whole milliseconds; round up so that a wait never ends early.
int to_epoll_timeout(std::optional<std::chrono::nanoseconds> timeout) {
  // No timeout becomes -1, which makes epoll_wait block without limit.
  if (!timeout) return -1;
  // Zero or negative becomes 0: epoll_wait looks and returns at once.
  if (*timeout <= std::chrono::nanoseconds::zero()) return 0;
  // Rounding up: 1 ns becomes 1 ms and 1.2 ms becomes 2 ms.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*timeout).count();
  // epoll_wait takes an int, so longer waits are clamped to INT_MAX milliseconds.
  return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

void close_fd(int fd) {
  // close is not retried on EINTR on Linux: the descriptor is gone either way.
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::expected<Poller, OsError> Poller::create() {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  if (fd < 0) return std::unexpected(OsError::last());
  return Poller(fd);
}

// The moved-from poller keeps -1, so its destructor closes nothing.
Poller::Poller(Poller&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), raw_(std::move(other.raw_)), events_(std::move(other.events_)) {}

Poller& Poller::operator=(Poller&& other) noexcept {
  if (this != &other) {
    // The epoll instance held so far is closed before the other's is taken, so it does not leak.
    close_fd(fd_);
    fd_ = std::exchange(other.fd_, -1);
    raw_ = std::move(other.raw_);
    events_ = std::move(other.events_);
  }
  return *this;
}

Poller::~Poller() { close_fd(fd_); }

namespace {
std::expected<void, OsError> control(int epfd, int op, int fd, std::uint64_t token, std::uint32_t interest) {
  epoll_event ev{};
  ev.events = interest;
  // The token comes back as PollEvent::token, which tells the socket's events from the waker's.
  ev.data.u64 = token;
  if (::epoll_ctl(epfd, op, fd, op == EPOLL_CTL_DEL ? nullptr : &ev) != 0) return std::unexpected(OsError::last());
  return {};
}
}  // namespace

std::expected<void, OsError> Poller::add(int fd, std::uint64_t token, std::uint32_t interest) const {
  return control(fd_, EPOLL_CTL_ADD, fd, token, interest);
}

std::expected<void, OsError> Poller::modify(int fd, std::uint64_t token, std::uint32_t interest) const {
  return control(fd_, EPOLL_CTL_MOD, fd, token, interest);
}

std::expected<void, OsError> Poller::remove(int fd) const { return control(fd_, EPOLL_CTL_DEL, fd, 0, 0); }

std::expected<std::span<const PollEvent>, OsError> Poller::wait_once(std::optional<std::chrono::nanoseconds> timeout,
                                                                     std::size_t max_events) {
  // epoll_wait rejects a maximum below 1, and its count is an int.
  if (max_events == 0) max_events = 1;
  if (max_events > static_cast<std::size_t>(INT_MAX)) max_events = INT_MAX;
  raw_.resize(max_events);
  // Room for every event now, so that a wait returning more events than any
  // before does not allocate on a thread's real-time cycle.
  events_.reserve(max_events);
  const int n = ::epoll_wait(fd_, raw_.data(), static_cast<int>(max_events), to_epoll_timeout(timeout));
  if (n < 0) return std::unexpected(OsError::last());
  // Shrinking or growing within the reserved room never allocates.
  events_.resize(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) events_[i] = PollEvent{raw_[i].data.u64, raw_[i].events};
  // The span points into events_, so the next wait overwrites what it shows.
  return std::span<const PollEvent>(events_);
}

std::expected<std::span<const PollEvent>, OsError> Poller::wait(std::optional<std::chrono::nanoseconds> timeout,
                                                                std::size_t max_events) {
  std::optional<Clock::time_point> deadline;
  // A deadline is kept only for a positive timeout under a year; otherwise an interrupted wait
  // restarts with the same timeout, and now() plus a huge timeout cannot overflow.
  if (timeout && *timeout > std::chrono::nanoseconds::zero() &&
      *timeout < std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(24 * 365))) {
    deadline = Clock::now() + *timeout;
  }
  for (;;) {
    auto r = wait_once(timeout, max_events);
    if (r || r.error().code != EINTR) return r;
    if (deadline) {
      const auto left = *deadline - Clock::now();
      // With 100 ms asked and an interruption after 30 ms, the next try gets about 70 ms; past the
      // deadline it gets zero, one last look without blocking.
      timeout = left > Clock::duration::zero() ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                                               : std::chrono::nanoseconds::zero();
    }
  }
}

std::expected<std::span<const PollEvent>, OsError> Poller::wait_spinning(
    std::optional<std::chrono::nanoseconds> timeout, std::chrono::nanoseconds spin, std::size_t max_events) {
  if (found_events_) {
    const auto until = Clock::now() + spin;
    do {
      auto r = wait_once(std::chrono::nanoseconds::zero(), max_events);
      // An interruption while spinning counts as nothing found, and the spin goes on.
      if (!r && r.error().code != EINTR) return r;
      if (r && !r->empty()) return r;
      // A thread that shares this CPU (the one to answer, say) gets its turn.
      sched_yield();
    } while (Clock::now() < until);
  }
  // The blocking wait gets the whole timeout, counted from here rather than from the call.
  auto r = wait(timeout, max_events);
  // An error or an empty result clears the flag, so the next call blocks without spinning.
  found_events_ = r && !r->empty();
  return r;
}

std::expected<std::shared_ptr<PollWaker>, OsError> PollWaker::create(const Poller& poller, std::uint64_t token) {
  const int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd < 0) return std::unexpected(OsError::last());
  // The shared_ptr owns the eventfd before it is registered, so a failed add still closes it.
  std::shared_ptr<PollWaker> waker(new PollWaker(fd));
  if (auto r = poller.add(fd, token, interest::kWaker); !r) return std::unexpected(r.error());
  return waker;
}

PollWaker::~PollWaker() { close_fd(fd_); }

std::expected<void, OsError> PollWaker::wake() const {
  const std::uint64_t one = 1;
  bool reset_once = false;
  for (;;) {
    const ssize_t n = ::write(fd_, &one, sizeof one);
    if (n == static_cast<ssize_t>(sizeof one)) return {};
    const OsError e = OsError::last();
    if (e.code == EINTR) continue;
    // EAGAIN means the counter cannot take another 1; after one reset a second EAGAIN is returned
    // as the error.
    if (e.code != EAGAIN || reset_once) return std::unexpected(e);
    // The counter is full: read it back to zero and write again.
    std::uint64_t value = 0;
    ssize_t r;
    do {
      // One read returns the count and sets it to zero; the write that follows makes it nonzero
      // again, a new edge for the edge-triggered registration.
      r = ::read(fd_, &value, sizeof value);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return std::unexpected(OsError::last());
    reset_once = true;
  }
}

}  // namespace korvane
