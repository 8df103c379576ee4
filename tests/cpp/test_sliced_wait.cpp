// Waiting in slices, and the three blocking steps written over it: a cell's
// wait, a join and the start-up hand-off, each interrupted the way a signal
// handler interrupts a Python caller between two slices.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "core/sliced_wait.hpp"
#include "socket_pair.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;

struct Interrupted {};

// Slices of at most 10 ms; the between-step throws Interrupted after
// `interrupt_after` slices (never when negative), as a pending Ctrl-C would.
struct TestWaiter {
  int interrupt_after = -1;
  bool operator()(std::optional<Duration> limit, auto&& step) const {
    int slices = 0;
    return wait_in_slices(
        limit, step, [&] {
          if (++slices == interrupt_after) throw Interrupted{};
        },
        10ms);
  }
};

TEST(WaitInSlices, SlicesAreShortAndTheCallerGetsATurnBetweenThem) {
  // A step that returns at once: with a limit far away every slice is a full
  // one, and the caller gets a turn after each of them.
  std::vector<Duration> slices;
  int turns = 0;
  EXPECT_THROW(wait_in_slices(
                   60s,
                   [&](Duration slice) {
                     slices.push_back(slice);
                     return false;
                   },
                   [&] {
                     if (++turns == 3) throw Interrupted{};
                   }),
               Interrupted);
  EXPECT_EQ(slices, std::vector<Duration>(3, kWaitSlice));

  // A step that waits out its slice: the slices never pass the limit, each is
  // at most one slice long, and every slice but the last gives a turn. How many
  // there are depends on how late the sleeps wake.
  const auto record_slice = [&](Duration slice) {
    slices.push_back(slice);
    std::this_thread::sleep_for(slice);
    return false;
  };
  slices.clear();
  turns = 0;
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_FALSE(wait_in_slices(250ms, record_slice, [&] { ++turns; }));
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 250ms);
  ASSERT_FALSE(slices.empty());
  Duration total{};
  for (Duration s : slices) {
    EXPECT_LE(s, kWaitSlice);
    total += s;
  }
  EXPECT_LE(total, 250ms);
  EXPECT_EQ(turns, static_cast<int>(slices.size()) - 1);

  // Without a limit (nullopt or the longest duration) the wait ends only by
  // the event or by the caller's turn.
  for (std::optional<Duration> limit : {std::optional<Duration>(), std::optional<Duration>(kNoLimit)}) {
    int calls = 0;
    EXPECT_TRUE(wait_in_slices(limit, [&](Duration s) { return s == kWaitSlice && ++calls == 3; }, [] {}));
    EXPECT_EQ(calls, 3);
    EXPECT_THROW(wait_in_slices(limit, [](Duration) { return false; }, [] { throw Interrupted{}; }), Interrupted);
  }
  // A zero limit takes one slice of zero and never gives the caller a turn.
  slices.clear();
  EXPECT_FALSE(wait_in_slices(0ns, record_slice, [] { throw Interrupted{}; }));
  EXPECT_EQ(slices, std::vector<Duration>{0ns});
}

TEST(DurationFromSeconds, RoundsRefusesAndSaturates) {
  struct Case {
    double secs;
    std::expected<Duration, DurationRefusal> expected;
  };
  const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {0.0, 0ns},
      {-0.0, 0ns},
      {1.5, 1500ms},
      {2.4e-9, 2ns},
      {2.6e-9, 3ns},
      {1e9, std::chrono::seconds(1000000000)},
      {1e10, kNoLimit},  // longer than nanoseconds can count: no limit
      {-1e-9, std::unexpected(DurationRefusal::NegativeOrNotFinite)},
      {-inf, std::unexpected(DurationRefusal::NegativeOrNotFinite)},
      {inf, std::unexpected(DurationRefusal::NegativeOrNotFinite)},
      {nan, std::unexpected(DurationRefusal::NegativeOrNotFinite)},
      {18446744073709551616.0, std::unexpected(DurationRefusal::TooLarge)},
  };
  for (const Case& c : cases) EXPECT_EQ(duration_from_seconds(c.secs), c.expected) << c.secs;
}

TEST(WaitCell, StoreDuringTheSlicesEndsTheWait) {
  auto cell = ResponseCell<std::string>::create();
  std::thread storer([cell] {
    std::this_thread::sleep_for(30ms);
    cell->store("v");
  });
  auto r = wait_cell(*cell, kNoLimit, TestWaiter{});
  storer.join();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, "v");
  EXPECT_EQ(wait_cell(*ResponseCell<std::string>::create(), 25ms, TestWaiter{}), std::unexpected(WaitError::TimedOut));
}

// The handle contract over a cell, as a protocol's handle writes it.
struct SampleHandle {
  std::shared_ptr<ResponseCell<std::string>> cell;
  std::expected<std::string, std::string> wait_timeout(Duration d) const {
    auto r = wait_cell(*cell, d, TestWaiter{});
    if (r) return **r;
    return std::unexpected(r.error() == WaitError::TimedOut ? "Timeout" : std::string(ResponseNotFulfilled::text()));
  }
};
static_assert(ResponseHandle<SampleHandle>);
static_assert(!ResponseHandle<ResponseCell<std::string>>);

TEST(WaitCell, ResultStoredAsTheTimeRunsOutIsReturned) {
  auto cell = ResponseCell<std::string>::create();
  const auto store_then_time_out = [&](std::optional<Duration>, auto&&) {
    cell->store("just in time");
    return false;
  };
  auto r = wait_cell(*cell, 10ms, store_then_time_out);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, "just in time");
}

TEST(WaitCell, InterruptionPropagatesAndTheCellStaysUsable) {
  auto cell = ResponseCell<std::string>::create();
  EXPECT_THROW(wait_cell(*cell, kNoLimit, TestWaiter{2}), Interrupted);
  cell->store("later");
  EXPECT_EQ(**wait_cell(*cell, 0ns, TestWaiter{}), "later");
}

// A driver body: registers one end of a socket pair once `gate` opens, then
// polls without a time-out until it is stopped, so only the waker ends a wait.
struct GatedBody {
  ThreadHandle handle;
  int fd;
  std::shared_future<void> gate;

  std::expected<SocketRegistration, GeneralThreadError<>> socket() {
    gate.wait();
    return SocketRegistration{fd, interest::kUdpSocket};
  }
  std::expected<void, GeneralThreadError<>> run(WorkerIo& io) {
    while (!handle.stop().get()) (void)io.poller.wait(std::nullopt);
    handle.running().set(false);
    return {};
  }
};

class StartAndJoin : public testing::SocketPairTest {
 protected:
  PendingStart spawn(ThreadHandle& owner) {
    auto pending = spawn_worker({workers::kRmi, std::nullopt, ErroredFlag()},
                                GatedBody{owner.to_pass_in(), fds_[0], gate_.get_future().share()});
    EXPECT_TRUE(pending.has_value());
    return std::move(*pending);
  }

  std::promise<void> gate_;
};

TEST_F(StartAndJoin, StartAttachesTheThreadAndJoinEndsIt) {
  ThreadHandle owner = ThreadHandle::create();
  PendingStart pending = spawn(owner);
  gate_.set_value();
  ASSERT_TRUE(start_thread(owner, pending, TestWaiter{}).has_value());
  ASSERT_NE(owner.poll_waker(), nullptr);
  const SharedFlag running = owner.running();
  join_thread(owner, TestWaiter{});
  EXPECT_FALSE(running.get());
}

TEST_F(StartAndJoin, InterruptedStartStillHandsTheThreadToItsOwner) {
  auto owner = std::make_optional(ThreadHandle::create());
  const SharedFlag running = owner->running();
  PendingStart pending = spawn(*owner);
  std::thread opener([this] {
    std::this_thread::sleep_for(50ms);
    gate_.set_value();
  });
  EXPECT_THROW((void)start_thread(*owner, pending, TestWaiter{1}), Interrupted);
  opener.join();
  // The set-up was waited for and attached, so releasing the owner stops,
  // wakes and joins the thread.
  EXPECT_NE(owner->poll_waker(), nullptr);
  owner.reset();
  EXPECT_FALSE(running.get());
}

TEST_F(StartAndJoin, InterruptedJoinLeavesTheOwnerHoldingTheThread) {
  ThreadHandle owner = ThreadHandle::create();
  PendingStart pending = spawn(owner);
  gate_.set_value();
  ASSERT_TRUE(start_thread(owner, pending, TestWaiter{}).has_value());
  // A waiter interrupted before its first slice: the thread is told to stop
  // but not waited for.
  const auto interrupted_at_once = [](std::optional<Duration>, auto&&) -> bool { throw Interrupted{}; };
  EXPECT_THROW(join_thread(owner, interrupted_at_once), Interrupted);
  EXPECT_TRUE(owner.stop().get());
  EXPECT_TRUE(owner.holds_thread());
  join_thread(owner, TestWaiter{});
  EXPECT_FALSE(owner.holds_thread());
}

TEST_F(StartAndJoin, SetupFailureIsReported) {
  ThreadHandle owner = ThreadHandle::create();
  ErroredFlag errored;
  // Registering a descriptor that is not open fails the set-up.
  auto pending = spawn_worker({workers::kRmi, std::nullopt, errored},
                              GatedBody{owner.to_pass_in(), -1, std::shared_future<void>(gate_.get_future())});
  ASSERT_TRUE(pending.has_value());
  gate_.set_value();
  EXPECT_EQ(start_thread(owner, *pending, TestWaiter{}), std::unexpected(StartWaitError::EndedDuringSetup));
  EXPECT_TRUE(errored.get());
  EXPECT_EQ(owner.poll_waker(), nullptr);
}

}  // namespace
}  // namespace korvane
