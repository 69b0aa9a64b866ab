/*
 * Implements the named metric registry and the decaying sample behind its histograms. Registry
 * calls take the registry's mutex to find or add an entry, then hand out shared pointers, so later
 * updates bypass that lock. A sample has its own mutex and keeps the values with the highest
 * priorities in a min-heap. Statistics are computed on a sorted copy, outside the sample's lock.
 */
#include "velmor/util/metrics.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace tovek::velmor::metrics {
namespace {

// Priorities grow as exp(alpha * seconds since the landmark); moving the landmark every hour
// keeps them far from overflow.
constexpr std::chrono::hours kRescaleThreshold{1};

double seconds(ExpDecaySample::Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes no lock itself, so the caller must hold the registry's mutex.
template <class T>
std::shared_ptr<T> lookup(const std::map<std::string, Metric, std::less<>>& m, std::string_view name) {
  auto it = m.find(name);
  if (it == m.end()) return nullptr;
  if (auto* p = std::get_if<std::shared_ptr<T>>(&it->second)) return *p;
  return nullptr;
}

template <class T, class Make>
std::shared_ptr<T> getOrRegister(std::mutex& mu, std::map<std::string, Metric, std::less<>>& m, std::string_view name,
                                 Make make) {
  // One lock covers both the search and the insert, so two threads asking for the same new name
  // get the same object.
  std::lock_guard lk(mu);
  auto it = m.find(name);
  if (it == m.end()) {
    auto v = make();
    m.emplace(std::string(name), v);
    return v;
  }
  if (auto* p = std::get_if<std::shared_ptr<T>>(&it->second)) return *p;
  // The name belongs to another kind. Every such call makes a separate object, so callers do not
  // share a count and the typed lookups will not find it.
  return make();
}

}  // namespace

int64_t HistogramSnapshot::Sum() const { return std::accumulate(values.begin(), values.end(), int64_t{0}); }

// Divides by the sample size, not by count, because Sum covers only the values still held.
double HistogramSnapshot::Mean() const {
  if (values.empty()) return 0;
  return static_cast<double>(Sum()) / static_cast<double>(values.size());
}

// This is the population form, dividing by n and not n - 1, so a single value gives 0.
double HistogramSnapshot::StdDev() const {
  if (values.empty()) return 0;
  double m = Mean(), acc = 0;
  for (auto v : values) acc += (static_cast<double>(v) - m) * (static_cast<double>(v) - m);
  return std::sqrt(acc / static_cast<double>(values.size()));
}

// The rank is counted from 1 over n + 1 gaps. For values 10, 20, 30, 40 and p 0.5, pos is 2.5, so
// the result lies halfway between the second and third values, 25. At p 0.95, pos is 4.75, past
// the last rank, and the result is 40. The two early returns also keep both indexes below in
// range.
double HistogramSnapshot::Percentile(double p) const {
  if (values.empty()) return 0;
  double pos = p * static_cast<double>(values.size() + 1);
  if (pos < 1) return static_cast<double>(values.front());
  if (pos >= static_cast<double>(values.size())) return static_cast<double>(values.back());
  auto lo = static_cast<size_t>(pos);
  double lower = static_cast<double>(values[lo - 1]), upper = static_cast<double>(values[lo]);
  return lower + (pos - std::floor(pos)) * (upper - lower);
}

ExpDecaySample::ExpDecaySample(size_t reservoirSize, double alpha, uint64_t seed)
    : reservoirSize_(reservoirSize), alpha_(alpha), rng_(seed) {
  heap_.reserve(reservoirSize_);
}

void ExpDecaySample::Update(int64_t v, Clock::time_point now) {
  std::lock_guard lk(mu_);
  // The first value after construction or Clear sets the landmark, so its exponent is zero.
  if (!started_) {
    started_ = true;
    t0_ = now;
    t1_ = now + kRescaleThreshold;
  }
  ++count_;
  // u in (0, 1]: a zero draw would give an infinite priority.
  double u = 1.0 - std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
  // Later values get a larger numerator and so tend to push out older ones, while the random
  // divisor still lets some old values stay.
  entry e{std::exp(alpha_ * seconds(now - t0_)) / u, v};
  // While there is room every value is kept. After that a new one must beat the lowest priority,
  // which sits at the front of the heap. A reservoir size of 0 keeps nothing, yet count_ still
  // grows.
  if (heap_.size() < reservoirSize_) {
    heap_.push_back(e);
    std::push_heap(heap_.begin(), heap_.end(), lowerFirst);
  } else if (reservoirSize_ > 0 && e.priority > heap_.front().priority) {
    // pop_heap moves the lowest entry to the back, where it is overwritten before push_heap
    // restores the order.
    std::pop_heap(heap_.begin(), heap_.end(), lowerFirst);
    heap_.back() = e;
    std::push_heap(heap_.begin(), heap_.end(), lowerFirst);
  }
  if (now > t1_) {
    // Multiplying by this factor turns each priority into what it would be had the landmark been
    // now: the entry just added goes from exp(alpha * elapsed) / u to 1 / u. It must use the old
    // t0_, so the landmark moves afterwards.
    double scale = std::exp(-alpha_ * seconds(now - t0_));
    for (auto& x : heap_) x.priority *= scale;  // a uniform factor keeps the heap order
    t0_ = now;
    t1_ = now + kRescaleThreshold;
  }
}

HistogramSnapshot ExpDecaySample::Snapshot() const {
  HistogramSnapshot s;
  std::lock_guard lk(mu_);
  s.count = count_;
  s.values.reserve(heap_.size());
  for (auto& e : heap_) s.values.push_back(e.value);
  // Heap order is not sorted order, and Min, Max and Percentile rely on ascending values.
  std::sort(s.values.begin(), s.values.end());
  return s;
}

void ExpDecaySample::Clear() {
  std::lock_guard lk(mu_);
  count_ = 0;
  // Makes the next Update choose a new landmark, so t0_ and t1_ can keep their old values until
  // then.
  started_ = false;
  heap_.clear();
}

size_t ExpDecaySample::Size() const {
  std::lock_guard lk(mu_);
  return heap_.size();
}

std::shared_ptr<Counter> Registry::GetOrRegisterCounter(std::string_view name) {
  return getOrRegister<Counter>(mu_, byName_, name, [] { return std::make_shared<Counter>(); });
}

std::shared_ptr<Gauge> Registry::GetOrRegisterGauge(std::string_view name) {
  return getOrRegister<Gauge>(mu_, byName_, name, [] { return std::make_shared<Gauge>(); });
}

// The size and alpha matter only when the histogram is created here; an existing one keeps its
// own.
std::shared_ptr<Histogram> Registry::GetOrRegisterHistogram(std::string_view name, size_t reservoirSize,
                                                            double alpha) {
  return getOrRegister<Histogram>(mu_, byName_, name,
                                  [&] { return std::make_shared<Histogram>(reservoirSize, alpha); });
}

std::shared_ptr<Counter> Registry::GetCounter(std::string_view name) const {
  std::lock_guard lk(mu_);
  return lookup<Counter>(byName_, name);
}

std::shared_ptr<Gauge> Registry::GetGauge(std::string_view name) const {
  std::lock_guard lk(mu_);
  return lookup<Gauge>(byName_, name);
}

std::shared_ptr<Histogram> Registry::GetHistogram(std::string_view name) const {
  std::lock_guard lk(mu_);
  return lookup<Histogram>(byName_, name);
}

// Holders of the old metric keep updating it, but registering the name again creates a different
// object.
void Registry::Unregister(std::string_view name) {
  std::lock_guard lk(mu_);
  if (auto it = byName_.find(name); it != byName_.end()) byName_.erase(it);
}

void Registry::Each(const std::function<void(const std::string&, const Metric&)>& f) const {
  std::map<std::string, Metric, std::less<>> copy;
  {
    std::lock_guard lk(mu_);
    copy = byName_;
  }
  // The lock is released by now, so f may call back into the registry. The copy shares the metric
  // objects, so f sees their live values, and an entry unregistered meanwhile stays alive and is
  // still visited.
  for (auto& [k, v] : copy) f(k, v);
}

Registry& DefaultRegistry() {
  static Registry* r = new Registry();  // never destroyed: metrics are bumped until exit
  return *r;
}

}  // namespace tovek::velmor::metrics
