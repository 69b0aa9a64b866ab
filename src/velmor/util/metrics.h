// The engine's in-process metrics registry: counters, gauges and histograms under dotted names
// ("messages.rx.invalid", "hostmap.main.hosts", "network.packets.lost"). Nothing exports them in
// this system; they exist for tests and for whoever inspects a running engine.
//
// Counters and gauges are single atomics, safe to bump from any thread on the packet path
// (relaxed order, no lock, no allocation). A histogram keeps an exponentially decaying sample
// under its own mutex; it is for rare events such as completed handshakes. The registry's map
// is guarded by its own mutex and is touched only when a metric is registered or looked up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tovek::velmor::metrics {

class Counter {
 public:
  void Inc(int64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  void Dec(int64_t n = 1) { v_.fetch_sub(n, std::memory_order_relaxed); }
  int64_t Count() const { return v_.load(std::memory_order_relaxed); }
  void Clear() { v_.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

class Gauge {
 public:
  void Update(int64_t v) { v_.store(v, std::memory_order_relaxed); }
  void Inc(int64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  void Dec(int64_t n = 1) { v_.fetch_sub(n, std::memory_order_relaxed); }
  int64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> v_{0};
};

// A consistent copy of a histogram's sample.
struct HistogramSnapshot {
  int64_t count = 0;  // every value ever recorded, not only those still in the sample
  std::vector<int64_t> values;  // the sample, sorted ascending
  int64_t Min() const { return values.empty() ? 0 : values.front(); }
  int64_t Max() const { return values.empty() ? 0 : values.back(); }
  int64_t Sum() const;
  double Mean() const;
  double StdDev() const;
  // p in [0,1], interpolated between neighbouring sample values; 0 for an empty sample.
  double Percentile(double p) const;
};

// Forward-decaying priority reservoir: recent values are kept with higher probability, so the
// sample describes roughly the last few minutes (alpha 0.015 per second) in constant memory.
class ExpDecaySample {
 public:
  using Clock = std::chrono::steady_clock;
  ExpDecaySample(size_t reservoirSize, double alpha, uint64_t seed = std::random_device{}());

  void Update(int64_t v) { Update(v, Clock::now()); }
  // `now` must not go backwards between calls.
  void Update(int64_t v, Clock::time_point now);
  HistogramSnapshot Snapshot() const;
  void Clear();
  size_t Size() const;

 private:
  struct entry {
    double priority;
    int64_t value;
  };
  static bool lowerFirst(const entry& a, const entry& b) { return a.priority > b.priority; }  // min-heap

  const size_t reservoirSize_;
  const double alpha_;
  mutable std::mutex mu_;
  std::mt19937_64 rng_;            // guarded by mu_
  int64_t count_ = 0;              // guarded by mu_
  bool started_ = false;           // guarded by mu_
  Clock::time_point t0_, t1_;      // guarded by mu_; landmark and next rescale time
  std::vector<entry> heap_;        // guarded by mu_; min-heap on priority, size <= reservoirSize_
};

class Histogram {
 public:
  Histogram(size_t reservoirSize, double alpha) : sample_(reservoirSize, alpha) {}
  void Update(int64_t v) { sample_.Update(v); }
  void Update(int64_t v, ExpDecaySample::Clock::time_point now) { sample_.Update(v, now); }
  HistogramSnapshot Snapshot() const { return sample_.Snapshot(); }
  void Clear() { sample_.Clear(); }

 private:
  ExpDecaySample sample_;
};

// The sample every engine histogram uses.
inline constexpr size_t kDefaultReservoirSize = 1028;
inline constexpr double kDefaultAlpha = 0.015;

using Metric = std::variant<std::shared_ptr<Counter>, std::shared_ptr<Gauge>, std::shared_ptr<Histogram>>;

// Metrics are handed out as shared_ptr: the registry and every part that counts hold the same
// object, and Unregister may drop the registry's reference while a part still counts.
class Registry {
 public:
  // The existing metric of that name and kind, or a new one. A name already used by another
  // kind gets a fresh metric that is not registered (counting still works, nothing is lost).
  std::shared_ptr<Counter> GetOrRegisterCounter(std::string_view name);
  std::shared_ptr<Gauge> GetOrRegisterGauge(std::string_view name);
  std::shared_ptr<Histogram> GetOrRegisterHistogram(std::string_view name, size_t reservoirSize = kDefaultReservoirSize,
                                                    double alpha = kDefaultAlpha);

  // Typed lookups; nullptr when missing or of another kind.
  std::shared_ptr<Counter> GetCounter(std::string_view name) const;
  std::shared_ptr<Gauge> GetGauge(std::string_view name) const;
  std::shared_ptr<Histogram> GetHistogram(std::string_view name) const;

  void Unregister(std::string_view name);
  // Calls f for every metric in name order, on a copy taken under the lock.
  void Each(const std::function<void(const std::string&, const Metric&)>& f) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Metric, std::less<>> byName_;  // guarded by mu_
};

// The process-wide registry the engine reports into. Never destroyed.
Registry& DefaultRegistry();

}  // namespace tovek::velmor::metrics
