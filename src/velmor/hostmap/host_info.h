// One tunnel: the peer's overlay addresses, both tunnel indexes, the cipher state, the current
// underlay remote, the peer's remote list and the relay state.
//
// Built by the handshake manager, owned by the host map once added, and shared (shared_ptr)
// with every task that found it by a lookup, so a tunnel deleted from the map stays valid until
// the last packet task lets go of it.
//
// Threads: fields the packet path reads are atomic (`remote`, the indexes, `promoteCounter`,
// `nextLHQuery`, `lastRebindCount`, `in`, `out`, `pendingDeletion`, `lastUsed`) or published
// once (`ConnectionState()`). `vpnAddrs`, `networks`, `HandshakePacket` and `lastHandshakeTime`
// are written only while the tunnel is not yet in the main host map (a pending initiator writes
// them under its pending entry's mutex) and never change afterwards; readers of a pending
// tunnel use `CopyVpnAddrs`. `mu` guards the remote list pointer and the roaming fields and is
// a leaf lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/logger.h"
#include "velmor/cert/ca_pool.h"
#include "velmor/hostmap/atomic_addr_port.h"
#include "velmor/hostmap/relay_state.h"
#include "velmor/hostmap/remote_list.h"
#include "velmor/hostmap/via_sender.h"
#include "velmor/tunnel/connection_state.h"
#include "velmor/util/netip.h"
#include "velmor/util/network_type.h"
#include "velmor/util/prefix_table.h"

namespace tovek::velmor {

class HostMap;
class TunnelEnv;


// Handshake stages kept in `HandshakePacket`.
inline constexpr uint8_t kStageInitiator = 0;  // the first packet (as sent; without header on the responder)
inline constexpr uint8_t kStageResponder = 2;  // the responder's answer as sent

class HostInfo {
 public:
  HostInfo() = default;
  HostInfo(const HostInfo&) = delete;
  HostInfo& operator=(const HostInfo&) = delete;

  // The current underlay remote; the invalid address when there is no direct path.
  AddrPort GetRemote() const { return remote.Load(); }
  // Stores a new remote and learns it into the remote list under the peer's first address.
  void SetRemote(const AddrPort& a);
  // Takes the sender as remote unless it is relayed, or the current remote is valid and either
  // preferred already or better than the sender. Returns whether the remote changed.
  bool SetRemoteIfPreferred(const HostMap& hm, const ViaSender& via);
  // Counts one lookup; on every TryPromoteEvery-th sends test requests to better candidates,
  // on every ReQueryEvery-th queues a lighthouse re-query (at most once per ReQueryWait).
  void TryPromoteBest(const HostMap& hm, TunnelEnv& env);
  // The peer's address table for the firewall, from its certificate; left null when the peer
  // has exactly one network, no unsafe networks, and that network's address is ours.
  void buildNetworks(const PrefixSet& myVpnNetworks, const cert::Certificate& c);
  // `base` with vpnAddrs, localIndex, remoteIndex and, when known, certName.
  Logger logger(const Logger& base) const;

  // The cipher state; null until the handshake completed. Set once.
  noise::ConnectionState* ConnectionState() const { return cs.load(std::memory_order_acquire); }
  void SetConnectionState(std::unique_ptr<noise::ConnectionState> c);
  // The peer certificate, or null.
  cert::CachedCertificatePtr GetCert() const;

  std::shared_ptr<RemoteList> Remotes() const;
  void SetRemotes(std::shared_ptr<RemoteList> rl);
  std::vector<Addr> CopyVpnAddrs() const;
  void SetVpnAddrs(std::vector<Addr> a);
  std::pair<std::chrono::steady_clock::time_point, AddrPort> LastRoam() const;
  void SetLastRoam(std::chrono::steady_clock::time_point t, const AddrPort& from);

  AtomicAddrPort remote;
  std::atomic<uint32_t> promoteCounter{0};
  std::atomic<uint32_t> remoteIndexId{0};
  std::atomic<uint32_t> localIndexId{0};
  std::vector<Addr> vpnAddrs;  // element 0 keys lighthouse queries, relays and logs
  std::shared_ptr<const PrefixTable<NetworkType>> networks;
  RelayState relayState;
  std::map<uint8_t, std::vector<uint8_t>> HandshakePacket;
  std::atomic<int64_t> nextLHQuery{0};  // Unix nanoseconds
  std::atomic<int8_t> lastRebindCount{0};
  uint64_t lastHandshakeTime = 0;  // the peer's time stamp, Unix nanoseconds
  std::atomic<bool> in{false};
  std::atomic<bool> out{false};
  std::atomic<bool> pendingDeletion{false};
  std::atomic<int64_t> lastUsed{0};  // steady-clock nanoseconds

 private:
  mutable std::mutex mu;
  std::shared_ptr<RemoteList> remotes;                 // guarded by mu
  std::chrono::steady_clock::time_point lastRoam{};    // guarded by mu; zero when never
  AddrPort lastRoamRemote;                             // guarded by mu
  std::unique_ptr<noise::ConnectionState> csOwner;     // set once, before publishing
  std::atomic<noise::ConnectionState*> cs{nullptr};
};

using HostInfoPtr = std::shared_ptr<HostInfo>;

}  // namespace tovek::velmor
