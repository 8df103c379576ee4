// The one-shot result cell and its notification event.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core/response_cell.hpp"

namespace korvane {
namespace {

using namespace std::chrono_literals;
using Cell = ResponseCell<std::string>;

TEST(ResponseCell, FirstStoreWinsButEveryStoreNotifies) {
  auto cell = Cell::create();
  EXPECT_FALSE(cell->is_set());
  EXPECT_EQ(cell->look(), std::unexpected(ResponseNotFulfilled{}));
  EXPECT_EQ(ResponseNotFulfilled::text(), "Response has not been fulfilled yet");
  EXPECT_EQ(cell->timestamp(), std::nullopt);

  EXPECT_TRUE(cell->store("first"));
  const auto stamp = cell->timestamp();
  ASSERT_TRUE(stamp.has_value());
  Listener late = cell->listen();
  EXPECT_FALSE(cell->store("second"));
  EXPECT_TRUE(late.wait(0ns));  // the discarded store still notified
  EXPECT_EQ(cell->look(), "first");
  EXPECT_EQ(cell->timestamp(), stamp);
}

// A value whose move into the slot waits until the test opens its gate.
struct SlowValue {
  std::string text;
  std::shared_future<void> gate;
  std::promise<void>* entered = nullptr;
  SlowValue(std::string t, std::shared_future<void> g = {}, std::promise<void>* e = nullptr)
      : text(std::move(t)), gate(std::move(g)), entered(e) {}
  SlowValue(SlowValue&& other) : text(std::move(other.text)), gate(other.gate), entered(other.entered) {
    if (entered) std::exchange(entered, nullptr)->set_value();
    if (gate.valid()) gate.wait();
  }
  SlowValue(const SlowValue&) = default;
};

TEST(ResponseCell, LosingStoreWhileTheFirstIsWritingDoesNotWakeToAnEmptySlot) {
  auto cell = ResponseCell<SlowValue>::create();
  std::promise<void> open, entered, registered;
  std::thread first([&] { cell->store(SlowValue("first", open.get_future().share(), &entered)); });
  entered.get_future().wait();  // the first store is writing the slot
  std::expected<std::string, WaitError> seen = std::unexpected(WaitError::TimedOut);
  std::thread waiter([&] {
    auto r = cell->wait_ref_with(kNoLimit, [&](const Listener& l, Duration d) {
      registered.set_value();
      return l.wait(d);
    });
    if (r) seen = (*r)->text;
    else seen = std::unexpected(r.error());
  });
  registered.get_future().wait();
  std::thread second([&] { EXPECT_FALSE(cell->store(SlowValue("second"))); });
  std::this_thread::sleep_for(20ms);  // room for a wrongly woken waiter to look
  open.set_value();
  for (std::thread* t : {&first, &second, &waiter}) t->join();
  EXPECT_EQ(seen, "first");
}

TEST(ResponseCell, ZeroDurationNeverBlocks) {
  auto cell = Cell::create();
  EXPECT_EQ(cell->wait(0ns), std::unexpected(WaitError::TimedOut));
  cell->store("v");
  EXPECT_EQ(cell->wait(0ns), "v");
}

TEST(ResponseCell, StoreBetweenLookAndWaitWakesTheWaiter) {
  auto cell = Cell::create();
  // The blocker runs after the first look: store there, as the background
  // thread would, then wait as long as the caller asked. The listener was
  // registered before the look, so the wait ends at once.
  bool stored_between = false;
  auto r = cell->wait_with(kNoLimit, [&](const Listener& l, Duration d) {
    stored_between = !cell->is_set() && cell->store("late");
    return l.wait(d);
  });
  EXPECT_TRUE(stored_between);
  EXPECT_EQ(r, "late");
}

TEST(ResponseCell, NotifiedWithoutAValueIsNotFulfilled) {
  auto cell = Cell::create();
  auto r = cell->wait_with(kNoLimit, [&](const Listener& l, Duration d) {
    cell->event().notify_all();
    return l.wait(d);
  });
  EXPECT_EQ(r, std::unexpected(WaitError::NotFulfilled));
}

TEST(ResponseCell, SeveralWaitersAllWakeWithEqualResults) {
  auto cell = Cell::create();
  std::vector<std::expected<std::string, WaitError>> results(4);
  std::vector<std::thread> waiters;
  for (auto& r : results) waiters.emplace_back([&cell, &r] { r = cell->wait(60s); });
  std::this_thread::sleep_for(20ms);
  cell->store("all");
  for (auto& t : waiters) t.join();
  for (const auto& r : results) EXPECT_EQ(r, "all");
}

TEST(ResponseCell, WaitInSlicesEndsOnTheStore) {
  auto cell = Cell::create();
  std::thread storer([cell] {
    std::this_thread::sleep_for(30ms);
    cell->store("sliced");
  });
  int slices = 0;
  auto r = cell->wait_with(10s, [&](const Listener& l, Duration d) {
    // As the Python layer does: short waits, with room for a signal check between.
    for (Duration left = d; left > Duration::zero(); left -= 5ms) {
      ++slices;
      if (l.wait(std::min<Duration>(left, 5ms))) return true;
    }
    return false;
  });
  storer.join();
  EXPECT_EQ(r, "sliced");
  EXPECT_GT(slices, 1);
}

TEST(CellWriter, ReleasedWithoutAStoreEndsTheWaitWithTheTerminalOutcome) {
  auto cell = Cell::create();
  auto writer = std::make_optional<CellWriter<std::string>>(cell, [] { return std::string("connection gone"); });
  std::thread owner_thread([&writer] {
    std::this_thread::sleep_for(20ms);
    writer.reset();  // the connection thread ends with the request unanswered
  });
  EXPECT_EQ(cell->wait(60s), "connection gone");
  owner_thread.join();

  auto answered = Cell::create();
  {
    CellWriter<std::string> w(answered, [] { return std::string("unused"); });
    EXPECT_TRUE(w.store("reply"));
  }
  EXPECT_EQ(answered->look(), "reply");
}

TEST(Timestamp, SecondsAsFloat) {
  EXPECT_EQ((Timestamp{-5, 500000000}.to_seconds()), 0.0);
  EXPECT_EQ((Timestamp{12, 500000000}.to_seconds()), 12.5);
  EXPECT_GT(Timestamp::now().secs, 1700000000);
}

TEST(NotifyEvent, ListenersSeeOnlyLaterNotifications) {
  NotifyEvent event;
  event.notify_all();
  Listener a = event.listen();
  EXPECT_FALSE(a.wait(0ns));
  event.notify_all();
  Listener b = event.listen();
  EXPECT_TRUE(a.wait(0ns));
  EXPECT_TRUE(a.wait(0ns));  // stays notified for repeated waits
  EXPECT_FALSE(b.wait(1ms));
}

TEST(NotifyEvent, NotifyOneWakesTheOldestAndIsPassedOnIfUnseen) {
  NotifyEvent event;
  Listener first = event.listen();
  auto second = std::make_optional(event.listen());
  Listener third = event.listen();
  event.notify_one();
  EXPECT_TRUE(first.wait(0ns));
  EXPECT_FALSE(second->wait(0ns));
  event.notify_one();
  EXPECT_TRUE(second->is_notified());
  second.reset();  // dropped without waiting: its notification goes on
  EXPECT_TRUE(third.wait(0ns));
}

}  // namespace
}  // namespace korvane
