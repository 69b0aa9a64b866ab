// Costs the packet path pays for the base library: returning and testing a sentinel error on a
// drop, a log call below the minimum level, and checking whether a Context is done. The threaded
// variants run the same loop on several threads at once, where a shared reference count or a
// shared mutex would bounce a cache line between cores.
#include <benchmark/benchmark.h>

#include "common/context.h"
#include "common/error.h"
#include "common/logger.h"

namespace tovek {
namespace {

const Error kSentinel = Error::Sentinel("already seen");
const Error kOwned = Error::New("already seen");  // an error object like any other, for comparison

[[gnu::noinline]] Error dropWith(const Error& e, uint64_t counter) {
  if (counter != 0) return e;
  return Error();
}

void dropLoop(benchmark::State& state, const Error& e) {
  uint64_t c = 1;
  for (auto _ : state) {
    Error err = dropWith(e, c++);
    bool seen = err.Is(e);
    benchmark::DoNotOptimize(seen);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ErrorSentinelReturnAndIs(benchmark::State& state) { dropLoop(state, kSentinel); }
BENCHMARK(BM_ErrorSentinelReturnAndIs)->ThreadRange(1, 2);

void BM_ErrorOwnedReturnAndIs(benchmark::State& state) { dropLoop(state, kOwned); }
BENCHMARK(BM_ErrorOwnedReturnAndIs)->ThreadRange(1, 2);

void BM_LogBelowLevelWithAttrs(benchmark::State& state) {
  Logger log({[](std::string_view) {}}, LogLevel::Info);
  const Error err = Errorf("unable to open {}", "tun");
  uint64_t c = 0;
  for (auto _ : state) {
    ++c;
    log.Debug("dropping packet", {{"counter", c}, {"after", Duration(std::chrono::milliseconds(1500))},
                                  {"error", err}, {"reason", "replay"}, {"rtt", 0.25}});
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogBelowLevelWithAttrs);

void BM_ContextDone(benchmark::State& state) {
  // The cancel function stays alive with the context so Done() reads a live, uncancelled state.
  static const auto pair = Context::WithCancel(Context::Background());
  const Context& ctx = pair.first;
  for (auto _ : state) {
    bool done = ctx.Done();
    benchmark::DoNotOptimize(done);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ContextDone)->ThreadRange(1, 2);

}  // namespace
}  // namespace tovek

BENCHMARK_MAIN();
