// Delayed jobs run in due order by one worker task: hole punches and punch-backs are scheduled
// from outside-reader and upkeep tasks and carried out later by the task running `Run`.
//
// `Schedule` never blocks for long (one lock, one heap push) and may be called from any task.
// A job whose schedule context ended before it came due is dropped. At most `capacity` jobs
// wait; a job scheduled beyond that is dropped and counted, so a flood of punch requests cannot
// grow memory without bound.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <queue>
#include <vector>

#include "common/context.h"

namespace tovek::velmor {

template <class Job>
class DelayScheduler {
 public:
  using Clock = std::chrono::steady_clock;

  explicit DelayScheduler(size_t capacity) : capacity(capacity) {}

  // False when the scheduler is full (the job is dropped).
  bool Schedule(const Context& ctx, Clock::duration delay, Job job) {
    {
      std::lock_guard lk(mu);
      if (items.size() >= capacity) return false;
      items.push(item{Clock::now() + delay, seq++, ctx, std::move(job)});
    }
    cv.notify_one();
    return true;
  }

  // Calls f with each job when it comes due, in due order (ties in schedule order), on the
  // calling task, until `ctx` ends or Stop is called.
  void Run(const Context& ctx, const std::function<void(const Job&)>& f) {
    auto wake = ctx.OnCancel([this] {
      std::lock_guard lk(mu);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    while (!ctx.Done() && !stopped) {
      if (items.empty()) {
        cv.wait(lk);
        continue;
      }
      // A copy: the wait releases the lock, and a Schedule meanwhile may move the heap's storage.
      const Clock::time_point due = items.top().due;
      if (due > Clock::now()) {
        cv.wait_until(lk, due);
        continue;
      }
      item it = items.top();
      items.pop();
      if (it.ctx.Done()) continue;
      lk.unlock();
      f(it.job);
      lk.lock();
    }
  }

  // Ends Run (from any task).
  void Stop() {
    std::lock_guard lk(mu);
    stopped = true;
    cv.notify_all();
  }

  size_t Pending() const {
    std::lock_guard lk(mu);
    return items.size();
  }

 private:
  struct item {
    Clock::time_point due;
    uint64_t seq;
    Context ctx;
    Job job;
    bool operator>(const item& o) const { return due != o.due ? due > o.due : seq > o.seq; }
  };

  const size_t capacity;
  mutable std::mutex mu;
  std::condition_variable cv;
  std::priority_queue<item, std::vector<item>, std::greater<item>> items;  // guarded by mu
  uint64_t seq = 0;                                                        // guarded by mu
  bool stopped = false;                                                    // guarded by mu
};

}  // namespace tovek::velmor
