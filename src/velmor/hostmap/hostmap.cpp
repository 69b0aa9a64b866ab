/*
 * Keeps the live tunnels findable by local index, remote index, relay index and overlay address,
 * and keeps those tables consistent as tunnels come and go. Public lookups and walks take the
 * shared lock themselves, while the `unlocked` forms rely on a lock the caller already holds.
 * Adding, promoting and deleting all maintain one pairing: `Hosts` names the primary for an
 * address, and `moreHosts` holds the ordered list only while there are at least two. Deleting a
 * peer's last tunnel also marks the relays that depended on it as disestablished. Preferred ranges
 * are separate, published as a whole under their own mutex.
 */
#include "velmor/hostmap/hostmap.h"

#include <algorithm>
#include <shared_mutex>

#include "velmor/hostmap/lighthouse_hooks.h"
#include "velmor/hostmap/table_helpers.h"
#include "velmor/hostmap/tunnel_env.h"

namespace tovek::velmor {

const Error ErrUnableToFindHost = Error::Sentinel("unable to find host");
const Error ErrUnableToFindHostWithRelay = Error::Sentinel("unable to find host with relay");

namespace {

std::vector<Prefix> loadRanges(const Logger& l, const config::C& c) {
  std::vector<Prefix> out;
  for (const auto& s : c.GetStringSlice("preferred_ranges", {})) {
    auto p = Prefix::Parse(s);
    if (!p) {
      l.Warn("Failed to parse preferred ranges, ignoring", {{"range", s}, {"error", p.error()}});
      continue;
    }
    out.push_back(p->Masked());
  }
  return out;
}

}  // namespace

HostMap::HostMap(Logger log, const Clock& clock, std::vector<Prefix> ranges, metrics::Registry& reg)
    : l(std::move(log)),
      clock_(clock),
      preferredRanges(std::make_shared<const std::vector<Prefix>>(std::move(ranges))),
      gHosts(reg.GetOrRegisterGauge("hostmap.main.hosts")),
      gIndexes(reg.GetOrRegisterGauge("hostmap.main.indexes")),
      gRemoteIndexes(reg.GetOrRegisterGauge("hostmap.main.remoteIndexes")),
      gRelayIndexes(reg.GetOrRegisterGauge("hostmap.main.relayIndexes")) {}

std::unique_ptr<HostMap> HostMap::NewHostMapFromConfig(Logger l, config::C& c, const Clock& clock,
                                                       metrics::Registry& reg) {
  auto hm = std::make_unique<HostMap>(l, clock, loadRanges(l, c), reg);
  HostMap* self = hm.get();
  // The callback captures the object's address, which does not change when the unique_ptr is
  // handed to the caller.
  c.RegisterReloadCallback([self](config::C& cc) { self->reload(cc, false); });
  l.Info("Main HostMap created", {{"preferredRanges", ListText(*hm->GetPreferredRanges())}});
  return hm;
}

void HostMap::reload(config::C& c, bool initial) {
  if (!initial && !c.HasChanged("preferred_ranges")) return;
  auto r = loadRanges(l, c);
  l.Info("preferred_ranges changed", {{"preferredRanges", ListText(r)}});
  SetPreferredRanges(std::move(r));
}

// Publishes a whole new list instead of editing the old one, so a reader still holding the
// previous shared_ptr keeps a complete list.
void HostMap::SetPreferredRanges(std::vector<Prefix> r) {
  std::lock_guard lk(rangesMu);
  preferredRanges.Store(std::make_shared<const std::vector<Prefix>>(std::move(r)));
}

HostInfoPtr HostMap::QueryIndex(uint32_t index) const {
  std::shared_lock lk(mu);
  return unlockedQueryIndex(index);
}

HostInfoPtr HostMap::QueryRelayIndex(uint32_t index) const {
  std::shared_lock lk(mu);
  const HostInfoPtr* h = Relays.Find(index);
  return h ? *h : nullptr;
}

HostInfoPtr HostMap::QueryReverseIndex(uint32_t index) const {
  std::shared_lock lk(mu);
  return unlockedQueryReverseIndex(index);
}

HostInfoPtr HostMap::QueryVpnAddr(const Addr& vpnAddr) const {
  std::shared_lock lk(mu);
  return unlockedQueryVpnAddr(vpnAddr);
}

// The shared lock is already released when QueryVpnAddr returns, so promotion runs without it; the
// local shared_ptr keeps the tunnel alive meanwhile.
HostInfoPtr HostMap::queryVpnAddr(const Addr& vpnAddr, TunnelEnv* env) const {
  HostInfoPtr h = QueryVpnAddr(vpnAddr);
  if (h) MaybePromote(*h, env);
  return h;
}

// A null `env` turns promotion off. Missing lighthouse hooks count as not being a lighthouse, so
// promotion still runs then.
void HostMap::MaybePromote(HostInfo& h, TunnelEnv* env) const {
  if (env == nullptr) return;
  LighthouseHooks* lh = env->Lighthouse();
  if (lh == nullptr || !lh->AmLighthouse()) h.TryPromoteBest(*this, *env);
}

HostInfoPtr HostMap::unlockedQueryIndex(uint32_t index) const {
  const HostInfoPtr* h = Indexes.Find(index);
  return h ? *h : nullptr;
}

HostInfoPtr HostMap::unlockedQueryReverseIndex(uint32_t index) const {
  const HostInfoPtr* h = RemoteIndexes.Find(index);
  return h ? *h : nullptr;
}

HostInfoPtr HostMap::unlockedQueryVpnAddr(const Addr& a) const {
  const HostInfoPtr* h = Hosts.Find(a);
  return h ? *h : nullptr;
}

const std::vector<HostInfoPtr>* HostMap::unlockedMoreHosts(const Addr& a) const {
  auto it = moreHosts.find(a);
  return it == moreHosts.end() ? nullptr : &it->second;
}

Result<std::pair<HostInfoPtr, RelayPtr>> HostMap::QueryVpnAddrsRelayFor(std::span<const Addr> targets,
                                                                          const Addr& relayAddr) const {
  std::shared_lock lk(mu);
  const HostInfoPtr* primary = Hosts.Find(relayAddr);
  if (primary == nullptr) return ErrUnableToFindHost;
  std::span<const HostInfoPtr> candidates(primary, 1);
  // The longer list already starts with the primary, so it replaces the one-element span instead
  // of being appended to it. Both spans point into the tables and hold only under the lock.
  if (auto* more = unlockedMoreHosts(relayAddr)) candidates = *more;
  for (const auto& h : candidates) {
    // Tunnels are the outer loop: a primary with a relay for the last target wins over an older
    // tunnel with one for the first.
    for (const auto& t : targets) {
      RelayPtr r = h->relayState.QueryRelayForByIp(t);
      if (r && r->State == kEstablished) return std::pair{h, r};
    }
  }
  return ErrUnableToFindHostWithRelay;
}

// Moves `h` to the front without duplicating it: [A, B, C] with C becomes [C, A, B], and a lone
// primary A with B becomes [B, A]. The result may hold just `h`, which the callers must then erase
// from `moreHosts`. The returned reference lives only as long as that map entry.
std::vector<HostInfoPtr>& HostMap::unlockedFront(const Addr& a, const HostInfoPtr& h) {
  std::vector<HostInfoPtr> list;
  if (auto it = moreHosts.find(a); it != moreHosts.end()) {
    list = std::move(it->second);
  } else if (const HostInfoPtr* primary = Hosts.Find(a)) {
    list.push_back(*primary);
  }
  list.erase(std::remove(list.begin(), list.end(), h), list.end());
  list.insert(list.begin(), h);
  Hosts[a] = list[0];
  auto& stored = moreHosts[a];
  stored = std::move(list);
  return stored;
}

void HostMap::unlockedAddHostInfo(const HostInfoPtr& h, TunnelEnv* env) {
  for (const auto& a : h->vpnAddrs) {
    if (!Hosts.Contains(a)) {
      Hosts[a] = h;
      continue;
    }
    std::vector<HostInfoPtr>& list = unlockedFront(a, h);
    // Happens when `h` was already the sole tunnel here, for example when it is added twice; the
    // one-element list must not stay.
    if (list.size() < 2) {
      moreHosts.erase(a);
      continue;
    }
    if (list.size() > kMaxHostsPerAddr) {
      HostInfoPtr oldest = list.back();  // keep it alive while it is deleted
      // With a limit of five, the sixth tunnel pushes out the last in the list. It leaves all of
      // its addresses and the index tables, not just this address, and the call edits `list`
      // itself.
      unlockedDeleteHostInfo(*oldest);
    }
  }
  // Written after the evictions, so an evicted tunnel with the same index cannot erase the new
  // entry. A previous holder of the index is simply replaced.
  Indexes[h->localIndexId.load()] = h;
  RemoteIndexes[h->remoteIndexId.load()] = h;
  h->out.store(true, std::memory_order_relaxed);
  if (env) env->OnTunnelAdded(h->localIndexId.load());
  if (l.Enabled(LogLevel::Debug)) {
    l.Debug("Hostmap vpnIp added",
            {{"hostMap", fmt::format("{{vpnAddrs: {}, mapTotalSize: {}, hostinfo: {{existing: true, localIndexId: {}, "
                                     "vpnAddrs: {}}}}}",
                                     ListText(h->vpnAddrs), Hosts.size(), h->localIndexId.load(),
                                     ListText(h->vpnAddrs))}});
  }
}

bool HostMap::unlockedMakePrimary(const HostInfoPtr& h) {
  // Requires the index to lead to this very object, so a tunnel deleted meanwhile is not put back
  // into the address tables.
  const HostInfoPtr* byIndex = Indexes.Find(h->localIndexId.load());
  if (byIndex == nullptr || *byIndex != h) return false;
  for (const auto& a : h->vpnAddrs) {
    const HostInfoPtr* primary = Hosts.Find(a);
    if (primary != nullptr && *primary == h) continue;
    if (unlockedFront(a, h).size() < 2) moreHosts.erase(a);
  }
  return true;
}

void HostMap::MakePrimary(const HostInfoPtr& h) {
  auto lk = WriteLock();
  unlockedMakePrimary(h);
}

// Removes `h` by object identity, so a stale record cannot remove its successor. The caller must
// hold its own reference, because the erasures may drop the tables' last ones while `h` is still
// read below. One address with another tunnel left is enough to make the result false.
bool HostMap::unlockedDeleteHostInfo(const HostInfo& h) {
  bool final = true;
  for (const auto& a : h.vpnAddrs) {
    if (auto mit = moreHosts.find(a); mit != moreHosts.end()) {
      auto& list = mit->second;
      list.erase(std::remove_if(list.begin(), list.end(), [&](const HostInfoPtr& p) { return p.get() == &h; }),
                 list.end());
      if (!list.empty()) {
        // The next tunnel takes over. From [A, B, C], deleting A gives primary B and list [B, C];
        // deleting B then leaves C in `Hosts` alone and drops the list.
        Hosts[a] = list[0];
        final = false;
        if (list.size() < 2) moreHosts.erase(mit);
      } else {
        moreHosts.erase(mit);
        Hosts.Erase(a);
      }
      continue;
    }
    if (const HostInfoPtr* primary = Hosts.Find(a)) {
      if (primary->get() == &h) {
        Hosts.Erase(a);
      } else {
        final = false;
      }
    }
  }
  // A later tunnel may have taken over this slot with the same remote index, so the entry goes
  // only if it still points to `h`.
  if (const HostInfoPtr* p = RemoteIndexes.Find(h.remoteIndexId.load()); p && p->get() == &h) {
    RemoteIndexes.Erase(h.remoteIndexId.load());
  }
  // Only our own entry goes: a stale record (already evicted) must not take a reused index's
  // new owner with it.
  if (const HostInfoPtr* p = Indexes.Find(h.localIndexId.load()); p && p->get() == &h) {
    Indexes.Erase(h.localIndexId.load());
  }
  FreshIfEmpty(Hosts);
  FreshIfEmpty(moreHosts);
  FreshIfEmpty(RemoteIndexes);
  FreshIfEmpty(Indexes);

  if (l.Enabled(LogLevel::Debug)) {
    l.Debug("Hostmap hostInfo deleted",
            {{"hostMap", fmt::format("{{mapTotalSize: {}, vpnAddrs: {}, indexNumber: {}, remoteIndexNumber: {}}}",
                                     Hosts.size(), ListText(h.vpnAddrs), h.localIndexId.load(),
                                     h.remoteIndexId.load())}});
  }

  // While another tunnel to the peer remains, its relays are left alone. Otherwise each tunnel to
  // the peers involved, older ones included, has its relay for this peer's first address
  // disestablished, and QueryVpnAddrsRelayFor then passes over it.
  if (final && !h.vpnAddrs.empty()) {
    const Addr& me = h.vpnAddrs[0];
    auto tearDownAt = [&](const Addr& peer) {
      const HostInfoPtr* primary = Hosts.Find(peer);
      if (primary == nullptr) return;
      std::span<const HostInfoPtr> hosts(primary, 1);
      if (auto* more = unlockedMoreHosts(peer)) hosts = *more;
      for (const auto& rh : hosts) rh->relayState.UpdateRelayForByIpState(me, kDisestablished);
    };
    for (const auto& relay : h.relayState.CopyRelayIps()) tearDownAt(relay);
    for (const auto& r : h.relayState.CopyAllRelayFor()) {
      if (r->Type == kForwardingType) tearDownAt(r->PeerAddr);
    }
  }
  // Runs even when the peer has other tunnels, since these indexes lead to this tunnel object and
  // would otherwise keep it reachable and alive.
  for (uint32_t idx : h.relayState.CopyRelayForIdxs()) {
    if (const HostInfoPtr* p = Relays.Find(idx); p && p->get() == &h) Relays.Erase(idx);
  }
  return final;
}

bool HostMap::DeleteHostInfo(const HostInfo& h) {
  auto lk = WriteLock();
  return unlockedDeleteHostInfo(h);
}

// Visits primaries only, and once per address: a tunnel that is primary for two addresses is
// passed to `f` twice.
void HostMap::ForEachVpnAddr(const std::function<void(const HostInfoPtr&)>& f) const {
  std::shared_lock lk(mu);
  Hosts.ForEach([&](const Addr&, const HostInfoPtr& h) { f(h); });
}

// Also reaches the older tunnels that ForEachVpnAddr leaves out.
void HostMap::ForEachIndex(const std::function<void(const HostInfoPtr&)>& f) const {
  std::shared_lock lk(mu);
  Indexes.ForEach([&](uint32_t, const HostInfoPtr& h) { f(h); });
}

// One lock covers all four sizes, so they describe the same moment. The hosts gauge counts
// addresses, not tunnels: one peer with two addresses and three tunnels, each with its own local
// index, adds 2 to hosts and 3 to indexes.
void HostMap::EmitStats() {
  std::shared_lock lk(mu);
  gHosts->Update(static_cast<int64_t>(Hosts.size()));
  gIndexes->Update(static_cast<int64_t>(Indexes.size()));
  gRemoteIndexes->Update(static_cast<int64_t>(RemoteIndexes.size()));
  gRelayIndexes->Update(static_cast<int64_t>(Relays.size()));
}

}  // namespace tovek::velmor
