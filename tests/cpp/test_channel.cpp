// The unbounded multi-producer queue and the one-slot hand-off.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/channel.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;

// Four producers each send 2000 pairs of (producer, index) through their own copies of one sender,
// and the receiver checks that each producer's indexes arrive in order even though the producers
// interleave.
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
  // The original sender was dropped just above, so the loop ends with Disconnected once all four
  // thread copies are gone, not by running into the ten-second time-out.
  std::vector<int> next(kProducers, 0);
  int received = 0;
  for (;;) {
    auto v = rx.recv_timeout(10s);
    if (!v) {
      EXPECT_EQ(v.error(), RecvError::Disconnected);
      break;
    }
    // next[p] is the index expected next from producer p, and the post-increment checks and
    // advances it in one step: after (2,0) and (2,1) arrive, next[2] is 2.
    EXPECT_EQ(v->second, next[v->first]++);
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(received, kProducers * kEach);
}

// tx2 keeps the channel open after tx goes, so the receiver sees Empty at first and sees
// Disconnected only once the second sender is dropped too.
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
    // The second block drops the receiver instead, with a value still queued.
    auto [tx, rx] = channel<std::shared_ptr<int>>();
    auto queued = std::make_shared<int>(5);
    ASSERT_TRUE(tx.send(queued).has_value());
    { auto gone = std::move(rx); }
    // The receiver's queue was released with it.
    EXPECT_EQ(queued.use_count(), 1);
    // A send to a channel with no receiver fails and returns the value inside the error, so the
    // caller keeps it.
    auto failed = tx.send(queued);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().value, queued);  // handed back
    EXPECT_TRUE(tx.is_disconnected());
  }
}

// Both the timed and the blocking receive must return as soon as a value arrives or the last
// sender goes.
TEST(Channel, TimedAndBlockingReceiveWakeOnSendAndOnLastSender) {
  auto [tx, rx] = channel<int>();
  EXPECT_EQ(rx.recv_timeout(10ms), std::unexpected(RecvError::Timeout));
  // A zero duration times out at once instead of blocking.
  EXPECT_EQ(rx.recv_timeout(0ns), std::unexpected(RecvError::Timeout));
  // The thread sends 7 after 10 ms, then drops the sender 10 ms later, which ends the blocking
  // recv below with Disconnected.
  std::thread sender([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(tx.send(7).has_value());
    std::this_thread::sleep_for(10ms);
    { auto gone = std::move(tx); }
  });
  // The longest duration means no limit and must not overflow the deadline.
  EXPECT_EQ(rx.recv_timeout(std::chrono::nanoseconds::max()), 7);
  EXPECT_EQ(rx.recv(), std::unexpected(RecvError::Disconnected));
  sender.join();
  EXPECT_EQ(recv_error_text(RecvError::Disconnected), "receiving on a closed channel");
}

TEST(SlotChannel, HandsOverOnceOrClosesWhenTheSenderGoes) {
  {
    auto [tx, rx] = slot_channel<int>();
    // send takes the sender by rvalue, so one value at most goes through, and sending closes the
    // channel.
    ASSERT_TRUE(std::move(tx).send(3).has_value());
    EXPECT_EQ(rx.recv_timeout(1s), 3);
    EXPECT_EQ(rx.try_recv(), std::unexpected(RecvError::Disconnected));  // sending closed it
  }
  {
    auto [tx, rx] = slot_channel<int>();
    EXPECT_EQ(rx.recv_timeout(1ms), std::unexpected(RecvError::Timeout));
    // The thread ends at once and drops the moved-in sender there, so the waiting receiver is
    // woken with Disconnected rather than a time-out.
    std::thread ends([tx = std::move(tx)] {});
    ends.join();
    EXPECT_EQ(rx.recv_timeout(10s), std::unexpected(RecvError::Disconnected));
  }
}

}  // namespace
}  // namespace korvane

// ---- bounded channels ----

namespace korvane {
namespace {

using namespace std::chrono_literals;

// With capacity 2, the queue is full after 1 and 2. try_send refuses 3, while send_drop_oldest
// discards 1 and keeps 3, which leaves 2 then 3.
TEST(BoundedChannel, FullQueueRefusesOrGivesUpItsOldest) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_EQ(tx.try_send(1), BoundedSendResult::Sent);
  EXPECT_EQ(tx.send_drop_oldest(2), BoundedSendResult::Sent);
  EXPECT_EQ(tx.try_send(3), BoundedSendResult::Full);
  EXPECT_EQ(tx.send_drop_oldest(3), BoundedSendResult::DroppedOldest);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv(), 3);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

// With the largest capacity and a receiver registered as waiting, a send is still accepted.
TEST(BoundedChannel, LargestCapacityWithAWaitingReceiverStillTakesValues) {
  auto [tx, rx] = bounded_channel<int>(SIZE_MAX);
  BoundedReceiver<int>::Waiting waiting(rx);
  EXPECT_EQ(tx.try_send(1), BoundedSendResult::Sent);
}

TEST(BoundedChannel, ReceiversAreCountedAndSendersGoneEndsTheWait) {
  auto [tx, rx] = bounded_channel<int>(4);
  EXPECT_EQ(tx.receiver_count(), 1u);
  {
    // A clone raises receiver_count to 2 and shares the queue; leaving the block drops the clone,
    // and the count returns to 1.
    auto second = rx.clone();
    EXPECT_EQ(tx.receiver_count(), 2u);
    tx.try_send(7);
    // A value taken through one end is gone for the other.
    EXPECT_EQ(second.try_recv(), 7);
    EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  }
  EXPECT_EQ(tx.receiver_count(), 1u);
  tx.try_send(8);
  std::thread drop([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
  drop.join();
  // Queued values are still taken after the last sender went, then Disconnected.
  EXPECT_EQ(rx.recv_timeout(10s), 8);
  EXPECT_EQ(rx.recv_timeout(10s).error(), RecvError::Disconnected);
}

// Once the only receiver is gone, a send reports Disconnected rather than Full or Sent.
TEST(BoundedChannel, LastReceiverGoneDisconnectsTheSender) {
  auto [tx, rx] = bounded_channel<int>(4);
  { auto gone = std::move(rx); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send_drop_oldest(1), BoundedSendResult::Disconnected);
}

// With capacity 0 there is no room, so a send succeeds only while a receiver is waiting in recv.
TEST(BoundedChannel, CapacityZeroHandsValuesOnlyToAWaitingReceiver) {
  auto [tx, rx] = bounded_channel<int>(0);
  EXPECT_EQ(tx.send_drop_oldest(1), BoundedSendResult::Full);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);

  std::atomic<bool> handed{false};
  std::thread producer([&, tx = tx] {
    // Retries until the receiver below waits; exactly one value gets through.
    while (tx.send_drop_oldest(2) == BoundedSendResult::Full) std::this_thread::yield();
    handed = true;
    // Once the one value has been handed over, no receiver waits any more, so 3 is refused.
    EXPECT_EQ(tx.send_drop_oldest(3), BoundedSendResult::Full);
  });
  EXPECT_EQ(rx.recv_timeout(10s), 2);
  producer.join();
  EXPECT_TRUE(handed);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

// The Waiting object registers rx before any receive, so with capacity 0 the first send is
// accepted and held for the next recv_timeout that uses the same registration, and the second
// finds the place taken.
TEST(BoundedChannel, WaitingRegistrationSpansSlices) {
  auto [tx, rx] = bounded_channel<int>(0);
  BoundedReceiver<int>::Waiting waiting(rx);
  // Handed over between two slices, the value waits for the next one.
  EXPECT_EQ(tx.send_drop_oldest(5), BoundedSendResult::Sent);
  EXPECT_EQ(tx.send_drop_oldest(6), BoundedSendResult::Full);
  EXPECT_EQ(rx.recv_timeout(waiting, 10s), 5);
}

// With capacity 3 and 20000 drop-oldest sends, no send may report Full. The receiver must see
// strictly increasing values that end at 19999.
TEST(BoundedChannel, ConcurrentDropOldestNeverLosesTheNewest) {
  auto [tx, rx] = bounded_channel<int>(3);
  constexpr int kCount = 20000;
  std::thread producer([tx = std::move(tx)] {
    for (int i = 0; i < kCount; ++i) EXPECT_NE(tx.send_drop_oldest(i), BoundedSendResult::Full);
  });
  int last = -1;
  for (;;) {
    auto v = rx.recv_timeout(10s);
    if (!v) {
      EXPECT_EQ(v.error(), RecvError::Disconnected);
      break;
    }
    EXPECT_GT(*v, last);
    last = *v;
  }
  producer.join();
  EXPECT_EQ(last, kCount - 1);
}

}  // namespace
}  // namespace korvane
