// The send counter at its limit: refusal at the boundary, refusal that sticks, senders racing
// across the limit, and the once-per-tunnel notice the packet path logs.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "velmor/tunnel/connection_state.h"

namespace tovek::velmor::noise {
namespace {

std::unique_ptr<CipherState> chacha() {
  const std::array<uint8_t, 32> key{3};
  NoiseCipherState n(CipherChaChaPoly(), key);
  return NewCipherState(n, CipherChaChaPoly());
}

ConnectionState tunnelAt(uint64_t counter) {
  return ConnectionState(chacha(), chacha(), nullptr, nullptr, true, counter);
}

TEST(CounterExhaustion, RefusesFromTheLimitOnAndKeepsRefusing) {
  struct Case {
    uint64_t start;
    std::vector<std::pair<uint64_t, bool>> calls;  // expected (counter, usable) per call
  };
  const uint64_t m = kMaxMessageCounter;
  const Case cases[] = {
      {m - 3, {{m - 2, true}, {m - 1, true}, {m, false}, {m, false}}},
      {m - 1, {{m, false}, {m, false}}},
      // A tunnel already at the limit never sends again, and its counter does not grow.
      {m, {{m, false}, {m, false}}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    auto cs = tunnelAt(cases[i].start);
    for (size_t k = 0; k < cases[i].calls.size(); ++k) {
      SCOPED_TRACE(testing::Message() << "call " << k + 1);
      auto [c, ok] = cs.NextMessageCounter();
      EXPECT_EQ(c, cases[i].calls[k].first);
      EXPECT_EQ(ok, cases[i].calls[k].second);
      EXPECT_LE(cs.MessageCounter(), m);
    }
    EXPECT_TRUE(cs.CounterExhausted());
  }
}

TEST(CounterExhaustion, RefusedCounterCannotSealAndLastUsableCan) {
  auto cs = tunnelAt(kMaxMessageCounter - 2);
  std::array<uint8_t, kNonceSize> nb;
  std::array<uint8_t, 4 + kTagSize> out;
  const std::array<uint8_t, 4> pt = {1, 2, 3, 4};

  auto [last, lastOk] = cs.NextMessageCounter();
  ASSERT_TRUE(lastOk);
  EXPECT_FALSE(cs.CounterExhausted());
  EXPECT_FALSE(cs.TakeExhaustionNotice());  // nothing refused yet
  EXPECT_TRUE(cs.eKey->EncryptDanger(out, {}, last, pt, nb));

  auto [refused, ok] = cs.NextMessageCounter();
  ASSERT_FALSE(ok);
  EXPECT_TRUE(cs.eKey->EncryptDanger(out, {}, refused, pt, nb).error().Is(ErrMessageCounterExhausted));
  EXPECT_TRUE(cs.TakeExhaustionNotice());
  EXPECT_FALSE(cs.TakeExhaustionNotice());
}

// Senders racing across the limit: every counter below it is handed out exactly once, nothing at
// or above it is usable, and exactly one sender gets the notice to log.
TEST(CounterExhaustion, RacingSendersNeverShareOrPassTheLimit) {
  constexpr int kThreads = 4;
  constexpr uint64_t kUsable = 2000;
  constexpr int kCallsEach = 1000;  // 4000 calls for 2000 usable counters
  auto cs = tunnelAt(kMaxMessageCounter - 1 - kUsable);

  std::vector<std::vector<uint64_t>> got(kThreads);
  std::atomic<int> notices{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        auto [c, ok] = cs.NextMessageCounter();
        if (ok) {
          got[t].push_back(c);
        } else {
          EXPECT_EQ(c, kMaxMessageCounter);
          ++refused;
          if (cs.TakeExhaustionNotice()) ++notices;
        }
      }
    });
  }
  for (auto& t : ts) t.join();

  std::vector<uint64_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), kUsable);
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "a counter was handed out twice";
  EXPECT_EQ(all.front(), kMaxMessageCounter - kUsable);
  EXPECT_EQ(all.back(), kMaxMessageCounter - 1);
  EXPECT_EQ(refused.load(), kThreads * kCallsEach - int(kUsable));
  EXPECT_EQ(notices.load(), 1);
  EXPECT_EQ(cs.MessageCounter(), kMaxMessageCounter);
}

}  // namespace
}  // namespace tovek::velmor::noise
