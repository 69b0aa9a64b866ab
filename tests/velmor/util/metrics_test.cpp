#include "velmor/util/metrics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovek::velmor::metrics {
namespace {

using namespace std::chrono_literals;

TEST(Registry, SharesMetricsByNameAndKind) {
  Registry r;
  auto a = r.GetOrRegisterCounter("messages.rx.invalid");
  auto b = r.GetOrRegisterCounter("messages.rx.invalid");
  EXPECT_EQ(a, b);
  a->Inc();
  b->Inc(4);
  EXPECT_EQ(r.GetCounter("messages.rx.invalid")->Count(), 5);
  auto g = r.GetOrRegisterGauge("hostmap.main.hosts");
  g->Update(7);
  g->Dec();
  EXPECT_EQ(r.GetGauge("hostmap.main.hosts")->Value(), 6);
  // Another kind under a used name counts on, unregistered.
  auto clash = r.GetOrRegisterGauge("messages.rx.invalid");
  ASSERT_NE(clash, nullptr);
  clash->Update(1);
  EXPECT_EQ(r.GetGauge("messages.rx.invalid"), nullptr);
  EXPECT_EQ(r.GetCounter("messages.rx.invalid")->Count(), 5);

  std::vector<std::string> names;
  r.Each([&](const std::string& n, const Metric&) { names.push_back(n); });
  EXPECT_EQ(names, (std::vector<std::string>{"hostmap.main.hosts", "messages.rx.invalid"}));
  r.Unregister("messages.rx.invalid");
  EXPECT_EQ(r.GetCounter("messages.rx.invalid"), nullptr);
  a->Inc();  // still usable by its holders
  EXPECT_EQ(a->Count(), 6);
}

TEST(ExpDecaySample, KeepsAFixedSizeSampleFavouringRecentValues) {
  ExpDecaySample s(kDefaultReservoirSize, kDefaultAlpha, 42);
  auto t = ExpDecaySample::Clock::time_point{} + 1h;
  for (int i = 0; i < 1000; ++i) s.Update(i, t);
  auto snap = s.Snapshot();
  EXPECT_EQ(snap.count, 1000);
  EXPECT_EQ(snap.values.size(), 1000u);
  EXPECT_EQ(snap.Min(), 0);
  EXPECT_EQ(snap.Max(), 999);
  EXPECT_DOUBLE_EQ(snap.Mean(), 499.5);
  EXPECT_NEAR(snap.Percentile(0.5), 499.5, 1);

  // Ten minutes later, 5000 new values of 10000: with alpha 0.015/s the old ones weigh e^-9 as
  // much, so nearly the whole sample is new; the size never exceeds the reservoir.
  t += 10min;
  for (int i = 0; i < 5000; ++i) s.Update(10000, t);
  snap = s.Snapshot();
  EXPECT_EQ(snap.count, 6000);
  EXPECT_EQ(snap.values.size(), kDefaultReservoirSize);
  EXPECT_GE(snap.Percentile(0.05), 10000);

  // Crossing the hourly rescale keeps the ordering sane (no overflow to inf/NaN).
  t += 2h;
  for (int i = 0; i < 2000; ++i) s.Update(-1, t);
  snap = s.Snapshot();
  EXPECT_EQ(snap.Max(), -1);
  s.Clear();
  EXPECT_EQ(s.Snapshot().count, 0);
}

TEST(Histogram, RegistersWithTheEngineDefaults) {
  Registry r;
  auto h = r.GetOrRegisterHistogram("handshakes");
  h->Update(3);
  h->Update(5);
  auto snap = r.GetHistogram("handshakes")->Snapshot();
  EXPECT_EQ(snap.count, 2);
  EXPECT_EQ(snap.Sum(), 8);
  EXPECT_EQ(&DefaultRegistry(), &DefaultRegistry());
}

}  // namespace
}  // namespace tovek::velmor::metrics
