// A stream's acceptance rule, clock epochs, restarts and receive times.
#include <gtest/gtest.h>

#include <vector>

#include "hspo/stream.hpp"

namespace korvane::hspo {
namespace {

TEST(HspoStream, IndexNeverGoesBack) {
  StreamState s;
  std::vector<bool> accepted;
  for (std::uint32_t index : {10u, 10u, 9u, 11u}) accepted.push_back(s.accept(index, 100, 1000));
  EXPECT_EQ(accepted, (std::vector<bool>{true, true, false, true}));
  EXPECT_EQ(s.snapshot().last_index, 11u);
}

TEST(HspoStream, ClockWrapRules) {
  struct Case {
    std::uint32_t last_clock, new_clock;
    std::uint32_t last_index, new_index;
    std::uint64_t epoch;
  };
  const Case cases[] = {
      {0xFFFFFF00u, 256, 1, 2, 1},           // fell, index grew
      {3'000'000'000u, 2'000'000'000u, 1, 1, 0},  // low last clock, index equal: no wrap
      {3'500'000'000u, 100, 1, 1, 1},        // high last clock, new clock small: wrap
      {3'500'000'000u, 2'000'000'000u, 1, 1, 0},  // high last clock, new clock not small, index equal
      {100, 200, 1, 2, 0},                    // no fall
  };
  for (const Case& c : cases) {
    StreamState s;
    ASSERT_TRUE(s.accept(c.last_index, c.last_clock, 0));
    ASSERT_TRUE(s.accept(c.new_index, c.new_clock, 0));
    EXPECT_EQ(s.snapshot().epoch, c.epoch) << c.last_clock << " -> " << c.new_clock;
  }
}

TEST(HspoStream, KeepsTheNewest32EpochStarts) {
  StreamState s;
  for (std::uint32_t i = 0; i <= 40; ++i) ASSERT_TRUE(s.accept(i * 2, 0xFFFFFF00u - (i % 2), 0));
  // Each packet's clock is below the last one with a grown index: 40 wraps.
  for (std::uint32_t i = 0; i <= 40; ++i) {
    ASSERT_TRUE(s.accept(i * 2 + 100, 10, 0));
    ASSERT_TRUE(s.accept(i * 2 + 101, 5, 0));
  }
  const auto snap = s.snapshot();
  ASSERT_EQ(snap.epoch_starts.size(), kEpochStarts);
  EXPECT_EQ(snap.epoch_starts.back().epoch, snap.epoch);
  EXPECT_EQ(snap.epoch_starts.front().epoch, snap.epoch - kEpochStarts + 1);
}

TEST(HspoStream, ReceiveTimesFromTheNewestOffset) {
  StreamState s;
  EXPECT_FALSE(s.received_micros(1, 0, false));
  ASSERT_TRUE(s.accept(1, 0xFFFFFF00u, 5'000'000));
  ASSERT_TRUE(s.accept(2, 256, 5'000'600));
  // Offset of the newest: 5'000'600 - (2^32 + 256).
  EXPECT_EQ(s.received_micros(2, 256, true), 5'000'600u);
  EXPECT_EQ(s.received_micros(1, 0xFFFFFF00u, true), 5'000'600u - 512);
  // Older than every remembered epoch start: one epoch earlier if anything
  // is still buffered, else unknown.
  EXPECT_EQ(s.received_micros(0, 0xFFFFFF00u, false), 5'000'600u - 512);
  EXPECT_FALSE(s.received_micros(0, 0xFFFFFF00u, true));
  // A negative sum is no time.
  StreamState early;
  ASSERT_TRUE(early.accept(1, 1000, 10));
  EXPECT_FALSE(early.received_micros(1, 0, false));
}

TEST(HspoStream, RestartAfterSilenceOrALargeFall) {
  StreamState s;
  ASSERT_TRUE(s.accept(100'000, 5, 0));
  EXPECT_FALSE(s.accept(0, 6, 0));
  // The stream was found silent: the controller may have restarted.
  EXPECT_TRUE(s.accept(0, 7, 0, /*restart=*/true));
  EXPECT_TRUE(s.accept(1, 8, 0));
  EXPECT_EQ(s.snapshot().epoch_starts.size(), 1u);
  EXPECT_EQ(s.snapshot().epoch_starts.front().first_index, 0u);

  StreamState w;
  ASSERT_TRUE(w.accept(0xFFFFFFF0u, 5, 0));
  EXPECT_FALSE(w.accept(0x7FFFFFF0u, 6, 0));  // exactly half the range: late
  EXPECT_TRUE(w.accept(3, 7, 0));             // more than half: a new count
  EXPECT_FALSE(w.accept(2, 8, 0));

  // Silent for a while, then the count went on: nothing restarted, and the
  // packets buffered before the silence keep their epoch.
  StreamState p;
  ASSERT_TRUE(p.accept(1, 0xFFFFFF00u, 5'000'000));
  ASSERT_TRUE(p.accept(2, 256, 5'000'600));
  ASSERT_TRUE(p.accept(3, 1256, 5'001'600, /*restart=*/true));
  EXPECT_EQ(p.snapshot().epoch_starts.size(), 2u);
  EXPECT_EQ(p.received_micros(2, 256, false), 5'000'600u);
  EXPECT_EQ(p.received_micros(1, 0xFFFFFF00u, false), 5'000'088u);
}

}  // namespace
}  // namespace korvane::hspo
