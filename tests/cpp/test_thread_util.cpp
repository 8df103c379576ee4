// Scheduling settings, thread handles and the start-up pattern, on real threads.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <future>
#include <stdexcept>

#include "core/thread_util.hpp"
#include "log_capture.hpp"
#include "socket_pair.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Error = GeneralThreadError<>;
using testing::LogCapture;

// Runs `fn` on a freshly spawned thread and waits for it.
void on_thread(std::function<void()> fn) {
  // If the spawn fails, the ASSERT returns only from this helper and not from the calling test.
  // join() returns false when the thread ended by an internal failure, as the last test shows.
  auto join = spawn_thread("test-thread", std::move(fn));
  ASSERT_TRUE(join.has_value());
  EXPECT_TRUE(join->join());
}

// ---- ThreadConfig ----

TEST(ThreadConfig, FailuresAreLoggedWithTheirTextsAndTheThreadRunsOn) {
  // n is the configured CPU count, so CPU index n is the first one out of range and is reported as
  // "0..n-1".
  const long n = sysconf(_SC_NPROCESSORS_CONF);
  const int lo = sched_get_priority_min(SCHED_FIFO);
  const int hi = sched_get_priority_max(SCHED_FIFO);
  // Requests beyond CPU_SETSIZE report a range capped at the set's size. With 8 CPUs, usable is
  // min(8, CPU_SETSIZE) = 8, so the message reads "CPU 100000 out of range 0..7".
  const long usable = std::min<long>(n, CPU_SETSIZE);
  // config is built as {priority, optional CPU}, and hi + 1 is the first SCHED_FIFO priority above
  // the allowed range.
  struct Case {
    ThreadConfig config;
    std::string failure;
    bool bound_to_cpu0;
  };
  const Case cases[] = {
      {{0, static_cast<std::size_t>(n)}, fmt::format("CPU {} out of range 0..{}", n, n - 1), false},
      // Beyond what a CPU set can hold: refused before anything is written into the set.
      {{0, 100000}, fmt::format("CPU 100000 out of range 0..{}", usable - 1), false},
      {{hi + 1, std::nullopt}, fmt::format("SCHED_FIFO priority {} out of range [{}..={}]", hi + 1, lo, hi), false},
      // A failed scheduling step leaves the CPU binding in force.
      {{hi + 1, 0}, fmt::format("SCHED_FIFO priority {} out of range [{}..={}]", hi + 1, lo, hi), true},
  };
  // The printing call logs its failure and returns so the thread runs on. The direct call
  // afterwards returns the same failure, so its kind can be checked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    LogCapture capture(log::LogLevel::Error);
    bool only_cpu0 = false;
    std::optional<IoError> direct;
    on_thread([&] {
      c.config.configure_this_thread_print_failure();
      cpu_set_t set;
      CPU_ZERO(&set);
      // The affinity is read after the printing call and before the direct call. only_cpu0 is true
      // when the mask holds CPU 0 alone.
      pthread_getaffinity_np(pthread_self(), sizeof set, &set);
      only_cpu0 = CPU_COUNT(&set) == 1 && CPU_ISSET(0, &set);
      if (auto r = c.config.configure_this_thread(); !r) direct = r.error();
    });
    // Exactly one message shows that the direct configure_this_thread call logs nothing of its
    // own.
    ASSERT_EQ(capture.messages(), std::vector<std::string>{"Failed to configure thread scheduling: " + c.failure});
    // The record carries the thread_util target at ERROR level.
    EXPECT_NE(capture.records()[0].find(" ERROR korvane::thread_util] "), std::string::npos);
    ASSERT_TRUE(direct.has_value());
    // Range checks fail as InvalidInput, before any OS call is made.
    EXPECT_EQ(direct->kind(), IoError::Kind::InvalidInput);
    EXPECT_EQ(only_cpu0, c.bound_to_cpu0);
  }
}

TEST(ThreadConfig, NegativePriorityBehavesAsZero) {
  // Each configuration runs on its own thread so that its settings cannot leak into the test
  // thread. The whole results are compared, so success or failure must match as well as the error.
  std::expected<void, IoError> zero, negative;
  on_thread([&] { zero = ThreadConfig{0, std::nullopt}.configure_this_thread(); });
  on_thread([&] { negative = ThreadConfig{-5, std::nullopt}.configure_this_thread(); });
  // Unprivileged, both are refused the nice value -8 with the same OS error.
  EXPECT_EQ(zero, negative);
  // A refusal from the OS is reported as the Os kind, unlike the range checks in the test above.
  if (!zero) {
    EXPECT_EQ(zero.error().kind(), IoError::Kind::Os);
  }
}

TEST(ThreadConfig, UnprivilegedDefaultLogsThePermissionErrorAndRunsOn) {
  // In a child that has given up root (if it had it), so that nice -8 is refused.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // _exit skips the atexit handlers and the test framework's teardown in the child. setuid
    // switches to a non-zero user id so that nice -8 is refused.
    if (geteuid() == 0 && setuid(65534) != 0) _exit(2);
    LogCapture capture(log::LogLevel::Error);
    bool ran_on = false;
    auto join = spawn_thread("default-config", [&] {
      ThreadConfig{}.configure_this_thread_print_failure();
      ran_on = true;
    });
    if (!join || !join->join()) _exit(3);
    const std::vector<std::string> expected{"Failed to configure thread scheduling: Permission denied (os error 13)"};
    // ran_on proves that the thread went on past the failed configuration.
    _exit(ran_on && capture.messages() == expected ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // A child killed by a signal fails here instead of having its exit code read.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot give up root here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// ---- errors ----

TEST(GeneralThreadError, DisplayAndDebugTexts) {
  struct Case {
    Error error;
    std::string text;
    std::string debug;
  };
  // The case order must follow the kind enumeration, since each case's index is checked against
  // kind(). A new kind therefore goes in at its matching position.
  const Case cases[] = {
      {IoError::os(OsError{13}), "IO error: Permission denied (os error 13)",
       "Io(Os { code: 13, message: \"Permission denied\" })"},
      {thread_error::FailedToCreatePoll{}, "Failed to create poll instance", "FailedToCreatePoll"},
      {thread_error::FailedSocketBinding{}, "Failed to bind socket", "FailedSocketBinding"},
      {thread_error::FailedSocketRegistry{}, "Failed to register socket", "FailedSocketRegistry"},
      {thread_error::FailedWakerCreation{}, "Failed to create waker", "FailedWakerCreation"},
      {thread_error::ChannelSend{}, "Failed to send on an internal channel", "ChannelSend"},
      {thread_error::ChannelRecv{RecvError::Disconnected},
       "Failed to receive on an internal channel: receiving on a closed channel", "ChannelRecv(Disconnected)"},
      {thread_error::Custom<NoCustomError>{}, "Custom error: NoCustomError", "Custom(NoCustomError)"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i);
    EXPECT_EQ(c.error.text(), c.text);
    // The debug text names the variant and its payload in a nested form, e.g.
    // ChannelRecv(Disconnected).
    EXPECT_EQ(c.error.debug_text(), c.debug);
  }
}

// ---- threads and handles ----

TEST(SpawnThread, SystemNameIsCutTo15AndTheFullNameKept) {
  // Linux keeps at most 15 visible characters of a thread's name. The 17-character name is cut to
  // its first 15, while name() keeps it whole.
  char os_name[32] = {};
  auto join = spawn_thread("fanuc-stmo-runner",
                           [&] { pthread_getname_np(pthread_self(), os_name, sizeof os_name); });
  ASSERT_TRUE(join.has_value());
  EXPECT_EQ(join->name(), "fanuc-stmo-runner");
  // Joining first makes the thread's write to os_name visible before it is read.
  join->join();
  EXPECT_STREQ(os_name, "fanuc-stmo-runn");
}

TEST(ThreadHandle, NonOwnerReleaseNeverBlocksAndLeavesStopFalse) {
  ThreadHandle owner = ThreadHandle::create();
  const SharedFlag stop = owner.stop();
  const SharedFlag running = owner.running();
  // The thread runs until the owner stops it.
  auto join = spawn_thread("until-stop", [stop] {
    while (!stop.get()) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(join.has_value());
  owner.set_join_handle(std::move(*join));
  {
    // to_pass_in yields a handle that shares the owner's flags but does not own the thread.
    ThreadHandle copy = owner.to_pass_in();
    EXPECT_FALSE(copy.is_owner());
    EXPECT_TRUE(copy.running().shares_with(running));
  }  // released here without blocking on the running thread
  // Destroying the non-owner copy neither sets stop nor joins. The thread is still looping, so
  // wait_ended_for(0ns) reports false.
  EXPECT_FALSE(stop.get());
  EXPECT_FALSE(owner.wait_ended_for(0ns));
  // Only the owner's join sets stop, which ends the loop above, and then waits for the thread.
  std::move(owner).join();
  EXPECT_TRUE(stop.get());
}

TEST(ThreadHandle, JoiningAnEndedThreadReturnsAtOnce) {
  ThreadHandle owner = ThreadHandle::create();
  auto join = spawn_thread("ends-at-once", [] {});
  ASSERT_TRUE(join.has_value());
  owner.set_join_handle(std::move(*join));
  // The thread body is empty, so the wait succeeds once the thread has finished and the join that
  // follows does not block.
  ASSERT_TRUE(owner.wait_ended_for(10s));
  std::move(owner).join();
}

// ---- the start-up pattern ----

// A driver body for tests: registers one end of a socket pair, or does what
// the case says.
struct FakeDriver {
  // handle is the non-owner copy passed into the thread, and fd is the socket registered by
  // default. on_socket, when set, replaces registration, and on_run is the loop body and must be
  // set.
  ThreadHandle handle;
  int fd = -1;
  std::function<std::expected<SocketRegistration, Error>()> on_socket;
  std::function<std::expected<void, Error>(WorkerIo&, ThreadHandle&)> on_run;

  std::expected<SocketRegistration, Error> socket() {
    if (on_socket) return on_socket();
    // By default the fd is registered with UDP interest, so setup succeeds.
    return SocketRegistration{fd, interest::kUdpSocket};
  }
  std::expected<void, Error> run(WorkerIo& io) { return on_run(io, handle); }
};

// The loop of a driver that polls without a time-out until it is stopped, so
// only the waker can end its wait.
std::expected<void, Error> loop_until_stop(WorkerIo& io, ThreadHandle& h) {
  while (!h.stop().get()) {
    // With no time-out, only readiness or the waker ends the wait. The stop flag is checked after
    // each wake-up, and a failed wait ends the loop with the OS error.
    if (auto r = io.poller.wait(std::nullopt); !r) return std::unexpected(Error(IoError::os(r.error())));
  }
  // Clearing running here is what later lets the owner see the thread as ended.
  h.running().set(false);
  return {};
}

class StartUp : public testing::SocketPairTest {
 protected:
  // Waits for the start in 100 ms slices, as the Python layer does.
  static std::expected<StartedWorker, StartWaitError> wait_sliced(PendingStart& pending) {
    // The 300 slices of 100 ms bound the wait at about 30 s. Any result other than Pending,
    // success or failure, ends the wait at once.
    for (int slice = 0; slice < 300; ++slice) {
      auto r = pending.wait_for(100ms);
      if (r || r.error() != StartWaitError::Pending) return r;
    }
    ADD_FAILURE() << "start-up did not finish";
    return std::unexpected(StartWaitError::Pending);
  }
};

TEST_F(StartUp, JoinWakesThePollingThreadAndWaitsForIt) {
  ThreadHandle owner = ThreadHandle::create();
  ErroredFlag errored;
  auto pending = spawn_worker({workers::kStmo, std::nullopt, errored},
                              FakeDriver{owner.to_pass_in(), fds_[0], nullptr, loop_until_stop});
  ASSERT_TRUE(pending.has_value());
  // The flow runs in order: spawn_worker, wait for the start, attach the started worker to the
  // owner, request a stop, wait for the end, then join.
  auto started = wait_sliced(*pending);
  ASSERT_TRUE(started.has_value());
  // Without a waker, request_stop could not end the loop's untimed poll.
  ASSERT_NE(started->waker, nullptr);
  owner.attach(std::move(*started));

  const SharedFlag running = owner.running();
  const SharedFlag stop = owner.stop();
  EXPECT_TRUE(running.get());
  // request_stop sets stop and wakes the poller, so the loop sees stop on its next check.
  owner.request_stop();
  bool ended = false;
  for (int slice = 0; slice < 300 && !ended; ++slice) ended = owner.wait_ended_for(100ms);
  EXPECT_TRUE(ended);
  std::move(owner).join();
  EXPECT_TRUE(stop.get());
  // running was cleared by the loop itself. errored stays false because the loop returned success.
  EXPECT_FALSE(running.get());
  EXPECT_FALSE(errored.get());
}

TEST_F(StartUp, StarterWaitsInSlicesUntilTheWakerArrives) {
  std::promise<void> go;
  // The gate holds on_socket, so setup cannot finish until go is set.
  std::shared_future<void> gate = go.get_future().share();
  ThreadHandle owner = ThreadHandle::create();
  ErroredFlag errored;
  const int fd = fds_[0];
  auto pending = spawn_worker({workers::kHmi, std::nullopt, errored},
                              FakeDriver{owner.to_pass_in(), fd,
                                       [gate, fd]() -> std::expected<SocketRegistration, Error> {
                                         gate.wait();
                                         return SocketRegistration{fd, interest::kTcpSocket};
                                       },
                                       loop_until_stop});
  ASSERT_TRUE(pending.has_value());
  // While registration is blocked, a short wait reports Pending instead of failing.
  auto early = pending->wait_for(20ms);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error(), StartWaitError::Pending);
  go.set_value();
  auto started = wait_sliced(*pending);
  ASSERT_TRUE(started.has_value());
  owner.attach(std::move(*started));
  // After attach, the owner holds the worker's waker, so wake succeeds.
  EXPECT_TRUE(owner.wake().has_value());
}

TEST_F(StartUp, SetupFailureLogsRaisesErroredAndClosesTheHandoff) {
  struct Case {
    WorkerKind kind;
    int fd;  // -1: registration fails
    std::function<std::expected<SocketRegistration, Error>()> on_socket;
    std::string message;
  };
  // The two cases show the two log forms. A socket error from on_socket is logged as "exited with
  // error" with its display text. An fd of -1 fails registration and is logged as "setup failed"
  // with the debug name.
  const Case cases[] = {
      {workers::kHspo, 0, [] { return std::unexpected(Error(thread_error::FailedSocketBinding{})); },
       "HSPO broker thread exited with error: Failed to bind socket"},
      {workers::kRmi, -1, nullptr, "RMI runner thread setup failed: FailedSocketRegistry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    LogCapture capture(log::LogLevel::Error);
    ErroredFlag errored;
    ThreadHandle owner = ThreadHandle::create();
    auto pending = spawn_worker({c.kind, std::nullopt, errored},
                                FakeDriver{owner.to_pass_in(), c.fd, c.on_socket, loop_until_stop});
    ASSERT_TRUE(pending.has_value());
    auto r = wait_sliced(*pending);
    ASSERT_FALSE(r.has_value());
    // Either way the start wait ends with EndedDuringSetup and not a start.
    EXPECT_EQ(r.error(), StartWaitError::EndedDuringSetup);
    // Raised and logged before the hand-off closed.
    EXPECT_TRUE(errored.get());
    ASSERT_EQ(capture.messages(), std::vector<std::string>{c.message});
    // The record carries the target of the worker's kind.
    EXPECT_NE(capture.records()[0].find(std::string(c.kind.record.target) + "] "), std::string::npos);
  }
}

TEST_F(StartUp, LoopErrorIsLoggedAndRaisesErrored) {
  LogCapture capture(log::LogLevel::Error);
  ErroredFlag errored;
  auto pending = spawn_worker({workers::kStmo, std::nullopt, errored},
                              FakeDriver{ThreadHandle::create().to_pass_in(), fds_[0], nullptr,
                                       [](WorkerIo&, ThreadHandle&) -> std::expected<void, Error> {
                                         return std::unexpected(Error(thread_error::ChannelRecv{RecvError::Disconnected}));
                                       }});
  ASSERT_TRUE(pending.has_value());
  auto started = wait_sliced(*pending);
  ASSERT_TRUE(started.has_value());
  // join still returns true: a loop that returns an error is a normal end. Only the error is
  // logged, in its debug form, and errored is raised.
  EXPECT_TRUE(started->join.join());
  EXPECT_TRUE(errored.get());
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"Stream motion thread error: ChannelRecv(Disconnected)"});
}

TEST_F(StartUp, InternalFailureEndsTheThreadWithAReportAndNoErrored) {
  ErroredFlag errored;
  ::testing::internal::CaptureStderr();
  auto pending = spawn_worker({workers::kHmi, std::nullopt, errored},
                              FakeDriver{ThreadHandle::create().to_pass_in(), fds_[0], nullptr,
                                       [](WorkerIo&, ThreadHandle&) -> std::expected<void, Error> {
                                         throw std::logic_error("broken invariant");
                                       }});
  ASSERT_TRUE(pending.has_value());
  auto started = wait_sliced(*pending);
  ASSERT_TRUE(started.has_value());
  // A thrown exception makes join return false, and the report names the thread and the
  // exception's message. errored stays unset.
  EXPECT_FALSE(started->join.join());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("thread 'fanuc-hmi-runner' ended by an internal failure: broken invariant\n"),
            std::string::npos);
  EXPECT_FALSE(errored.get());
}

}  // namespace
}  // namespace korvane
