// Everything known about where one peer can be reached, and the candidate underlay addresses
// built from it.
//
// Owned by the lighthouse (one per peer, shared by every overlay address of the peer) and
// pointed to by the peer's tunnels: hence a shared_ptr. Raw data is kept per owner (the peer
// itself for learned addresses, the answering lighthouse for reported ones, this node's first
// overlay address for static-map entries); `Rebuild` turns it into a sorted, de-duplicated list
// that leaves out blocked addresses.
//
// Locking: `mu` guards every field but `shouldRebuild`, which is atomic so that hostname
// refreshes can mark the list stale without waiting for the lock. `Rebuild` (and so `Len`,
// `ForEach`, `CopyAddrs`) always takes the write lock because it sorts every time. The
// `unlocked` operations are for the lighthouse, which holds the lock through `Lock()`.
// Lock order: lighthouse lock, then a list's `mu`; nothing is taken under `mu`.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include "velmor/hostmap/hostname_results.h"
#include "velmor/messages/messages.h"
#include "velmor/util/netip.h"

namespace tovek::velmor {

// At most this many reported addresses per family and relays per owner are kept.
inline constexpr size_t kMaxReported = 10;

// (peer overlay addresses, candidate) -> keep. Applied to hostname results.
using ShouldAddFunc = std::function<bool(std::span<const Addr> vpnAddrs, const AddrPort& candidate)>;
// (peer overlay address, reported entry) -> keep. Applied by the lighthouse to reported entries.
using V4Filter = std::function<bool(const Addr& vpnAddr, const messages::V4AddrPort& e)>;
using V6Filter = std::function<bool(const Addr& vpnAddr, const messages::V6AddrPort& e)>;

// One owner's raw data, as `CopyCache` returns it.
struct CacheCopy {
  std::vector<AddrPort> learned;   // IPv4 learned first, then IPv6
  std::vector<AddrPort> reported;  // IPv4 reported first, then IPv6
  std::vector<Addr> relay;
};

class RemoteList {
 public:
  RemoteList(std::vector<Addr> vpnAddrs, ShouldAddFunc shouldAdd);

  // Collects when stale, then sorts (see the .cpp for the order).
  void Rebuild(std::span<const Prefix> preferredRanges);
  size_t Len(std::span<const Prefix> preferredRanges);
  // f(candidate, lies in a preferred range) for every candidate, in order.
  void ForEach(std::span<const Prefix> preferredRanges, const std::function<void(const AddrPort&, bool)>& f);
  std::vector<AddrPort> CopyAddrs(std::span<const Prefix> preferredRanges);
  std::vector<Addr> CopyRelays(std::span<const Prefix> preferredRanges);

  // The owner's learned address of that family (replacing any).
  void LearnRemote(const Addr& owner, const AddrPort& a);
  // Relayed senders are ignored; blocked addresses never appear among the candidates.
  void BlockRemote(const AddrPort& sender, bool relayed);
  std::vector<AddrPort> CopyBlockedRemotes() const;
  void ResetBlockedRemotes();
  // A completed handshake: forget blocked addresses, take the certificate's overlay addresses.
  void RefreshFromHandshake(std::span<const Addr> vpnAddrs);
  // Cancels hostname refreshes and forgets the owner's reported addresses (learned ones and
  // relays stay).
  void ResetForOwner(const Addr& owner);
  void ClearHostnameResults();
  // Per owner (keyed by the owner's text form); for the debug console.
  std::map<std::string, CacheCopy> CopyCache() const;
  std::vector<Addr> VpnAddrs() const;
  // Marks the candidates stale without taking the lock (hostname refreshes).
  void MarkForRebuild() { shouldRebuild.store(true, std::memory_order_release); }

  // For the lighthouse: the list's write lock.
  std::unique_lock<std::shared_mutex> Lock() { return std::unique_lock(mu); }
  // Must hold Lock(). Replace the owner's reported entries of one family with the first
  // kMaxReported entries the filter accepts (a null filter accepts all).
  void unlockedSetV4(const Addr& owner, const Addr& vpnAddr, std::span<const messages::V4AddrPort> entries,
                     const V4Filter& filter);
  void unlockedSetV6(const Addr& owner, const Addr& vpnAddr, std::span<const messages::V6AddrPort> entries,
                     const V6Filter& filter);
  // Must hold Lock(). The owner's relays become the first kMaxReported of `relays`.
  void unlockedSetRelay(const Addr& owner, std::span<const Addr> relays);
  // Must hold Lock(). Puts `a` in front of the owner's reported list of its family, cut to
  // kMaxReported (static-map entries written as addresses).
  void unlockedPrependReported(const Addr& owner, const AddrPort& a);
  // Must hold Lock(). Replaces the hostname results; the old ones are cancelled and returned, to
  // be dropped after the lock is released (dropping them joins their refresh thread).
  [[nodiscard]] std::shared_ptr<HostnameResults> unlockedSetHostnameResults(std::shared_ptr<HostnameResults> hr);

 private:
  struct cacheAddrs {
    std::optional<AddrPort> learned;
    std::vector<AddrPort> reported;  // at most kMaxReported
  };
  struct cacheEntry {
    std::optional<cacheAddrs> v4;
    std::optional<cacheAddrs> v6;
    std::optional<std::vector<Addr>> relay;  // at most kMaxReported
  };

  // Must hold mu for writing.
  void unlockedCollect();
  void unlockedSort(std::span<const Prefix> preferredRanges);
  bool unlockedIsBad(const AddrPort& a) const;

  mutable std::shared_mutex mu;
  std::vector<Addr> vpnAddrs;                   // guarded by mu
  std::vector<AddrPort> addrs;                  // guarded by mu
  std::vector<Addr> relays;                     // guarded by mu
  std::map<Addr, cacheEntry> cache;             // guarded by mu
  std::shared_ptr<HostnameResults> hr;          // guarded by mu
  ShouldAddFunc shouldAdd;                      // guarded by mu
  std::vector<AddrPort> badRemotes;             // guarded by mu
  std::atomic<bool> shouldRebuild{false};
};

}  // namespace tovek::velmor
