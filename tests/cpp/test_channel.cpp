// The unbounded multi-producer queue and the one-slot hand-off.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "core/channel.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;

TEST(Channel, MultipleProducersKeepTheirOwnOrder) {
  auto [tx, rx] = channel<std::pair<int, int>>();
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({p, i}).has_value());
    });
  }
  { auto dropped = std::move(tx); }
  std::vector<int> next(kProducers, 0);
  int received = 0;
  for (;;) {
    auto v = rx.recv_timeout(10s);
    if (!v) {
      EXPECT_EQ(v.error(), RecvError::Disconnected);
      break;
    }
    EXPECT_EQ(v->second, next[v->first]++);
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, kProducers * kEach);
}

TEST(Channel, DisconnectionSeenFromBothSides) {
  {
    auto [tx, rx] = channel<int>();
    auto tx2 = tx;
    ASSERT_TRUE(tx.send(1).has_value());
    { auto gone = std::move(tx); }
    EXPECT_EQ(rx.try_recv(), 1);
    EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Empty));  // one sender left
    { auto gone = std::move(tx2); }
    EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Disconnected));
    EXPECT_EQ(rx.recv_timeout(10s), std::unexpected(RecvError::Disconnected));  // at once
    EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Disconnected));
  }
  {
    auto [tx, rx] = channel<std::shared_ptr<int>>();
    auto queued = std::make_shared<int>(5);
    ASSERT_TRUE(tx.send(queued).has_value());
    { auto gone = std::move(rx); }
    // The receiver's queue was released with it.
    EXPECT_EQ(queued.use_count(), 1);
    auto failed = tx.send(queued);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().value, queued);  // handed back
    EXPECT_TRUE(tx.is_disconnected());
  }
}

TEST(Channel, TimedAndBlockingReceiveWakeOnSendAndOnLastSender) {
  auto [tx, rx] = channel<int>();
  EXPECT_EQ(rx.recv_timeout(10ms), std::unexpected(RecvError::Timeout));
  EXPECT_EQ(rx.recv_timeout(0ns), std::unexpected(RecvError::Timeout));
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(tx.send(7).has_value());
    std::this_thread::sleep_for(10ms);
    { auto gone = std::move(tx); }
  });
  EXPECT_EQ(rx.recv(), 7);
  EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Disconnected));
  sender.join();
  EXPECT_EQ(recv_error_text(RecvError::Disconnected), "receiving on a closed channel");
}

TEST(SlotChannel, HandsOverOnceOrClosesWhenTheSenderGoes) {
  {
    auto [tx, rx] = slot_channel<int>();
    ASSERT_TRUE(std::move(tx).send(3).has_value());
    EXPECT_EQ(rx.recv_timeout(1s), 3);
    EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Disconnected));  // sending closed it
  }
  {
    auto [tx, rx] = slot_channel<int>();
    EXPECT_EQ(rx.recv_timeout(1ms), std::unexpected(RecvError::Timeout));
    std::thread ends([tx = std::move(tx)] {});
    ends.join();
    EXPECT_EQ(rx.recv_timeout(10s), std::unexpected(RecvError::Disconnected));
  }
}

}  // namespace
}  // namespace korvane
