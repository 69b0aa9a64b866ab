// A clock that moves only when a test says so, for code that reads time through
// `tovek::velmor::Clock`. Both readings start at fixed points and advance together; safe to
// read from any thread while a test advances it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "velmor/hostmap/clock.h"

namespace tovek::testsupport {

class FakeClock final : public velmor::Clock {
 public:
  // Monotonic time starts one hour after the steady clock's epoch (so that "zero" stays
  // distinguishable); wall time starts at the real time of construction, so certificates made
  // for "now" by a test are valid on it.
  FakeClock() : wallStart_(std::chrono::system_clock::now()) {}

  std::chrono::steady_clock::time_point Now() const override {
    return std::chrono::steady_clock::time_point(std::chrono::hours(1) + elapsed());
  }
  std::chrono::system_clock::time_point WallNow() const override {
    return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed());
  }
  void Advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count(), std::memory_order_acq_rel); }
  std::chrono::nanoseconds elapsed() const { return std::chrono::nanoseconds(ns_.load(std::memory_order_acquire)); }

 private:
  const std::chrono::system_clock::time_point wallStart_;
  std::atomic<int64_t> ns_{0};
};

}  // namespace tovek::testsupport
