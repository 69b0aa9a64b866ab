// Data-path lookups in a host map of 1 000 tunnels: by local index (every received datagram)
// and by overlay address (every packet read from the tun device), from one and two threads.
// Target: under 50 ns per lookup. The Reader rows are what the packet path pays: each reader
// thread's HostMapReader answers repeated lookups without the lock. A std::shared_mutex-guarded map is measured beside them to
// show what the shared reader count costs when two threads read at once.
//
// Reading the two-thread rows: the real time is the wall time over both threads' lookups (the
// pair's throughput), so the cost of one lookup in one thread is the CPU column.
#include <benchmark/benchmark.h>

#include <mutex>
#include <random>
#include <shared_mutex>
#include <unordered_map>

#include "velmor/hostmap/hostmap.h"
#include "velmor/hostmap/hostmap_reader.h"

namespace tovek::velmor {
namespace {

constexpr size_t kTunnels = 1000;

struct Fixture {
  Fixture() : hm(Logger(), SystemClock(), {}, reg) {
    std::mt19937 rng(7);
    auto lk = hm.WriteLock();
    for (size_t i = 0; i < kTunnels; ++i) {
      auto h = std::make_shared<HostInfo>();
      uint32_t idx;
      do {
        idx = rng();
      } while (idx == 0 || hm.unlockedQueryIndex(idx));
      h->localIndexId = idx;
      h->remoteIndexId = rng();
      h->vpnAddrs = {Addr::FromV4Uint32(0x0A2A0000u + static_cast<uint32_t>(i) + 2)};
      hm.unlockedAddHostInfo(h, nullptr);
      indexes.push_back(idx);
      addrs.push_back(h->vpnAddrs[0]);
      baseline[idx] = h;
    }
  }
  metrics::Registry reg;
  HostMap hm;
  std::vector<uint32_t> indexes;
  std::vector<Addr> addrs;
  mutable std::shared_mutex baselineMu;
  std::unordered_map<uint32_t, HostInfoPtr> baseline;
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

// The tunnels one thread walks. Argument 0: every tunnel, both threads (the worst case: each
// lookup finds the tunnel's reference count last written by the other core). Argument 1: a share
// of its own, as the engine's readers see traffic, since the kernel steers each flow to one
// reuse-port socket and so to one reader.
struct Walk {
  Walk(const benchmark::State& state) {
    size_t t = static_cast<size_t>(state.thread_index());
    if (state.range(0) == 0) {
      first = 0;
      count = kTunnels;
      i = t * 389;
    } else {
      count = kTunnels / static_cast<size_t>(state.threads());
      first = t * count;
      i = 0;
    }
  }
  size_t next() {
    size_t at = first + i;
    if (++i == count) i = 0;
    return at;
  }
  size_t first, count, i;
};

void BM_QueryIndex(benchmark::State& state) {
  Fixture& f = fixture();
  Walk w(state);
  for (auto _ : state) {
    HostInfoPtr h = f.hm.QueryIndex(f.indexes[w.next()]);
    benchmark::DoNotOptimize(h.get());
  }
}
BENCHMARK(BM_QueryIndex)->ArgName("own")->Arg(0)->Arg(1)->Threads(1)->Threads(2)->UseRealTime();

void BM_QueryVpnAddr(benchmark::State& state) {
  Fixture& f = fixture();
  Walk w(state);
  for (auto _ : state) {
    HostInfoPtr h = f.hm.QueryVpnAddr(f.addrs[w.next()]);
    benchmark::DoNotOptimize(h.get());
  }
}
BENCHMARK(BM_QueryVpnAddr)->ArgName("own")->Arg(0)->Arg(1)->Threads(1)->Threads(2)->UseRealTime();

// What the packet readers pay: each thread its own HostMapReader, warm after the first sweep.
void BM_ReaderQueryIndex(benchmark::State& state) {
  Fixture& f = fixture();
  Walk w(state);
  HostMapReader r(f.hm);
  for (auto _ : state) benchmark::DoNotOptimize(r.QueryIndex(f.indexes[w.next()]).get());
}
BENCHMARK(BM_ReaderQueryIndex)->ArgName("own")->Arg(0)->Arg(1)->Threads(1)->Threads(2)->UseRealTime();

void BM_ReaderQueryVpnAddr(benchmark::State& state) {
  Fixture& f = fixture();
  Walk w(state);
  HostMapReader r(f.hm);
  for (auto _ : state) benchmark::DoNotOptimize(r.QueryVpnAddr(f.addrs[w.next()]).get());
}
BENCHMARK(BM_ReaderQueryVpnAddr)->ArgName("own")->Arg(0)->Arg(1)->Threads(1)->Threads(2)->UseRealTime();

// Both threads on one tunnel: the tunnel's reference count is the shared line.
void BM_QueryIndexSameTunnel(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    HostInfoPtr h = f.hm.QueryIndex(f.indexes[0]);
    benchmark::DoNotOptimize(h.get());
  }
}
BENCHMARK(BM_QueryIndexSameTunnel)->Threads(1)->Threads(2)->UseRealTime();

void BM_SharedMutexBaseline(benchmark::State& state) {
  Fixture& f = fixture();
  size_t i = static_cast<size_t>(state.thread_index()) * 389;
  for (auto _ : state) {
    HostInfoPtr h;
    {
      std::shared_lock lk(f.baselineMu);
      auto it = f.baseline.find(f.indexes[i]);
      if (it != f.baseline.end()) h = it->second;
    }
    benchmark::DoNotOptimize(h.get());
    if (++i == kTunnels) i = 0;
  }
}
BENCHMARK(BM_SharedMutexBaseline)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
}  // namespace tovek::velmor

BENCHMARK_MAIN();
