/*
 * Checks the Bits receive window in two ways: against hand-written counter sequences with the
 * totals expected after each step, and against naiveWindow, a slower model fed the same random
 * counters. Both ask Check whether a counter would be accepted before Update records it. The lost,
 * duplicate and out-of-window totals are read back through the metrics registry that the window
 * was built with, so each run gets a fresh registry.
 */
#include "velmor/util/bits.h"

#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace tovek::velmor {
namespace {

// The logger's callback holds this, so a capture must stay in place and outlive the Logger it
// hands out. Lines are copied because a string_view owns no text.
struct capture {
  std::vector<std::string> lines;
  Logger logger() {
    return Logger({[this](std::string_view l) { lines.emplace_back(l); }}, LogLevel::Debug);
  }
};

struct counts {
  int64_t lost, dupe, oow;
};

// The counters are dereferenced without a null check, so call this only once a Bits has registered
// them in r.
counts read(metrics::Registry& r) {
  return {r.GetCounter("network.packets.lost")->Count(), r.GetCounter("network.packets.duplicate")->Count(),
          r.GetCounter("network.packets.out_of_window")->Count()};
}

TEST(Bits, FollowsTheDocumentedSequences) {
  struct Step {
    uint64_t counter;
    bool check, update;
    int64_t lost, dupe, oow;  // totals after the step
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // The window is 1024 long. In the second case the jump from 2 to 2000 pushes out counters 1 to
  // 976; 1 and 2 had arrived, so 974 are lost. In the last case the jump from 1025 to 5000 pushes
  // out 2 to 3976: 1022 missing from 2 to 1023 and 2951 from 1026 to 3976, on top of the 1 lost
  // before.
  const Case kCases[] = {
      {"counter 0 is never accepted", {{0, false, false, 0, 1, 0}, {1, true, true, 0, 1, 0}}},
      {"jump far ahead after 1 and 2",
       {{1, true, true, 0, 0, 0},
        {2, true, true, 0, 0, 0},
        {2000, true, true, 974, 0, 0},
        {2000, false, false, 974, 1, 0},
        {900, false, false, 974, 1, 1}}},
      {"out of order inside the window",
       {{1, true, true, 0, 0, 0},
        {2, true, true, 0, 0, 0},
        {5, true, true, 0, 0, 0},
        {3, true, true, 0, 0, 0},
        {4, true, true, 0, 0, 0},
        {4, false, false, 0, 1, 0},
        {6, true, true, 0, 1, 0}}},
      {"current itself is a duplicate", {{10, true, true, 0, 0, 0}, {10, false, false, 0, 1, 0}}},
      {"a gap is counted lost once it leaves the window",
       {{1, true, true, 0, 0, 0},
        {3, true, true, 0, 0, 0},
        {1025, true, true, 0, 0, 0},
        {1026, true, true, 1, 0, 0},  // counter 2 can no longer arrive
        {1027, true, true, 1, 0, 0},
        {2, false, false, 1, 0, 1}}},
      {"a jump longer than the window after a full window",
       {{1024, true, true, 0, 0, 0}, {1025, true, true, 1, 0, 0}, {5000, true, true, 1 + 1022 + 2951, 0, 0}}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    metrics::Registry reg;
    Bits b(1024, reg);
    Logger l;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "step " << i + 1 << " counter " << c.steps[i].counter);
      const Step& s = c.steps[i];
      // Check leaves the totals alone: a refused step runs both calls, yet the expected totals
      // rise by just one.
      EXPECT_EQ(b.Check(l, s.counter), s.check);
      EXPECT_EQ(b.Update(l, s.counter), s.update);
      auto got = read(reg);
      EXPECT_EQ(got.lost, s.lost);
      EXPECT_EQ(got.dupe, s.dupe);
      EXPECT_EQ(got.oow, s.oow);
    }
  }
}

TEST(Bits, LogsRefusalsAtDebugLevel) {
  metrics::Registry reg;
  Bits b(1024, reg);
  capture cap;
  Logger l = cap.logger();
  ASSERT_TRUE(b.Update(l, 1));
  ASSERT_TRUE(b.Update(l, 2));
  ASSERT_TRUE(b.Update(l, 2000));
  EXPECT_TRUE(cap.lines.empty());
  EXPECT_FALSE(b.Check(l, 900));
  EXPECT_FALSE(b.Update(l, 2000));
  EXPECT_FALSE(b.Update(l, 900));
  ASSERT_EQ(cap.lines.size(), 3u);
  EXPECT_NE(cap.lines[0].find("level=DEBUG msg=\"rejected a packet (top)\" current=2000 incoming=900"),
            std::string::npos)
      << cap.lines[0];
  EXPECT_NE(cap.lines[1].find("msg=\"Receive window\" accepted=false currentCounter=2000 incomingCounter=2000 "
                              "reason=duplicate"),
            std::string::npos)
      << cap.lines[1];
  EXPECT_NE(cap.lines[2].find("accepted=false currentCounter=2000 incomingCounter=900 reason=nonsense"),
            std::string::npos)
      << cap.lines[2];
}

TEST(Bits, RefusesLengthsThatAreNotPowersOfTwo) {
  EXPECT_DEATH(Bits(48), "Bits length must be a power of two, got 48");
  EXPECT_DEATH(Bits(0), "Bits length must be a power of two, got 0");
  metrics::Registry reg;
  Bits one(64, reg);  // a single word
  Logger l;
  // With both counters below the length, 1 is still inside the window after 63; the second 63 is a
  // duplicate.
  EXPECT_TRUE(one.Update(l, 63));
  EXPECT_TRUE(one.Update(l, 1));
  EXPECT_FALSE(one.Update(l, 63));
}

// Counter-by-counter model of the window: a set of received counters and the rules stated per
// counter, with no bit tricks.
struct naiveWindow {
  uint64_t len;
  uint64_t cur = 0;
  // Counter 0 starts as received, so it is a duplicate while the window covers it and is never
  // lost. Nothing is erased, so membership means received at some time.
  std::set<uint64_t> got{0};
  int64_t lost = 0, dupe = 0, oow = 0;

  // While cur is below len the window reaches back to 0. The subtraction is reached only when cur
  // >= len, so the unsigned value cannot wrap.
  bool inWin(uint64_t c) const { return (c < len && cur < len) || (cur >= len && c > cur - len); }
  bool check(uint64_t c) const { return c > cur || (inWin(c) && !got.contains(c)); }
  bool update(uint64_t c) {
    if (c > cur) {
      // Counters that leave the window now without having arrived are lost.
      int64_t from = static_cast<int64_t>(cur) - static_cast<int64_t>(len) + 1;
      int64_t to = static_cast<int64_t>(c) - static_cast<int64_t>(len);
      // Signed arithmetic lets from go below zero early on, and the clamp skips counter 0. With
      // len 64, cur 10 and c 70, from is -53 and becomes 1, and to is 6, so counters 1 to 6 are
      // checked.
      if (from < 1) from = 1;
      for (int64_t n = from; n <= to; ++n) {
        if (!got.contains(static_cast<uint64_t>(n))) ++lost;
      }
      cur = c;
      got.insert(c);
      return true;
    }
    if (inWin(c)) {
      if (c == cur || got.contains(c)) {
        ++dupe;
        return false;
      }
      got.insert(c);
      return true;
    }
    ++oow;
    return false;
  }
};

TEST(Bits, MatchesCounterByCounterModelOnRandomTraffic) {
  for (uint64_t len : {1ull, 2ull, 64ull, 128ull, 1024ull}) {
    for (uint64_t seed = 1; seed <= 8; ++seed) {
      SCOPED_TRACE(testing::Message() << "length " << len << " seed " << seed);
      std::mt19937_64 rng(seed * 7919 + len);
      metrics::Registry reg;
      Bits b(len, reg);
      naiveWindow ref{len};
      Logger l;
      uint64_t top = 0;
      for (int step = 0; step < 3000; ++step) {
        uint64_t c;
        switch (rng() % 8) {
          case 0: c = top + 1 + rng() % (3 * len + 2); break;   // jump, maybe past the window
          case 1: c = top > 0 ? rng() % (top + 1) : 0; break;  // anything old
          // The guard keeps the subtraction from going below zero; for length 1 the offset is 0,
          // which repeats top.
          case 2: c = top >= len / 2 ? top - rng() % (len / 2 + 1) : top; break;  // recent, maybe late
          default: c = top + 1; break;                                        // in order
        }
        bool want = ref.check(c);
        ASSERT_EQ(b.Check(l, c), want) << "check " << c << " at step " << step;
        // Refused counters reach Update about one time in four, so its duplicate and out-of-window
        // counts are exercised too. Accepted ones reach it each time, which keeps both windows
        // moving together.
        if (want || rng() % 4 == 0) {  // sometimes update without a passing check (a racing task)
          ASSERT_EQ(b.Update(l, c), ref.update(c)) << "update " << c << " at step " << step;
        }
        top = ref.cur;
        auto got = read(reg);
        ASSERT_EQ(got.lost, ref.lost) << "step " << step;
        ASSERT_EQ(got.dupe, ref.dupe) << "step " << step;
        ASSERT_EQ(got.oow, ref.oow) << "step " << step;
      }
    }
  }
}

}  // namespace
}  // namespace tovek::velmor
