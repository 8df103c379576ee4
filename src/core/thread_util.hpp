// What every driver's background thread shares: scheduling settings, the
// owner's handle on the thread with its shared flags and waker, the error type
// of a thread's set-up and loop, and the start-up pattern itself.
//
// Start-up, as every driver does it:
//
//   ThreadHandle handle = ThreadHandle::create();
//   auto pending = spawn_worker({workers::kRmi, config, errored},
//                               RmiRunner{handle.to_pass_in(), socket, ...});
//   // pending.error(): the spawn failed.
//   auto started = pending->wait_for(100ms);   // in slices, or wait()
//   // StartWaitError::EndedDuringSetup: the thread failed its set-up; it
//   // logged its record and raised `errored` before the hand-off closed.
//   handle.attach(std::move(*started));
//
// The body type gives the driver's own steps: `socket()` runs on the new thread
// after the poller exists and names the socket to register under token 0 (the
// HSPO broker creates and binds its socket there), `run(WorkerIo&)` is the
// driver's loop.
//
// Every blocking wait here has a timed form (PendingStart::wait_for,
// ThreadHandle::wait_ended_for, JoinHandle::wait_ended_for) so that the Python
// layer can wait in 100 ms slices with the interpreter lock released.
#pragma once

#include <pthread.h>

#include <atomic>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/channel.hpp"
#include "core/io_error.hpp"
#include "core/log.hpp"
#include "core/os_error.hpp"
#include "core/poller.hpp"
#include "core/response_cell.hpp"

namespace korvane {

inline constexpr std::string_view kThreadUtilTarget = "korvane::thread_util";

// ---- shared flags -----------------------------------------------------------

// A one-byte flag shared by copies: the running, stop and errored flags of a
// connection. Each is written by one side and read by the other; nothing else
// is published through it.
class SharedFlag {
 public:
  explicit SharedFlag(bool initial = false) : flag_(std::make_shared<std::atomic<bool>>(initial)) {}

  bool get() const noexcept { return flag_->load(std::memory_order_acquire); }
  void set(bool value) const noexcept { flag_->store(value, std::memory_order_release); }
  void raise() const noexcept { set(true); }
  bool shares_with(const SharedFlag& other) const noexcept { return flag_ == other.flag_; }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// A connection's errored flag: false at the start, raised at most once by the
// thread body when the set-up or the loop returns a GeneralThreadError.
using ErroredFlag = SharedFlag;

// ---- scheduling ------------------------------------------------------------

struct ThreadConfig {
  // 1 and above: real-time FIFO priority; 0 and below: normal scheduling at
  // nice value -8.
  std::int32_t priority = 0;
  // The one CPU the thread is bound to.
  std::optional<std::size_t> cpu_affinity;

  // Applies the settings to the calling thread: the CPU first (a failure skips
  // the scheduling step), then the scheduling policy. Returns the first failure:
  // "CPU {} out of range 0..{}", "SCHED_FIFO priority {} out of range [{}..={}]"
  // (invalid input), or the operating-system error of the call that failed.
  std::expected<void, IoError> configure_this_thread() const;

  // The same; a failure is logged at error level (target korvane::thread_util,
  // "Failed to configure thread scheduling: {}") and the thread runs on.
  void configure_this_thread_print_failure() const;

  friend bool operator==(const ThreadConfig&, const ThreadConfig&) = default;
};

// ---- thread errors ---------------------------------------------------------

// The payload of GeneralThreadError::Custom for drivers without errors of their own.
struct NoCustomError {
  static constexpr std::string_view debug_text() noexcept { return "NoCustomError"; }
  friend bool operator==(const NoCustomError&, const NoCustomError&) = default;
};

namespace thread_error {
struct FailedToCreatePoll {
  friend bool operator==(const FailedToCreatePoll&, const FailedToCreatePoll&) = default;
};
struct FailedSocketBinding {
  friend bool operator==(const FailedSocketBinding&, const FailedSocketBinding&) = default;
};
struct FailedSocketRegistry {
  friend bool operator==(const FailedSocketRegistry&, const FailedSocketRegistry&) = default;
};
struct FailedWakerCreation {
  friend bool operator==(const FailedWakerCreation&, const FailedWakerCreation&) = default;
};
struct ChannelSend {
  friend bool operator==(const ChannelSend&, const ChannelSend&) = default;
};
struct ChannelRecv {
  RecvError error;
  friend bool operator==(const ChannelRecv&, const ChannelRecv&) = default;
};
template <class C>
struct Custom {
  C value;
  friend bool operator==(const Custom&, const Custom&) = default;
};
}  // namespace thread_error

// The variants in their order; the index of GeneralThreadError's variant.
enum class ThreadErrorKind : std::uint8_t {
  Io,
  FailedToCreatePoll,
  FailedSocketBinding,
  FailedSocketRegistry,
  FailedWakerCreation,
  ChannelSend,
  ChannelRecv,
  Custom,
};

// The error of a background thread's set-up or loop. `C` is the driver's own
// error payload; it must offer `std::string debug_text() const` (or a static one).
template <class C = NoCustomError>
class GeneralThreadError {
 public:
  using Variant = std::variant<IoError, thread_error::FailedToCreatePoll, thread_error::FailedSocketBinding,
                               thread_error::FailedSocketRegistry, thread_error::FailedWakerCreation,
                               thread_error::ChannelSend, thread_error::ChannelRecv, thread_error::Custom<C>>;

  template <class V>
    requires std::constructible_from<Variant, V&&>
  GeneralThreadError(V&& v) : v_(std::forward<V>(v)) {}

  ThreadErrorKind kind() const noexcept { return static_cast<ThreadErrorKind>(v_.index()); }
  const Variant& variant() const noexcept { return v_; }

  // The display text: "IO error: {}", "Failed to create poll instance", ...
  std::string text() const {
    switch (kind()) {
      case ThreadErrorKind::Io: return fmt::format("IO error: {}", std::get<IoError>(v_).text());
      case ThreadErrorKind::FailedToCreatePoll: return "Failed to create poll instance";
      case ThreadErrorKind::FailedSocketBinding: return "Failed to bind socket";
      case ThreadErrorKind::FailedSocketRegistry: return "Failed to register socket";
      case ThreadErrorKind::FailedWakerCreation: return "Failed to create waker";
      case ThreadErrorKind::ChannelSend: return "Failed to send on an internal channel";
      case ThreadErrorKind::ChannelRecv:
        return fmt::format("Failed to receive on an internal channel: {}",
                           recv_error_text(std::get<thread_error::ChannelRecv>(v_).error));
      case ThreadErrorKind::Custom:
        return fmt::format("Custom error: {}", std::string(std::get<thread_error::Custom<C>>(v_).value.debug_text()));
    }
    return {};
  }

  // The debug text: the variant's name, and the payload's debug text in
  // parentheses for Io, ChannelRecv and Custom (FailedToCreatePoll,
  // Custom(NoCustomError)).
  std::string debug_text() const {
    switch (kind()) {
      case ThreadErrorKind::Io: return fmt::format("Io({})", std::get<IoError>(v_).debug_text());
      case ThreadErrorKind::FailedToCreatePoll: return "FailedToCreatePoll";
      case ThreadErrorKind::FailedSocketBinding: return "FailedSocketBinding";
      case ThreadErrorKind::FailedSocketRegistry: return "FailedSocketRegistry";
      case ThreadErrorKind::FailedWakerCreation: return "FailedWakerCreation";
      case ThreadErrorKind::ChannelSend: return "ChannelSend";
      case ThreadErrorKind::ChannelRecv:
        return fmt::format("ChannelRecv({})", recv_error_name(std::get<thread_error::ChannelRecv>(v_).error));
      case ThreadErrorKind::Custom:
        return fmt::format("Custom({})", std::string(std::get<thread_error::Custom<C>>(v_).value.debug_text()));
    }
    return {};
  }

  friend bool operator==(const GeneralThreadError&, const GeneralThreadError&) = default;

 private:
  Variant v_;
};

// ---- threads ---------------------------------------------------------------

inline constexpr std::size_t kThreadStackSize = 2 * 1024 * 1024;
// Linux keeps 15 bytes of a thread's name.
inline constexpr std::size_t kOsThreadNameMax = 15;

// The name the system gets: the full name cut to 15 bytes. Logs and messages
// use the full name.
std::string os_thread_name(std::string_view name);

namespace detail {
struct ThreadEnd;
}

// The owner's hold on a spawned thread. Dropping a handle that still holds the
// thread detaches it.
class JoinHandle {
 public:
  JoinHandle() = default;
  JoinHandle(JoinHandle&& other) noexcept;
  JoinHandle& operator=(JoinHandle&& other) noexcept;
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  ~JoinHandle();

  bool holds_thread() const noexcept { return held_; }
  const std::string& name() const noexcept;

  // Whether the thread's body has ended (true when no thread is held).
  bool is_finished() const;
  // Waits at most `d` for the body to end; true when it has (or no thread is
  // held). The slice of a join that must stay responsive.
  bool wait_ended_for(Duration d) const;
  // Waits for the thread without limit and reaps it. Returns false when the
  // thread ended by an internal failure (already reported on standard error).
  bool join();
  void detach();

 private:
  friend std::expected<JoinHandle, OsError> spawn_thread(std::string, std::move_only_function<void()>, std::size_t);

  pthread_t thread_{};
  std::shared_ptr<detail::ThreadEnd> end_;
  bool held_ = false;
};

// Starts `body` on a new thread named `name` (the system name cut to 15 bytes)
// with a stack of `stack_size` bytes. An exception escaping `body` is an
// internal failure: it ends the thread with a report on standard error.
std::expected<JoinHandle, OsError> spawn_thread(std::string name, std::move_only_function<void()> body,
                                                std::size_t stack_size = kThreadStackSize);

// ---- the owner's handle ----------------------------------------------------

// What the start-up hands back to the starter: the thread and its waker.
struct StartedWorker {
  JoinHandle join;
  std::shared_ptr<PollWaker> waker;
};

// A handle on one background thread. The driver holds the owner handle; the
// thread gets a non-owning copy (to_pass_in) sharing the flags and the waker.
// The waker's one kind is the PollWaker; absent until the thread handed it back.
//
// Join and release of the owner handle: set `stop`, wake the thread (a failed
// wake is ignored), wait for the thread if the join handle is still held (an
// internal failure of the thread is dropped silently). A non-owning handle only
// gives up its shares.
class ThreadHandle {
 public:
  // A new owner handle: no waker, running true, stop false, no join handle.
  static ThreadHandle create();

  ThreadHandle(ThreadHandle&& other) noexcept;
  ThreadHandle& operator=(ThreadHandle&& other) noexcept;
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
  // Blocks until the thread has ended when this is an owner holding the join
  // handle; wait beforehand with request_stop + wait_ended_for to stay responsive.
  ~ThreadHandle();

  // A non-owning copy: shares running, stop and the waker (if set now).
  ThreadHandle to_pass_in() const;

  // Stores the waker, releasing the one held before.
  void set_poll_waker(std::shared_ptr<PollWaker> waker);
  void set_join_handle(JoinHandle join);
  // Both, from a finished start-up.
  void attach(StartedWorker started);

  const std::shared_ptr<PollWaker>& poll_waker() const noexcept { return waker_; }
  const SharedFlag& running() const noexcept { return running_; }
  const SharedFlag& stop() const noexcept { return stop_; }
  bool is_owner() const noexcept { return is_owner_; }
  bool holds_thread() const noexcept { return join_.holds_thread(); }

  // Wakes the thread through its waker; without a waker, nothing (success).
  std::expected<void, OsError> wake() const;

  // Steps of a join, for a caller that must wait in slices:
  // sets stop and wakes the thread (a failed wake is ignored).
  void request_stop() const;
  // Waits at most `d` for the thread to end; true when it has, or when no
  // thread is held.
  bool wait_ended_for(Duration d) const;
  // Joins and releases: request_stop, then waits for the thread without limit
  // (at once when it has already ended). Does nothing more for a non-owner.
  void join() &&;
  // Gives up on the thread without waiting: request_stop, then detach.
  void detach();

 private:
  ThreadHandle(SharedFlag running, SharedFlag stop, std::shared_ptr<PollWaker> waker, bool is_owner);
  void release() noexcept;

  SharedFlag running_;
  SharedFlag stop_;
  std::shared_ptr<PollWaker> waker_;
  JoinHandle join_;
  bool is_owner_ = false;
  bool live_ = false;  // false once moved from
};

// ---- the start-up pattern --------------------------------------------------

enum class ErrorForm : std::uint8_t { Display, Debug };

// The error record a thread body writes when its set-up or loop returns a
// GeneralThreadError: the target, the message with one placeholder for the
// error's text, and which text (display or debug) fills it.
struct ThreadErrorRecord {
  std::string_view target;
  fmt::format_string<std::string> message;
  ErrorForm form;
};

// A driver's thread: its name and its error record.
struct WorkerKind {
  std::string_view thread_name;
  ThreadErrorRecord record;
};

namespace workers {
inline constexpr WorkerKind kRmi{
    "fanuc-rmi-runner", {"korvane::rmi::driver", "RMI runner thread setup failed: {}", ErrorForm::Debug}};
inline constexpr WorkerKind kStmo{
    "fanuc-stmo-runner", {"korvane::stmo::driver", "Stream motion thread error: {}", ErrorForm::Debug}};
inline constexpr WorkerKind kHmi{
    "fanuc-hmi-runner", {"korvane::hmi::runner", "HMI runner thread setup failed: {}", ErrorForm::Debug}};
inline constexpr WorkerKind kHspo{
    "hspo_server", {"korvane::hspo", "HSPO broker thread exited with error: {}", ErrorForm::Display}};
}  // namespace workers

struct WorkerOptions {
  WorkerKind kind;
  std::optional<ThreadConfig> config;
  ErroredFlag errored;
};

// The socket a body registers under token 0, with its interest.
struct SocketRegistration {
  int fd = -1;
  std::uint32_t interest = 0;
};

// What the set-up hands to the body's loop.
struct WorkerIo {
  Poller poller;
  std::shared_ptr<PollWaker> waker;
};

enum class StartWaitError : std::uint8_t {
  Pending,           // the waker has not arrived within this wait; wait again
  EndedDuringSetup,  // the thread ended before handing its waker back
};

// The starter's side of a spawned worker until its waker arrives.
class PendingStart {
 public:
  PendingStart(JoinHandle join, SlotReceiver<std::shared_ptr<PollWaker>> rx)
      : join_(std::move(join)), rx_(std::move(rx)) {}
  PendingStart(PendingStart&&) noexcept = default;
  PendingStart& operator=(PendingStart&&) noexcept = default;

  // Waits at most `d` for the waker. On EndedDuringSetup the thread is
  // detached (it has ended or is about to); its record is written and its
  // errored flag raised before the hand-off closes.
  std::expected<StartedWorker, StartWaitError> wait_for(Duration d);
  // Without limit; only for callers that need not stay responsive.
  std::expected<StartedWorker, StartWaitError> wait();

  const std::string& thread_name() const noexcept { return join_.name(); }

  // Dropping a pending start detaches the thread: it runs on as started.

 private:
  std::expected<StartedWorker, StartWaitError> finish(std::expected<std::shared_ptr<PollWaker>, RecvError> r);

  JoinHandle join_;
  SlotReceiver<std::shared_ptr<PollWaker>> rx_;
};

// A driver's thread body: `socket()` (after the poller exists) and `run(io)`,
// both returning std::expected<..., GeneralThreadError<C>>.
template <class B>
concept WorkerBody = requires(B& b, WorkerIo& io) {
  { b.socket() };
  { b.run(io) };
};

namespace detail {

// Runs the thread side of the start-up and the loop; on a GeneralThreadError
// writes the record and raises `errored` before the hand-off closes.
template <WorkerBody Body>
void run_worker(const WorkerOptions& options, Body& body, SlotSender<std::shared_ptr<PollWaker>> handoff) {
  using RunResult = decltype(body.run(std::declval<WorkerIo&>()));
  using Error = typename RunResult::error_type;
  std::optional<SlotSender<std::shared_ptr<PollWaker>>> slot(std::move(handoff));

  auto result = [&]() -> std::expected<void, Error> {
    if (options.config) options.config->configure_this_thread_print_failure();
    auto poller = Poller::create();
    if (!poller) return std::unexpected(Error(thread_error::FailedToCreatePoll{}));
    auto socket = body.socket();
    if (!socket) return std::unexpected(std::move(socket.error()));
    if (!poller->add(socket->fd, kSocketToken, socket->interest)) {
      return std::unexpected(Error(thread_error::FailedSocketRegistry{}));
    }
    auto waker = PollWaker::create(*poller, kWakerToken);
    if (!waker) return std::unexpected(Error(thread_error::FailedWakerCreation{}));
    auto sent = std::move(*slot).send(*waker);
    slot.reset();
    if (!sent) return std::unexpected(Error(thread_error::ChannelSend{}));
    WorkerIo io{std::move(*poller), std::move(*waker)};
    return body.run(io);
  }();

  if (!result) {
    const ThreadErrorRecord& record = options.kind.record;
    if (log::enabled(log::LogLevel::Error)) {
      const auto& e = result.error();
      log::error(record.target, record.message, record.form == ErrorForm::Debug ? e.debug_text() : e.text());
    }
    options.errored.raise();
  }
  // The hand-off closes only now, so a starter that sees it closed also sees
  // the record written and `errored` raised.
  slot.reset();
}

}  // namespace detail

// Spawns the driver's thread (named by `options.kind`, 2 MiB stack) and runs on
// it, in order: the ThreadConfig (if given; only logged on failure), the poller
// (FailedToCreatePoll), `body.socket()` (its own error, e.g.
// FailedSocketBinding), the socket's registration under token 0
// (FailedSocketRegistry), the PollWaker under token 1 (FailedWakerCreation),
// the hand-off of the waker (ChannelSend), then `body.run(io)`. A
// GeneralThreadError from any of these is logged with the kind's record and
// raises `options.errored`. Returns the pending start, or the error of a
// failed spawn.
template <WorkerBody Body>
std::expected<PendingStart, OsError> spawn_worker(WorkerOptions options, Body body) {
  auto [tx, rx] = slot_channel<std::shared_ptr<PollWaker>>();
  std::string name(options.kind.thread_name);
  auto join = spawn_thread(std::move(name),
                           [options = std::move(options), body = std::move(body), tx = std::move(tx)]() mutable {
                             detail::run_worker(options, body, std::move(tx));
                           });
  if (!join) return std::unexpected(join.error());
  return PendingStart(std::move(*join), std::move(rx));
}

}  // namespace korvane
