// Hot-path costs of the engine's small structures: replay window per packet, prefix lookup in a
// large table, timer wheel add and advance per item.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "velmor/util/bits.h"
#include "velmor/util/prefix_table.h"
#include "velmor/util/timer_wheel.h"

namespace tovek::velmor {
namespace {

void BM_BitsCheckUpdateInOrder(benchmark::State& state) {
  metrics::Registry reg;
  Bits b(1024, reg);
  Logger l;
  uint64_t c = 0;
  for (auto _ : state) {
    ++c;
    bool ok = b.Check(l, c) && b.Update(l, c);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BitsCheckUpdateInOrder);

void BM_BitsCheckUpdateReordered(benchmark::State& state) {
  // Pairs arrive swapped (2, 1, 4, 3, ...), a common pattern with several send queues.
  metrics::Registry reg;
  Bits b(1024, reg);
  Logger l;
  uint64_t base = 0;
  bool second = false;
  for (auto _ : state) {
    uint64_t c = second ? base + 1 : base + 2;
    if (second) base += 2;
    second = !second;
    bool ok = b.Check(l, c) && b.Update(l, c);
    benchmark::DoNotOptimize(ok);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BitsCheckUpdateReordered);

void BM_PrefixTableLookupV4(benchmark::State& state) {
  std::mt19937_64 rng(1);
  PrefixTable<int>::Builder bld;
  const auto n = static_cast<size_t>(state.range(0));
  while (bld.Size() < n) {
    int bits = 8 + static_cast<int>(rng() % 25);
    bld.Insert(Addr::FromV4Uint32(static_cast<uint32_t>(rng())).ToPrefix(bits).value(), static_cast<int>(bld.Size()));
  }
  auto t = bld.Build();
  std::vector<Addr> probes(4096);
  for (auto& a : probes) a = Addr::FromV4Uint32(static_cast<uint32_t>(rng()));
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.Lookup(probes[i++ & 4095]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrefixTableLookupV4)->Arg(16)->Arg(10000);

void BM_PrefixTableLookupV6(benchmark::State& state) {
  std::mt19937_64 rng(2);
  PrefixTable<int>::Builder bld;
  while (bld.Size() < 10000) {
    Addr a = Addr::FromHiLo(0x20010db800000000ull | (rng() & 0xffffffff), rng());
    bld.Insert(a.ToPrefix(32 + static_cast<int>(rng() % 97)).value(), 1);
  }
  auto t = bld.Build();
  std::vector<Addr> probes(4096);
  for (auto& a : probes) a = Addr::FromHiLo(0x20010db800000000ull | (rng() & 0xffffffff), rng());
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(t.Lookup(probes[i++ & 4095]));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrefixTableLookupV6);

// One iteration: add one item and advance one tick, purging what expired (steady state: as
// many items expire per tick as are added).
void BM_TimerWheelAddAdvancePurge(benchmark::State& state) {
  using namespace std::chrono_literals;
  TimerWheel<uint64_t> w(10ms, 10s);
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  w.Advance(now);
  uint64_t k = 0;
  for (auto _ : state) {
    w.Add(k, std::chrono::milliseconds(10 + (k % 1000) * 10));
    ++k;
    now += 10ms;
    w.Advance(now);
    while (auto v = w.Purge()) benchmark::DoNotOptimize(*v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimerWheelAddAdvancePurge);

// Adding many items into one wheel, then one advance that expires them all.
void BM_TimerWheelBulk(benchmark::State& state) {
  using namespace std::chrono_literals;
  TimerWheel<uint64_t> w(500ms, 10s);
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  w.Advance(now);
  const int64_t n = state.range(0);
  for (auto _ : state) {
    for (int64_t i = 0; i < n; ++i) w.Add(static_cast<uint64_t>(i), std::chrono::milliseconds(i % 10000));
    now += 11s;
    w.Advance(now);
    while (auto v = w.Purge()) benchmark::DoNotOptimize(*v);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_TimerWheelBulk)->Arg(10000);

}  // namespace
}  // namespace tovek::velmor
BENCHMARK_MAIN();
