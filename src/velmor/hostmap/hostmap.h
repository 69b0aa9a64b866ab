// The engine's table of established tunnels: by local index, by the peer's index, by relay index
// and by overlay address (the primary tunnel, plus up to four older ones per address).
//
// Owned by the engine. The handshake manager adds tunnels, the connection manager and the close
// paths remove them, the packet path looks them up for every datagram.
//
// Locking: one ReadMostlyMutex `mu` guards the five maps. Lookups take it shared, copy out the
// shared_ptr and release it before the caller touches the tunnel; adds, deletes and primary
// changes take it exclusively (the `unlocked` forms expect the caller to hold it through
// `WriteLock()`). Lock order: a pending handshake's mutex, then `mu`, then the handshake
// manager's lock; a RemoteList's or RelayState's lock may be taken under `mu`, never the other
// way round. No network call is made under `mu`.
//
// What the packet path pays per lookup (`QueryIndex`, `QueryVpnAddr`): one atomic add and one
// atomic subtract on a reader slot that its thread mostly owns, one load of the writer flag, one
// probe of an open-addressing table (a multiply, no division), and one shared_ptr copy (an
// atomic increment on the tunnel, an atomic decrement when the caller drops it). No allocation,
// no shared write to a global line. The packet readers go through a HostMapReader of their own
// instead, which answers a repeated lookup with no lock and no shared write.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/logger.h"
#include "velmor/config/config.h"
#include "velmor/hostmap/clock.h"
#include "velmor/hostmap/flat_table.h"
#include "velmor/hostmap/host_info.h"
#include "velmor/hostmap/read_mostly_mutex.h"
#include "velmor/util/metrics.h"
#include "velmor/util/published_ptr.h"

namespace tovek::velmor {

// Tunnels kept per overlay address: the primary and four older ones.
inline constexpr size_t kMaxHostsPerAddr = 5;

// Hash and equality for the overlay-address tables, kept inline for the packet path. The tables
// keep no hash codes, so a probe rehashes each node it walks past; the address type's own hash
// and comparison are calls into its library (and a 16-byte memcmp), which doubled a lookup. The
// hash covers the address bytes alone; equality compares the bytes as two words and the
// family, and leaves zoned addresses to the full comparison.
struct VpnAddrHash {
  size_t operator()(const Addr& a) const noexcept {
    uint64_t hi, lo;
    std::memcpy(&hi, a.As16().data(), 8);
    std::memcpy(&lo, a.As16().data() + 8, 8);
    uint64_t h = (hi * 0x9E3779B97F4A7C15ull) ^ lo;
    h *= 0xff51afd7ed558ccdull;
    return static_cast<size_t>(h ^ (h >> 32));
  }
};
struct VpnAddrEqual {
  bool operator()(const Addr& a, const Addr& b) const noexcept {
    uint64_t a0, a1, b0, b1;
    std::memcpy(&a0, a.As16().data(), 8);
    std::memcpy(&a1, a.As16().data() + 8, 8);
    std::memcpy(&b0, b.As16().data(), 8);
    std::memcpy(&b1, b.As16().data() + 8, 8);
    if (a0 != b0 || a1 != b1 || a.Is4() != b.Is4() || a.Is6() != b.Is6()) return false;
    return (!a.HasZone() && !b.HasZone()) || a == b;
  }
};

extern const Error ErrUnableToFindHost;           // "unable to find host"
extern const Error ErrUnableToFindHostWithRelay;  // "unable to find host with relay"

class HostMap {
 public:
  using PreferredRanges = std::shared_ptr<const std::vector<Prefix>>;

  HostMap(Logger l, const Clock& clock, std::vector<Prefix> preferredRanges,
          metrics::Registry& reg = metrics::DefaultRegistry());
  // Reads `preferred_ranges` (entries that do not parse are skipped with a warning), registers a
  // reload for it, and logs "Main HostMap created". The host map must outlive `c`'s callbacks
  // (the engine owns both).
  static std::unique_ptr<HostMap> NewHostMapFromConfig(Logger l, config::C& c, const Clock& clock,
                                                       metrics::Registry& reg = metrics::DefaultRegistry());
  HostMap(const HostMap&) = delete;
  HostMap& operator=(const HostMap&) = delete;

  // Packet-path lookups: shared lock only, no promotion.
  HostInfoPtr QueryIndex(uint32_t index) const;
  HostInfoPtr QueryRelayIndex(uint32_t index) const;
  HostInfoPtr QueryReverseIndex(uint32_t index) const;
  HostInfoPtr QueryVpnAddr(const Addr& vpnAddr) const;
  // As QueryVpnAddr, then (unless this node is a lighthouse) TryPromoteBest on the result.
  HostInfoPtr queryVpnAddr(const Addr& vpnAddr, TunnelEnv* env) const;
  // The relay's tunnel (primary first, then the older ones) that has an established relay for
  // one of `targets`, with that relay.
  Result<std::pair<HostInfoPtr, RelayPtr>> QueryVpnAddrsRelayFor(std::span<const Addr> targets,
                                                                  const Addr& relayAddr) const;

  // The exclusive lock for the `unlocked` operations, and the shared one for `unlocked` reads.
  std::unique_lock<ReadMostlyMutex> WriteLock() { return std::unique_lock(mu); }
  std::shared_lock<ReadMostlyMutex> ReadLock() const { return std::shared_lock(mu); }
  // Must hold WriteLock(). Makes `h` the primary of each of its addresses; a sixth tunnel to an
  // address deletes the oldest.
  void unlockedAddHostInfo(const HostInfoPtr& h, TunnelEnv* env);
  // Must hold WriteLock(). False when `h` is not (or no longer) in the map.
  bool unlockedMakePrimary(const HostInfoPtr& h);
  void MakePrimary(const HostInfoPtr& h);
  // Must hold WriteLock(). Returns whether this was the final tunnel of its addresses.
  bool unlockedDeleteHostInfo(const HostInfo& h);
  bool DeleteHostInfo(const HostInfo& h);
  // Must hold WriteLock(). Relay indexes this node hands out (the relay manager).
  void unlockedAddRelayIndex(uint32_t index, const HostInfoPtr& h) { Relays[index] = h; }
  bool unlockedHasIndex(uint32_t index) const { return Indexes.Contains(index) || Relays.Contains(index); }
  // Must hold WriteLock() (or the shared lock). The primary's older companions, primary first;
  // empty when the address has one tunnel or none.
  const std::vector<HostInfoPtr>* unlockedMoreHosts(const Addr& a) const;
  HostInfoPtr unlockedQueryVpnAddr(const Addr& a) const;
  HostInfoPtr unlockedQueryIndex(uint32_t index) const;
  HostInfoPtr unlockedQueryReverseIndex(uint32_t index) const;

  // Under the shared lock, in map order; `f` must not take the host map's lock.
  void ForEachVpnAddr(const std::function<void(const HostInfoPtr&)>& f) const;
  void ForEachIndex(const std::function<void(const HostInfoPtr&)>& f) const;

  // Moves on whenever a table changes (every release of WriteLock()); see HostMapReader.
  uint64_t Version() const { return mu.Version(); }
  // TryPromoteBest on `h` unless this node is a lighthouse: what queryVpnAddr adds to a lookup.
  void MaybePromote(HostInfo& h, TunnelEnv* env) const;

  PreferredRanges GetPreferredRanges() const { return preferredRanges.Load(); }
  void SetPreferredRanges(std::vector<Prefix> r);
  const Clock& clock() const { return clock_; }
  // Gauges hostmap.main.hosts, .indexes, .remoteIndexes, .relayIndexes.
  void EmitStats();

 private:
  void reload(config::C& c, bool initial);
  // Must hold mu exclusively. Puts `h` in front of `a`'s list; returns the list.
  std::vector<HostInfoPtr>& unlockedFront(const Addr& a, const HostInfoPtr& h);

  Logger l;
  const Clock& clock_;
  mutable ReadMostlyMutex mu;
  FlatTable<uint32_t, HostInfoPtr> Indexes;                           // guarded by mu
  FlatTable<uint32_t, HostInfoPtr> Relays;                            // guarded by mu
  FlatTable<uint32_t, HostInfoPtr> RemoteIndexes;                     // guarded by mu
  FlatTable<Addr, HostInfoPtr, VpnAddrHash, VpnAddrEqual> Hosts;     // guarded by mu
  // Only for addresses with two or more tunnels; [0] is the primary (== Hosts[a]).
  std::unordered_map<Addr, std::vector<HostInfoPtr>, VpnAddrHash, VpnAddrEqual> moreHosts;  // guarded by mu
  PublishedPtr<std::vector<Prefix>> preferredRanges;
  std::mutex rangesMu;  // serialises preferredRanges.Store
  std::shared_ptr<metrics::Gauge> gHosts, gIndexes, gRemoteIndexes, gRelayIndexes;
};

}  // namespace tovek::velmor
