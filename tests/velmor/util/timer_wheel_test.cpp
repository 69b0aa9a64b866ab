#include "velmor/util/timer_wheel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <vector>

namespace tovek::velmor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::vector<int> purgeAll(TimerWheel<int>& w) {
  std::vector<int> out;
  while (auto v = w.Purge()) out.push_back(*v);
  return out;
}

TEST(TimerWheel, SizesAndPlacesItemsBySlotArithmetic) {
  TimerWheel<int> w(500ms, 10s);
  EXPECT_EQ(w.wheelLen(), 22u);
  struct Case {
    std::chrono::nanoseconds timeout;
    int ticksToExpire;  // one-tick advances until it shows up
  };
  const Case kCases[] = {
      {5s, 11},      // 9 ticks + 2 slots ahead
      {0s, 2},       // treated as one tick
      {500ms, 2},    // exactly one tick
      {501ms, 3},    // a little more than one tick
      {1h, 21},      // treated as the wheel's 10 s
      {10s, 21},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    TimerWheel<int> t(500ms, 10s);
    auto now = Clock::time_point{} + 1000s;
    t.Advance(now);  // first advance only sets lastTick
    t.Add(7, kCases[i].timeout);
    int n = 0;
    std::optional<int> got;
    while (!got && n < 100) {
      now += 500ms;
      t.Advance(now);
      ++n;
      got = t.Purge();
    }
    EXPECT_EQ(n, kCases[i].ticksToExpire);
    EXPECT_EQ(got, 7);
  }
}

TEST(TimerWheel, FiveSecondsExpireBetweenFiveAndFiveAndAHalf) {
  TimerWheel<int> w(500ms, 10s);
  auto start = Clock::time_point{} + 1000s;
  w.Advance(start);
  // Added partway through a tick: still counted from the last whole tick.
  auto addedAt = start + 200ms;
  w.Advance(addedAt);
  w.Add(1, 5s);
  auto now = addedAt;
  std::optional<int> got;
  while (!got) {
    now += 10ms;
    w.Advance(now);
    got = w.Purge();
  }
  auto after = now - addedAt;
  EXPECT_GE(after, 5s);
  EXPECT_LE(after, 5500ms);
}

TEST(TimerWheel, PurgesInSlotOrderThenAddOrder) {
  TimerWheel<int> w(1s, 10s);
  auto now = Clock::time_point{} + 1h;
  w.Advance(now);
  EXPECT_FALSE(w.Purge());
  w.Add(1, 3s);
  w.Add(2, 1s);
  w.Add(3, 3s);
  w.Add(4, 1s);
  w.Advance(now + 5s);
  EXPECT_EQ(purgeAll(w), (std::vector<int>{2, 4, 1, 3}));
  EXPECT_FALSE(w.Purge());
}

TEST(TimerWheel, LongPauseExpiresEverySlotOnceAndCarriesTheRemainder) {
  TimerWheel<int> w(500ms, 10s);
  auto now = Clock::time_point{} + 1h;
  w.Advance(now);
  for (int i = 0; i < 30; ++i) w.Add(i, std::chrono::milliseconds(300 * i));
  size_t before = w.current();
  w.Advance(now + 1h + 250ms);  // 7200 ticks, far more than 22 slots
  EXPECT_EQ(w.current(), before);  // went round exactly once
  auto got = purgeAll(w);
  EXPECT_EQ(got.size(), 30u);
  EXPECT_EQ(*w.lastTick(), now + 1h);  // the partial tick is carried over
  w.Add(99, 500ms);
  w.Advance(now + 1h + 500ms);  // one tick from the carried-over lastTick; the item needs two
  EXPECT_FALSE(w.Purge());
  w.Advance(now + 1h + 1s);
  EXPECT_EQ(w.Purge(), 99);
}

TEST(TimerWheel, RecyclesRecordsUpToTheCap) {
  TimerWheel<int> w(1ms, 10ms);
  auto now = Clock::time_point{} + 1h;
  w.Advance(now);
  const int n = static_cast<int>(kMaxCachedItems) + 10;
  for (int i = 0; i < n; ++i) w.Add(i, 1ms);
  w.Advance(now + 5ms);
  EXPECT_EQ(purgeAll(w).size(), static_cast<size_t>(n));
  EXPECT_EQ(w.itemsCached(), kMaxCachedItems);
  const TimeoutItem<int>* a = w.Add(1, 1ms);
  EXPECT_EQ(w.itemsCached(), kMaxCachedItems - 1);
  EXPECT_EQ(a->Item, 1);
}

// Reference: each item's due tick computed directly from its add tick; at every advance the
// wheel must hand back exactly the items whose due tick has passed, in due order.
TEST(TimerWheel, MatchesDirectDueTimesOnRandomSchedules) {
  for (uint64_t seed = 1; seed <= 10; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    std::mt19937_64 rng(seed);
    const auto tick = 100ms;
    TimerWheel<int> w(tick, 3s);  // 32 slots
    auto now = Clock::time_point{} + 1h;
    w.Advance(now);
    int64_t tickNo = 0;
    std::multimap<int64_t, int> due;  // due tick -> item, insertion order kept per key
    int next = 0;
    for (int step = 0; step < 2000; ++step) {
      for (int k = static_cast<int>(rng() % 4); k > 0; --k) {
        auto timeout = std::chrono::milliseconds(rng() % 4000);
        auto clamped = std::clamp<std::chrono::nanoseconds>(timeout, tick, 3s);
        int64_t ticks = (clamped - std::chrono::nanoseconds(1)) / tick;
        due.emplace(tickNo + ticks + 2, next);
        w.Add(next++, timeout);
      }
      int64_t adv = static_cast<int64_t>(rng() % 3);
      now += adv * tick;
      tickNo += adv;
      w.Advance(now);
      std::vector<int> want;
      while (!due.empty() && due.begin()->first <= tickNo) {
        want.push_back(due.begin()->second);
        due.erase(due.begin());
      }
      std::vector<int> got;
      while (auto v = w.Purge()) got.push_back(*v);
      ASSERT_EQ(got, want) << "step " << step;
    }
  }
}

TEST(LockingTimerWheel, SerialisesAddAdvanceAndPurge) {
  LockingTimerWheel<int> w(1s, 5s);
  auto now = Clock::time_point{} + 1h;
  w.Advance(now);
  w.Add(5, 1s);
  w.Advance(now + 2s);
  EXPECT_EQ(w.Purge(), 5);
  EXPECT_FALSE(w.Purge());
}

}  // namespace
}  // namespace tovek::velmor
