// What the host map and the handshake manager need of the lighthouse: who the lighthouses are,
// the peer remote lists it owns, its query queue, its allow lists and its update trigger.
//
// The engine's lighthouse implements it; tests implement it over fixed tables. Every call may
// come from any task; `QueryServer` may block while the query queue is full and is never called
// with a host-map or handshake-manager lock held.
#pragma once

#include <memory>
#include <span>

#include "velmor/hostmap/remote_list.h"
#include "velmor/util/netip.h"

namespace tovek::velmor {

class LighthouseHooks {
 public:
  virtual ~LighthouseHooks() = default;

  virtual bool AmLighthouse() const = 0;
  virtual bool IsLighthouseAddr(const Addr& vpnAddr) const = 0;
  bool IsAnyLighthouseAddr(std::span<const Addr> vpnAddrs) const {
    for (const auto& a : vpnAddrs) {
      if (IsLighthouseAddr(a)) return true;
    }
    return false;
  }
  // Queues a lighthouse query for the peer (waits for room).
  virtual void QueryServer(const Addr& vpnAddr) = 0;
  // The remote list of the first address that has one, made (for all the addresses) when none.
  virtual std::shared_ptr<RemoteList> QueryCache(std::span<const Addr> vpnAddrs) = 0;
  // The peer has a static-map entry.
  virtual bool InStaticHostList(const Addr& vpnAddr) const = 0;
  // Adds calculated remotes for the peer; whether any applied.
  virtual bool AddCalculatedRemotes(const Addr& vpnAddr) = 0;
  // The remote allow list for an unknown peer / for every one of the peer's addresses.
  virtual bool AllowUnknownVpnAddr(const Addr& underlay) const = 0;
  virtual bool AllowAll(std::span<const Addr> vpnAddrs, const Addr& underlay) const = 0;
  // Wakes the update worker without waiting.
  virtual void TriggerUpdate() = 0;
};

}  // namespace tovek::velmor
