// The epoll wrapper and the eventfd waker.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/poller.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;

// Each test gets a fresh poller with a waker registered on it; the ASSERTs stop a test in SetUp
// before a missing poller or waker is used.
struct PollerWithWaker : ::testing::Test {
  void SetUp() override {
    auto p = Poller::create();
    ASSERT_TRUE(p.has_value());
    poller.emplace(std::move(*p));
    auto w = PollWaker::create(*poller);
    ASSERT_TRUE(w.has_value());
    waker = *w;
  }
  // The tokens of one wait that does not block.
  std::vector<std::uint64_t> poll_now() {
    // A zero duration makes the wait return at once with whatever events are ready.
    auto r = poller->wait(0ns);
    EXPECT_TRUE(r.has_value());
    std::vector<std::uint64_t> tokens;
    for (const PollEvent& e : *r) tokens.push_back(e.token);
    return tokens;
  }

  std::optional<Poller> poller;
  // Shared ownership lets a waking thread keep the waker alive while it runs.
  std::shared_ptr<PollWaker> waker;
};

TEST_F(PollerWithWaker, WakeBeforeWaitIsNotLostAndWakesCoalesce) {
  EXPECT_EQ(poll_now(), std::vector<std::uint64_t>{});
  ASSERT_TRUE(waker->wake().has_value());
  ASSERT_TRUE(waker->wake().has_value());
  ASSERT_TRUE(waker->wake().has_value());
  // Three wakes made before any wait come back as one event carrying kWakerToken.
  EXPECT_EQ(poll_now(), std::vector<std::uint64_t>{kWakerToken});
  // Edge-triggered: nothing new, nothing reported.
  EXPECT_EQ(poll_now(), std::vector<std::uint64_t>{});
  ASSERT_TRUE(waker->wake().has_value());
  EXPECT_EQ(poll_now(), std::vector<std::uint64_t>{kWakerToken});
}

TEST_F(PollerWithWaker, FullCounterIsResetAndTheWakeStillArrives) {
  // 0xfffffffffffffffe is the largest value an eventfd counter can hold, so one more wake cannot
  // be added to it as is.
  const std::uint64_t almost_full = 0xfffffffffffffffeULL;
  ASSERT_EQ(write(waker->fd(), &almost_full, sizeof almost_full), 8);
  EXPECT_EQ(poll_now(), std::vector<std::uint64_t>{kWakerToken});
  ASSERT_TRUE(waker->wake().has_value());
  EXPECT_EQ(poll_now(), std::vector<std::uint64_t>{kWakerToken});
  std::uint64_t value = 0;
  ASSERT_EQ(read(waker->fd(), &value, sizeof value), 8);
  // Reading 1 shows the full counter was cleared and only the later wake is left in it.
  EXPECT_EQ(value, 1u);
}

TEST_F(PollerWithWaker, WakeFromAnotherThreadEndsAnUnlimitedWait) {
  std::thread waker_thread([w = waker] {
    std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(w->wake().has_value());
  });
  // A nullopt duration blocks with no time limit until the other thread's wake arrives.
  auto r = poller->wait(std::nullopt);
  waker_thread.join();
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].token, kWakerToken);
  EXPECT_TRUE((*r)[0].readable());
}

TEST_F(PollerWithWaker, SpinningWaitTakesEventsFromAnotherThreadAndTimesOutWhenNoneCome) {
  // Nothing: the time-out passes and no event comes back.
  auto none = poller->wait_spinning(5ms, 1ms);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // A wake found while blocked, then one made while the wait looks without
  // blocking, and one after the spin has given way to blocking.
  for (auto delay : {0us, 20us, 5000us}) {
    // The three delays fall around the 1ms second argument: at once, early during the non-blocking
    // phase, and well after it, when the wait is blocking.
    std::thread waking([&, delay] {
      std::this_thread::sleep_for(delay);
      ASSERT_TRUE(waker->wake().has_value());
    });
    auto r = poller->wait_spinning(std::nullopt, 1ms);
    waking.join();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ((*r)[0].token, kWakerToken);
  }
}

TEST_F(PollerWithWaker, SocketEventsCarryTheirToken) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  // The socket is registered under its own token, so its events can be told apart from the
  // waker's.
  ASSERT_TRUE(poller->add(fds[0], kSocketToken, interest::kTcpSocket).has_value());
  auto first = poller->wait(0ns);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 1u);
  // A fresh connected socket is writable and has nothing yet to read.
  EXPECT_TRUE((*first)[0].writable());
  EXPECT_FALSE((*first)[0].readable());
  close(fds[1]);
  // Closing the peer makes the socket report read_closed under kSocketToken.
  auto second = poller->wait(100ms);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].token, kSocketToken);
  EXPECT_TRUE((*second)[0].read_closed());
  // Adding a descriptor that is already registered fails instead of replacing the entry.
  EXPECT_FALSE(poller->add(fds[0], kSocketToken, interest::kTcpSocket).has_value());  // already there
  close(fds[0]);
}

}  // namespace
}  // namespace korvane
