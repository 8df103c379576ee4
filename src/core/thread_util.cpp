// Scheduling settings, spawned threads and the owner's handle on them.
#include "core/thread_util.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>

namespace korvane {

// ---- ThreadConfig ----

std::expected<void, IoError> ThreadConfig::configure_this_thread() const {
  // All settings below apply only to the calling thread.
  const pthread_t self = pthread_self();

  if (cpu_affinity) {
    const std::size_t cpu = *cpu_affinity;
    // If the count is unknown (sysconf fails or returns 0), n is 0 and every index is refused,
    // with the range shown as "0..0".
    const long configured = ::sysconf(_SC_NPROCESSORS_CONF);
    const std::size_t n = configured > 0 ? static_cast<std::size_t>(configured) : 0;
    // A CPU set holds CPU_SETSIZE CPUs; an index beyond it cannot be bound
    // (and must not be written into the set), so it is out of range too.
    const std::size_t usable = std::min<std::size_t>(n, CPU_SETSIZE);
    // With 8 CPUs configured, usable is 8, so CPU 8 is refused with "out of range 0..7".
    if (cpu >= usable) {
      return std::unexpected(
          IoError::invalid_input(fmt::format("CPU {} out of range 0..{}", cpu, usable == 0 ? 0 : usable - 1)));
    }
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    // pthread calls return the error number instead of setting errno, so rc itself becomes the
    // OsError.
    if (const int rc = pthread_setaffinity_np(self, sizeof set, &set); rc != 0) {
      return std::unexpected(IoError::os(OsError{rc}));
    }
  }

  // A priority of 1 or more selects SCHED_FIFO, checked against the system's bounds; this path
  // returns early and leaves the nice value unchanged.
  if (priority >= 1) {
    const int lo = sched_get_priority_min(SCHED_FIFO);
    const int hi = sched_get_priority_max(SCHED_FIFO);
    if (priority < lo || priority > hi) {
      return std::unexpected(IoError::invalid_input(
          fmt::format("SCHED_FIFO priority {} out of range [{}..={}]", priority, lo, hi)));
    }
    sched_param param{};
    param.sched_priority = priority;
    if (const int rc = pthread_setschedparam(self, SCHED_FIFO, &param); rc != 0) {
      return std::unexpected(IoError::os(OsError{rc}));
    }
    return {};
  }

  // Otherwise the thread gets SCHED_OTHER and a nice value of -8. The policy result is kept so
  // that setpriority is still tried; a setpriority failure is reported first and is read from
  // errno before any other call can overwrite it.
  sched_param param{};
  param.sched_priority = 0;
  const int policy_rc = pthread_setschedparam(self, SCHED_OTHER, &param);
  // On Linux the nice value is per thread: PRIO_PROCESS with who 0 is the
  // calling thread.
  if (::setpriority(PRIO_PROCESS, 0, -8) != 0) return std::unexpected(IoError::last_os());
  if (policy_rc != 0) return std::unexpected(IoError::os(OsError{policy_rc}));
  return {};
}

// A failure is only logged; the thread goes on with the scheduling it already had.
void ThreadConfig::configure_this_thread_print_failure() const {
  if (auto r = configure_this_thread(); !r) {
    log::error(kThreadUtilTarget, "Failed to configure thread scheduling: {}", r.error().text());
  }
}

// ---- threads ----

std::string os_thread_name(std::string_view name) { return std::string(name.substr(0, kOsThreadNameMax)); }

namespace detail {

// Shared through a shared_ptr by the spawned thread and its JoinHandle, so it lives until both are
// done with it; the mutex guards `ended` and `failed`, and cv is notified once, when the thread
// ends.
struct ThreadEnd {
  std::string name;
  std::mutex mutex;
  std::condition_variable cv;
  bool ended = false;
  bool failed = false;
};

namespace {

// Allocated by spawn_thread and handed to the thread as its void* argument; it belongs to the
// thread once pthread_create succeeds.
struct ThreadStart {
  std::shared_ptr<ThreadEnd> end;
  std::move_only_function<void()> body;
};

void report_internal_failure(const std::string& name, const char* what) {
  log::write_to_stderr(fmt::format("thread '{}' ended by an internal failure: {}\n", name, what));
}

extern "C" void* thread_main(void* arg) {
  // Adopted at once, so the start record is freed on every way out of this function.
  std::unique_ptr<ThreadStart> start(static_cast<ThreadStart*>(arg));
  ThreadEnd& end = *start->end;
  pthread_setname_np(pthread_self(), os_thread_name(end.name).c_str());

  // No exception leaves the C entry point: each one is reported on stderr and recorded as
  // `failed`, which join() returns.
  bool failed = false;
  try {
    start->body();
  } catch (const std::exception& e) {
    failed = true;
    report_internal_failure(end.name, e.what());
  } catch (...) {
    failed = true;
    report_internal_failure(end.name, "unknown exception");
  }
  // Release what the body owns (its socket, its queue ends) before the thread
  // counts as ended, so that a joiner that sees the end sees them released.
  start->body = nullptr;
  {
    std::lock_guard lock(end.mutex);
    end.ended = true;
    end.failed = failed;
  }
  // Notified after the lock is released, so woken waiters do not block on the mutex again.
  end.cv.notify_all();
  return nullptr;
}

}  // namespace
}  // namespace detail

// The source ends up not held, so its destructor does not detach the thread that this handle now
// holds.
JoinHandle::JoinHandle(JoinHandle&& other) noexcept
    : thread_(other.thread_), end_(std::move(other.end_)), held_(std::exchange(other.held_, false)) {}

JoinHandle& JoinHandle::operator=(JoinHandle&& other) noexcept {
  if (this != &other) {
    // A thread this handle already holds is detached before the other handle's thread is taken
    // over.
    detach();
    thread_ = other.thread_;
    end_ = std::move(other.end_);
    held_ = std::exchange(other.held_, false);
  }
  return *this;
}

JoinHandle::~JoinHandle() { detach(); }

const std::string& JoinHandle::name() const noexcept {
  static const std::string kNone;
  return end_ ? end_->name : kNone;
}

// A handle that holds no thread (joined, detached or moved from) counts as finished.
bool JoinHandle::is_finished() const {
  if (!held_) return true;
  std::lock_guard lock(end_->mutex);
  return end_->ended;
}

// A limit from kUnboundedFrom on waits with no time-out, and zero or a negative limit only looks
// at the flag; either way the result is read under the lock.
bool JoinHandle::wait_ended_for(Duration d) const {
  if (!held_) return true;
  std::unique_lock lock(end_->mutex);
  const auto ended = [&] { return end_->ended; };
  if (d >= kUnboundedFrom) {
    end_->cv.wait(lock, ended);
  } else if (d > Duration::zero()) {
    end_->cv.wait_for(lock, d, ended);
  }
  return end_->ended;
}

bool JoinHandle::join() {
  if (!held_) return true;
  // Cleared before joining, so a second join() returns true without calling pthread_join again.
  held_ = false;
  pthread_join(thread_, nullptr);
  std::lock_guard lock(end_->mutex);
  return !end_->failed;
}

void JoinHandle::detach() {
  if (!held_) return;
  held_ = false;
  // The thread keeps running; its own shared_ptr keeps ThreadEnd alive until it finishes.
  pthread_detach(thread_);
}

std::expected<JoinHandle, OsError> spawn_thread(std::string name, std::move_only_function<void()> body,
                                                std::size_t stack_size) {
  auto end = std::make_shared<detail::ThreadEnd>();
  end->name = std::move(name);
  auto start = std::make_unique<detail::ThreadStart>(detail::ThreadStart{end, std::move(body)});

  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) return std::unexpected(OsError{rc});
  // A stack-size failure skips pthread_create but still reaches pthread_attr_destroy, and any
  // error is reported after it.
  int rc = pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread{};
  if (rc == 0) rc = pthread_create(&thread, &attr, detail::thread_main, start.get());
  pthread_attr_destroy(&attr);
  // On failure `start` still owns the record and frees it; it is released only once the thread
  // exists.
  if (rc != 0) return std::unexpected(OsError{rc});
  start.release();  // the thread owns it now

  JoinHandle handle;
  handle.thread_ = thread;
  handle.end_ = std::move(end);
  handle.held_ = true;
  return handle;
}

// ---- ThreadHandle ----

ThreadHandle::ThreadHandle(SharedFlag running, SharedFlag stop, std::shared_ptr<PollWaker> waker, bool is_owner)
    : running_(std::move(running)), stop_(std::move(stop)), waker_(std::move(waker)), is_owner_(is_owner),
      live_(true) {}

// The owner handle: the running flag is raised, stop is not, and there is no waker until attach().
ThreadHandle ThreadHandle::create() { return ThreadHandle(SharedFlag(true), SharedFlag(false), nullptr, true); }

// Only `live_` is taken from the source, so the moved-from handle's destructor neither stops nor
// joins.
ThreadHandle::ThreadHandle(ThreadHandle&& other) noexcept
    : running_(other.running_), stop_(other.stop_), waker_(std::move(other.waker_)), join_(std::move(other.join_)),
      is_owner_(other.is_owner_), live_(std::exchange(other.live_, false)) {}

ThreadHandle& ThreadHandle::operator=(ThreadHandle&& other) noexcept {
  if (this != &other) {
    release();
    running_ = other.running_;
    stop_ = other.stop_;
    waker_ = std::move(other.waker_);
    join_ = std::move(other.join_);
    is_owner_ = other.is_owner_;
    live_ = std::exchange(other.live_, false);
  }
  return *this;
}

ThreadHandle::~ThreadHandle() { release(); }

// Only a live owner stops, wakes and joins its thread; a passed-in copy only drops its waker. The
// join result is ignored.
void ThreadHandle::release() noexcept {
  if (!live_) return;
  live_ = false;
  if (is_owner_) {
    request_stop();
    if (join_.holds_thread()) join_.join();  // an internal failure was reported by the thread itself
  }
  waker_.reset();
}

// Built from copies of running_, stop_ and waker_ with is_owner false, so releasing it never stops
// or joins the thread.
ThreadHandle ThreadHandle::to_pass_in() const { return ThreadHandle(running_, stop_, waker_, false); }

void ThreadHandle::set_poll_waker(std::shared_ptr<PollWaker> waker) { waker_ = std::move(waker); }

void ThreadHandle::set_join_handle(JoinHandle join) { join_ = std::move(join); }

void ThreadHandle::attach(StartedWorker started) {
  set_poll_waker(std::move(started.waker));
  set_join_handle(std::move(started.join));
}

std::expected<void, OsError> ThreadHandle::wake() const {
  if (!waker_) return {};
  return waker_->wake();
}

void ThreadHandle::request_stop() const {
  stop_.raise();
  (void)wake();  // a thread that cannot be woken still sees `stop` at its next poll time-out
}

bool ThreadHandle::wait_ended_for(Duration d) const { return join_.wait_ended_for(d); }

void ThreadHandle::join() && {
  // Moving into a local makes its destructor run release() now, whatever this handle held.
  ThreadHandle consumed(std::move(*this));
  // `consumed` is released here: stop, wake, wait for the thread.
}

// Stops without waiting: the handle stays live, but join_ no longer holds the thread, so a later
// release() only drops the waker.
void ThreadHandle::detach() {
  if (!live_ || !is_owner_) return;
  request_stop();
  join_.detach();
}

// ---- PendingStart ----

std::expected<StartedWorker, StartWaitError> PendingStart::finish(
    std::expected<std::shared_ptr<PollWaker>, RecvError> r) {
  // A received waker completes the start. Disconnected means the channel's other end went away
  // without sending one, so the thread ended during its set-up and is detached; any other error,
  // such as a time-out, is Pending and keeps join_ for the next call.
  if (r) return StartedWorker{std::move(join_), std::move(*r)};
  if (r.error() == RecvError::Disconnected) {
    join_.detach();
    return std::unexpected(StartWaitError::EndedDuringSetup);
  }
  return std::unexpected(StartWaitError::Pending);
}

// Bounded form, called one slice at a time by start_thread; wait() blocks until the outcome is
// known.
std::expected<StartedWorker, StartWaitError> PendingStart::wait_for(Duration d) { return finish(rx_.recv_timeout(d)); }

std::expected<StartedWorker, StartWaitError> PendingStart::wait() { return finish(rx_.recv()); }

}  // namespace korvane
