// Connection tracking: the table of accepted flows shared by successive firewalls, and the
// per-reader cache that lets packets of a confirmed flow pass without taking the table's lock.
//
// `FirewallConntrack` is shared by every reader task and by the firewall that replaces this one
// on reload; its one mutex guards the map and the timer wheel. A `ConntrackCache` belongs to one
// reader task and is never touched by another; only the tick counter of its
// `ConntrackCacheTicker` is shared (with the ticker thread), and it is atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/context.h"
#include "common/duration.h"
#include "common/logger.h"
#include "velmor/firewall/packet.h"
#include "velmor/util/timer_wheel.h"

namespace tovek::velmor::firewall {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// One tracked flow.
struct conn {
  TimePoint Expires;
  bool incoming = false;       // created by an incoming packet
  uint16_t rulesVersion = 0;   // the rule set that last approved the flow
};

struct FirewallConntrack {
  FirewallConntrack(Duration tick, Duration span) : TimerWheel(tick, span) {}

  std::mutex Mutex;
  std::unordered_map<Packet, conn, PacketHash> Conns;  // guarded by Mutex
  velmor::TimerWheel<Packet> TimerWheel;               // guarded by Mutex
};

// A set of flow keys with open addressing. Adding allocates only when the table grows (rare:
// it doubles, up to kMaxSlots); Reset keeps the storage, so a reader's steady state allocates
// nothing. When full, further flows are simply not cached and go through the lock.
class ConntrackCache {
 public:
  static constexpr size_t kMinSlots = 64;
  static constexpr size_t kMaxSlots = size_t{1} << 16;

  ConntrackCache() { resize(kMinSlots); }

  bool Contains(const Packet& p) const {
    for (size_t i = p.Hash() & mask_;; i = (i + 1) & mask_) {
      if (!used_[i]) return false;
      if (slots_[i] == p) return true;
    }
  }
  void Add(const Packet& p);
  size_t Size() const { return n_; }
  bool Empty() const { return n_ == 0; }
  // Empties the set and makes room for about `hint` entries.
  void Reset(size_t hint);

 private:
  void resize(size_t slots);
  void insert(const Packet& p);

  std::vector<Packet> slots_;
  std::vector<uint8_t> used_;
  size_t mask_ = 0;
  size_t n_ = 0;
};

// Empties a reader's cache once per period. Owned by one reader task: Get must only be called
// from that task. The ticker thread only bumps an atomic counter.
class ConntrackCacheTicker {
 public:
  // Nullptr when `period` is not positive (no cache: every packet takes the lock). Otherwise a
  // thread advances the tick every `period` until `ctx` ends or the ticker is destroyed.
  static std::unique_ptr<ConntrackCacheTicker> New(const Context& ctx, Logger l, Duration period);
  // A ticker without a thread; Tick advances it (tests, and callers with their own clock).
  explicit ConntrackCacheTicker(Logger l) : l_(std::move(l)) {}
  ~ConntrackCacheTicker();
  ConntrackCacheTicker(const ConntrackCacheTicker&) = delete;
  ConntrackCacheTicker& operator=(const ConntrackCacheTicker&) = delete;

  // The cache for this packet; emptied first when a tick has passed since the last call.
  ConntrackCache* Get();
  // Any thread.
  void Tick() { cacheTick_.fetch_add(1, std::memory_order_relaxed); }

 private:
  uint64_t cacheV_ = 0;
  std::atomic<uint64_t> cacheTick_{0};
  Logger l_;
  ConntrackCache cache_;
  CancelFunc stop_;
  std::thread ticker_;  // stopped through stop_ in the destructor
};

// The cache to pass to Drop: none without a ticker.
inline ConntrackCache* GetCache(ConntrackCacheTicker* t) { return t != nullptr ? t->Get() : nullptr; }

}  // namespace tovek::velmor::firewall
