/*
 * Remembers flows already confirmed for one reader in an open-addressed table that is emptied once
 * per period. The ticker thread only advances a counter; the reader notices the change in Get and
 * clears the table itself, so the table needs no lock. The size stays a power of two for the mask,
 * and Add keeps the table at most half full, so probing reaches a free slot.
 */
#include "velmor/firewall/conntrack.h"

#include <algorithm>

namespace tovek::velmor::firewall {

void ConntrackCache::resize(size_t slots) {
  slots_.assign(slots, Packet{});
  used_.assign(slots, 0);
  mask_ = slots - 1;
  n_ = 0;
}

void ConntrackCache::insert(const Packet& p) {
  size_t i = p.Hash() & mask_;
  while (used_[i]) {
    if (slots_[i] == p) return;
    i = (i + 1) & mask_;
  }
  slots_[i] = p;
  used_[i] = 1;
  ++n_;
}

void ConntrackCache::Add(const Packet& p) {
  // With 64 slots the 33rd entry gives 66 > 64 and doubles the table.
  if ((n_ + 1) * 2 > slots_.size()) {
    if (slots_.size() >= kMaxSlots) return;
    std::vector<Packet> old;
    old.reserve(n_);
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (used_[i]) old.push_back(slots_[i]);
    }
    resize(slots_.size() * 2);
    for (const auto& o : old) insert(o);
  }
  insert(p);
}

void ConntrackCache::Reset(size_t hint) {
  size_t want = kMinSlots;
  while (want < hint * 2 && want < kMaxSlots) want *= 2;
  if (want > slots_.size()) {
    resize(want);
    return;
  }
  // Clearing used_ is enough; old packets in slots_ are ignored.
  std::fill(used_.begin(), used_.end(), 0);
  n_ = 0;
}

std::unique_ptr<ConntrackCacheTicker> ConntrackCacheTicker::New(const Context& ctx, Logger l, Duration period) {
  if (period.count() <= 0) return nullptr;
  auto t = std::make_unique<ConntrackCacheTicker>(std::move(l));
  auto [child, cancel] = Context::WithCancel(ctx);
  t->stop_ = cancel;
  t->ticker_ = std::thread([self = t.get(), child = child, period] {
    while (!child.WaitFor(period)) self->Tick();
  });
  return t;
}

ConntrackCacheTicker::~ConntrackCacheTicker() {
  // The thread uses this object, so it must end before the members go.
  if (stop_) stop_();
  if (ticker_.joinable()) ticker_.join();
}

ConntrackCache* ConntrackCacheTicker::Get() {
  uint64_t tick = cacheTick_.load(std::memory_order_relaxed);
  if (tick != cacheV_) {
    cacheV_ = tick;
    if (!cache_.Empty()) {
      size_t n = cache_.Size();
      if (l_.Enabled(LogLevel::Debug)) l_.Debug("resetting conntrack cache", {{"len", n}});
      cache_.Reset(n);
    }
  }
  return &cache_;
}

}  // namespace tovek::velmor::firewall
