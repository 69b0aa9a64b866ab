// Connection upkeep: notes traffic on tunnels so that quiet, dead or outdated ones can be tested,
// re-keyed or torn down.
//
// This is the engine's placeholder until the upkeep loop lands: the traffic flags are recorded
// (on the tunnel's own atomics and in the used-relay set) so the packet path already pays what
// it will pay then, and `Start` returns at once. `In`, `Out` and `RelayUsed` are called from
// every packet task; the used-relay set has its own reader/writer lock, taken for writing only
// the first time an index is seen.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <unordered_set>

#include "common/context.h"
#include "common/logger.h"
#include "velmor/config/config.h"
#include "velmor/hostmap/host_info.h"
#include "velmor/hostmap/hostmap.h"

namespace tovek::velmor {

class EncWriter;
class Punchy;

class ConnectionManager {
 public:
  ConnectionManager(Logger l, HostMap& hm, Punchy& punchy) : l(std::move(l)), hostMap(hm), punchy(punchy) {}
  static std::unique_ptr<ConnectionManager> newConnectionManagerFromConfig(Logger l, config::C& c, HostMap& hm,
                                                                           Punchy& punchy);

  // The interface, once built.
  void SetInterface(EncWriter& f) { intf = &f; }
  // The upkeep task; returns when `ctx` ends (at once for now).
  void Start(const Context& ctx);

  void In(HostInfo& h) { h.in.store(true, std::memory_order_relaxed); }
  void Out(HostInfo& h) { h.out.store(true, std::memory_order_relaxed); }
  void RelayUsed(uint32_t relayIndex);
  bool WasRelayUsed(uint32_t relayIndex) const;

 private:
  Logger l;
  HostMap& hostMap;
  Punchy& punchy;
  EncWriter* intf = nullptr;
  mutable std::shared_mutex relayUsedLock;
  std::unordered_set<uint32_t> relayUsed;  // guarded by relayUsedLock
};

}  // namespace tovek::velmor
