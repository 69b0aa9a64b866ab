/*
 * Gathers what several owners say about a peer's underlay addresses and turns it into one ordered
 * candidate list. Setters change the raw per-owner cache, the blocked list or the hostname results
 * and mark the list stale. The next read goes through `Rebuild`, which collects again if stale and
 * then sorts. Blocking filters at collection time and leaves the cache as it is, so an unblocked
 * address comes back at the next rebuild. `unlocked` methods rely on the caller holding `mu` for
 * writing.
 */
#include "velmor/hostmap/remote_list.h"

#include <algorithm>
#include <utility>

#include "velmor/hostmap/table_helpers.h"

namespace tovek::velmor {

RemoteList::RemoteList(std::vector<Addr> vpnAddrs_, ShouldAddFunc shouldAdd_)
    : vpnAddrs(std::move(vpnAddrs_)), shouldAdd(std::move(shouldAdd_)) {}

void RemoteList::Rebuild(std::span<const Prefix> preferredRanges) {
  std::unique_lock lk(mu);
  // The flag is cleared before collecting, so a `MarkForRebuild` that arrives during the
  // collection sets it again and the next call collects once more. Clearing it afterwards could
  // lose that mark.
  if (shouldRebuild.exchange(false, std::memory_order_acq_rel)) unlockedCollect();
  // Runs even when nothing is stale, because the order depends on the ranges passed to this call.
  unlockedSort(preferredRanges);
}

size_t RemoteList::Len(std::span<const Prefix> preferredRanges) {
  Rebuild(preferredRanges);
  // The lock is released between the rebuild and this read, so another thread may have rebuilt in
  // between, possibly with other ranges. The count describes the list at this moment and may not
  // match a later copy.
  std::shared_lock lk(mu);
  return addrs.size();
}

void RemoteList::ForEach(std::span<const Prefix> preferredRanges,
                         const std::function<void(const AddrPort&, bool)>& f) {
  Rebuild(preferredRanges);
  std::vector<AddrPort> copy;
  {
    std::shared_lock lk(mu);
    copy = addrs;
  }
  // Called outside the lock: f may send packets.
  for (const auto& a : copy) f(a, InAnyPrefix(preferredRanges, a.addr()));
}

std::vector<AddrPort> RemoteList::CopyAddrs(std::span<const Prefix> preferredRanges) {
  Rebuild(preferredRanges);
  std::shared_lock lk(mu);
  return addrs;
}

std::vector<Addr> RemoteList::CopyRelays(std::span<const Prefix> preferredRanges) {
  Rebuild(preferredRanges);
  std::shared_lock lk(mu);
  return relays;
}

void RemoteList::LearnRemote(const Addr& owner, const AddrPort& a) {
  std::unique_lock lk(mu);
  auto& e = cache[owner];
  // Whatever is not plain IPv4 goes to the v6 slot; the same test picks the family in
  // `unlockedPrependReported`.
  auto& fam = a.addr().Is4() ? e.v4 : e.v6;
  if (!fam) fam.emplace();
  fam->learned = a;
  shouldRebuild.store(true, std::memory_order_release);
}

void RemoteList::BlockRemote(const AddrPort& sender, bool relayed) {
  if (relayed) return;
  std::unique_lock lk(mu);
  if (!unlockedIsBad(sender)) badRemotes.push_back(sender);
  shouldRebuild.store(true, std::memory_order_release);
}

std::vector<AddrPort> RemoteList::CopyBlockedRemotes() const {
  std::shared_lock lk(mu);
  return badRemotes;
}

void RemoteList::ResetBlockedRemotes() {
  std::unique_lock lk(mu);
  badRemotes.clear();
  shouldRebuild.store(true, std::memory_order_release);
}

void RemoteList::RefreshFromHandshake(std::span<const Addr> addrs_) {
  std::unique_lock lk(mu);
  badRemotes.clear();
  // `shouldAdd` judges hostname results against these addresses, so changing them can change which
  // candidates pass, and a new collection is needed.
  vpnAddrs.assign(addrs_.begin(), addrs_.end());
  shouldRebuild.store(true, std::memory_order_release);
}

void RemoteList::ResetForOwner(const Addr& owner) {
  std::unique_lock lk(mu);
  // Cancelling stops further refreshes but leaves `hr` in place, so addresses it has already found
  // remain candidates. `ClearHostnameResults` is the call that removes them.
  if (hr) hr->Cancel();
  auto it = cache.find(owner);
  if (it != cache.end()) {
    if (it->second.v4) it->second.v4->reported.clear();
    if (it->second.v6) it->second.v6->reported.clear();
  }
  shouldRebuild.store(true, std::memory_order_release);
}

void RemoteList::ClearHostnameResults() {
  std::shared_ptr<HostnameResults> old;
  {
    std::unique_lock lk(mu);
    if (hr) hr->Cancel();
    // Moving empties `hr`, so the next collection skips hostnames, and carries this reference past
    // the end of the lock. Joining under `mu` would hold up users of the list for as long as a
    // lookup takes.
    old = std::move(hr);
    shouldRebuild.store(true, std::memory_order_release);
  }
  // `old` is destroyed here, outside mu: its destructor joins the refresh thread.
}

std::map<std::string, CacheCopy> RemoteList::CopyCache() const {
  std::shared_lock lk(mu);
  std::map<std::string, CacheCopy> out;
  for (const auto& [owner, e] : cache) {
    // The entry is made before the families are looked at, so an owner with no addresses still
    // shows up, with empty lists.
    CacheCopy& c = out[owner.String()];
    for (const auto* fam : {&e.v4, &e.v6}) {
      if (!*fam) continue;
      if ((*fam)->learned) c.learned.push_back(*(*fam)->learned);
      c.reported.insert(c.reported.end(), (*fam)->reported.begin(), (*fam)->reported.end());
    }
    if (e.relay) c.relay = *e.relay;
  }
  return out;
}

std::vector<Addr> RemoteList::VpnAddrs() const {
  std::shared_lock lk(mu);
  return vpnAddrs;
}

void RemoteList::unlockedSetV4(const Addr& owner, const Addr& vpnAddr, std::span<const messages::V4AddrPort> entries,
                               const V4Filter& filter) {
  shouldRebuild.store(true, std::memory_order_release);
  auto& e = cache[owner];
  if (!e.v4) e.v4.emplace();
  e.v4->reported.clear();
  // The cut comes before the filter: of 12 entries the last 2 are not looked at, and if the filter
  // refuses 3 of the first 10, 7 are stored. The family's learned address is untouched.
  for (const auto& v : entries.first(std::min(entries.size(), kMaxReported))) {
    if (filter && !filter(vpnAddr, v)) continue;
    e.v4->reported.push_back(messages::protoV4AddrPortToNetAddrPort(v));
  }
}

void RemoteList::unlockedSetV6(const Addr& owner, const Addr& vpnAddr, std::span<const messages::V6AddrPort> entries,
                               const V6Filter& filter) {
  shouldRebuild.store(true, std::memory_order_release);
  auto& e = cache[owner];
  if (!e.v6) e.v6.emplace();
  e.v6->reported.clear();
  for (const auto& v : entries.first(std::min(entries.size(), kMaxReported))) {
    if (filter && !filter(vpnAddr, v)) continue;
    e.v6->reported.push_back(messages::protoV6AddrPortToNetAddrPort(v));
  }
}

void RemoteList::unlockedSetRelay(const Addr& owner, std::span<const Addr> r) {
  shouldRebuild.store(true, std::memory_order_release);
  // An empty `r` stores an empty list, which replaces the owner's earlier relays.
  cache[owner].relay.emplace(r.begin(), r.begin() + static_cast<std::ptrdiff_t>(std::min(r.size(), kMaxReported)));
}

void RemoteList::unlockedPrependReported(const Addr& owner, const AddrPort& a) {
  shouldRebuild.store(true, std::memory_order_release);
  auto& e = cache[owner];
  auto& fam = a.addr().Is4() ? e.v4 : e.v6;
  if (!fam) fam.emplace();
  fam->reported.insert(fam->reported.begin(), a);
  // With 10 entries held, the insertion makes 11 and the resize drops the one at the back.
  // Duplicates are not checked here; sorting removes them from the candidates.
  if (fam->reported.size() > kMaxReported) fam->reported.resize(kMaxReported);
}

std::shared_ptr<HostnameResults> RemoteList::unlockedSetHostnameResults(std::shared_ptr<HostnameResults> next) {
  if (hr) hr->Cancel();
  // The caller receives the old results so that the last reference is not dropped while it still
  // holds the lock.
  std::shared_ptr<HostnameResults> old = std::exchange(hr, std::move(next));
  shouldRebuild.store(true, std::memory_order_release);
  return old;
}

bool RemoteList::unlockedIsBad(const AddrPort& a) const {
  return std::find(badRemotes.begin(), badRemotes.end(), a) != badRemotes.end();
}

void RemoteList::unlockedCollect() {
  addrs.clear();
  relays.clear();
  // Two owners may name the same address, so the lists can hold duplicates until `unlockedSort`
  // runs.
  for (const auto& [owner, e] : cache) {
    for (const auto* fam : {&e.v4, &e.v6}) {
      if (!*fam) continue;
      if ((*fam)->learned && !unlockedIsBad(*(*fam)->learned)) addrs.push_back(*(*fam)->learned);
      for (const auto& a : (*fam)->reported) {
        if (!unlockedIsBad(a)) addrs.push_back(a);
      }
    }
    if (e.relay) relays.insert(relays.end(), e.relay->begin(), e.relay->end());
  }
  if (hr) {
    for (const auto& a : hr->GetAddrs()) {
      // Hostname results are filtered here, at every collection, whereas reported entries were
      // filtered when they were stored.
      if ((!shouldAdd || shouldAdd(vpnAddrs, a)) && !unlockedIsBad(a)) addrs.push_back(a);
    }
  }
}

// Candidate order, each rule deciding only when those before it tie:
//   1. inside a preferred range first  2. IPv6 before IPv4  3. public IPv4 before private
//   4. lower address bytes             5. lower port
// then adjacent duplicates go, keeping the first.
void RemoteList::unlockedSort(std::span<const Prefix> preferredRanges) {
  // Relays are handled before the early return below, since they need sorting even when there are
  // fewer than two addresses.
  std::sort(relays.begin(), relays.end());
  relays.erase(std::unique(relays.begin(), relays.end()), relays.end());
  if (addrs.size() < 2) return;
  auto less = [&](const AddrPort& a, const AddrPort& b) {
    bool ap = InAnyPrefix(preferredRanges, a.addr()), bp = InAnyPrefix(preferredRanges, b.addr());
    if (ap != bp) return ap;
    bool a6 = !a.addr().Is4(), b6 = !b.addr().Is4();
    if (a6 != b6) return a6;
    // Both sides have the same family by now, so testing one is enough. With a private IPv4
    // address inside a preferred range, the order is that address, then IPv6, public IPv4 and the
    // other private IPv4.
    if (!a6) {
      bool aPub = !a.addr().IsPrivate(), bPub = !b.addr().IsPrivate();
      if (aPub != bPub) return aPub;
    }
    if (a.addr() != b.addr()) return a.addr() < b.addr();
    return a.port() < b.port();
  };
  std::stable_sort(addrs.begin(), addrs.end(), less);
  // std::unique compares neighbours only; this works because the order above puts entries with
  // equal address and port side by side.
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
}

}  // namespace tovek::velmor
