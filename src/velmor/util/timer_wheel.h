// A hashed timer wheel: many small timeouts held cheaply, handed back in bulk once expired. The
// engine keeps three (connection upkeep by local index, outbound handshakes by overlay address,
// connection tracking by flow). The wheel keeps nothing about an item but its key: an item
// expires exactly once and is never removed early; its owner looks the key up on expiry and
// re-adds it if still relevant.
//
// `TimerWheel` is single-threaded; `LockingTimerWheel` serialises each call under one mutex, and
// its callers purge one item per call so adders are never blocked for a whole sweep. Expired
// item records are recycled (at most kMaxCachedItems), so the steady state allocates nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tovek::velmor {

inline constexpr size_t kMaxCachedItems = 50000;

template <class T>
struct TimeoutItem {
  T Item{};
  TimeoutItem* Next = nullptr;
};

template <class T>
struct TimeoutList {
  TimeoutItem<T>* Head = nullptr;
  TimeoutItem<T>* Tail = nullptr;
};

template <class T>
class TimerWheel {
 public:
  using Clock = std::chrono::steady_clock;
  using Duration = std::chrono::nanoseconds;

  // `minTimeout` is one slot and must be positive (a zero tick aborts: every division would be
  // undefined); `maxTimeout` is the longest timeout accepted. The wheel has
  // maxTimeout / minTimeout + 2 slots.
  TimerWheel(Duration minTimeout, Duration maxTimeout)
      : tickDuration_(minTimeout), wheelDuration_(maxTimeout) {
    if (minTimeout.count() <= 0) {
      std::fprintf(stderr, "timer wheel tick must be positive\n");
      std::abort();
    }
    wheelLen_ = static_cast<size_t>(maxTimeout / minTimeout) + 2;
    wheel_.resize(wheelLen_);
  }
  TimerWheel(const TimerWheel&) = delete;
  TimerWheel& operator=(const TimerWheel&) = delete;
  ~TimerWheel() {
    for (auto& l : wheel_) freeList(l.Head);
    freeList(expired_.Head);
    freeList(itemCache_);
  }

  // Schedules `item` to expire after `timeout`, clamped to [minTimeout, maxTimeout]. Returns the
  // item's record, valid until the item is purged.
  const TimeoutItem<T>* Add(T item, Duration timeout) {
    if (timeout < tickDuration_) timeout = tickDuration_;
    if (timeout > wheelDuration_) timeout = wheelDuration_;
    auto ticks = static_cast<size_t>((timeout - Duration(1)) / tickDuration_);
    size_t slot = current_ + ticks + 2;
    if (slot >= wheelLen_) slot -= wheelLen_;

    TimeoutItem<T>* ti = itemCache_;
    if (ti != nullptr) {
      itemCache_ = ti->Next;
      --itemsCached_;
    } else {
      ti = new TimeoutItem<T>();
    }
    ti->Item = std::move(item);
    ti->Next = nullptr;
    TimeoutList<T>& l = wheel_[slot];
    if (l.Tail == nullptr) {
      l.Head = ti;
    } else {
      l.Tail->Next = ti;
    }
    l.Tail = ti;
    return ti;
  }

  // Moves the wheel forward by the whole ticks elapsed since the last advance, splicing each
  // slot it passes onto the expired list. A partial tick carries over to the next call; after a
  // pause longer than the wheel every slot expires once.
  void Advance(Clock::time_point now) {
    if (!lastTick_) lastTick_ = now;
    auto elapsed = now - *lastTick_;
    int64_t ticks = elapsed.count() < 0 ? 0 : static_cast<int64_t>(elapsed / tickDuration_);
    int64_t steps = ticks < static_cast<int64_t>(wheelLen_) ? ticks : static_cast<int64_t>(wheelLen_);
    for (int64_t i = 0; i < steps; ++i) {
      if (++current_ >= wheelLen_) current_ = 0;
      TimeoutList<T>& l = wheel_[current_];
      if (l.Head == nullptr) continue;
      if (expired_.Tail == nullptr) {
        expired_.Head = l.Head;
      } else {
        expired_.Tail->Next = l.Head;
      }
      expired_.Tail = l.Tail;
      l.Head = l.Tail = nullptr;
    }
    *lastTick_ += ticks * tickDuration_;
  }

  // The oldest expired item, or nullopt when none is left.
  std::optional<T> Purge() {
    TimeoutItem<T>* ti = expired_.Head;
    if (ti == nullptr) return std::nullopt;
    expired_.Head = ti->Next;
    if (expired_.Head == nullptr) expired_.Tail = nullptr;
    std::optional<T> out(std::move(ti->Item));
    if (itemsCached_ < kMaxCachedItems) {
      ti->Item = T{};
      ti->Next = itemCache_;
      itemCache_ = ti;
      ++itemsCached_;
    } else {
      delete ti;
    }
    return out;
  }

  size_t current() const { return current_; }
  size_t wheelLen() const { return wheelLen_; }
  Duration tickDuration() const { return tickDuration_; }
  Duration wheelDuration() const { return wheelDuration_; }
  std::optional<Clock::time_point> lastTick() const { return lastTick_; }
  size_t itemsCached() const { return itemsCached_; }

 private:
  static void freeList(TimeoutItem<T>* p) {
    while (p != nullptr) {
      auto* next = p->Next;
      delete p;
      p = next;
    }
  }

  size_t current_ = 0;
  size_t wheelLen_ = 0;
  std::optional<Clock::time_point> lastTick_;
  Duration tickDuration_;
  Duration wheelDuration_;
  std::vector<TimeoutList<T>> wheel_;
  TimeoutList<T> expired_;
  TimeoutItem<T>* itemCache_ = nullptr;  // singly linked free records
  size_t itemsCached_ = 0;
};

// A TimerWheel for adders and a purging task on different threads.
template <class T>
class LockingTimerWheel {
 public:
  using Clock = typename TimerWheel<T>::Clock;
  using Duration = typename TimerWheel<T>::Duration;

  LockingTimerWheel(Duration minTimeout, Duration maxTimeout) : t_(minTimeout, maxTimeout) {}

  // The record is returned for symmetry only; reading it races with the purging task.
  const TimeoutItem<T>* Add(T item, Duration timeout) {
    std::lock_guard lk(m_);
    return t_.Add(std::move(item), timeout);
  }
  void Advance(typename Clock::time_point now) {
    std::lock_guard lk(m_);
    t_.Advance(now);
  }
  std::optional<T> Purge() {
    std::lock_guard lk(m_);
    return t_.Purge();
  }

 private:
  std::mutex m_;
  TimerWheel<T> t_;  // guarded by m_
};

}  // namespace tovek::velmor
