/*
 * Keeps a tunnel's changing state: its current underlay remote, remote list, overlay addresses,
 * connection state and last roam. The remote moves either at once, when a packet arrives from a
 * preferred range, or after TryPromoteBest has sent test requests to candidates and one of them
 * answers. Lists, addresses and roam data are copied out under mu, so callers work on them after
 * the lock is released.
 */
#include "velmor/hostmap/host_info.h"

#include "velmor/hostmap/hostmap.h"
#include "velmor/hostmap/lighthouse_hooks.h"
#include "velmor/hostmap/table_helpers.h"
#include "velmor/hostmap/tunnel_env.h"

namespace tovek::velmor {

void HostInfo::SetRemote(const AddrPort& a) {
  // An unchanged address returns before the remote list is fetched, which needs the lock.
  if (a == remote.Load()) return;
  remote.Store(a);
  auto rl = Remotes();
  if (rl && !vpnAddrs.empty()) rl->LearnRemote(vpnAddrs[0], a);
}

// True only when the remote was replaced. A tunnel without a valid remote takes the packet's
// address whatever its range and records no roam; otherwise the move must be from outside the
// preferred ranges to inside them.
bool HostInfo::SetRemoteIfPreferred(const HostMap& hm, const ViaSender& via) {
  if (via.IsRelayed) return false;
  AddrPort cur = GetRemote();
  if (cur.IsValid()) {
    auto ranges = hm.GetPreferredRanges();
    if (InAnyPrefix(*ranges, cur.addr())) return false;
    if (!InAnyPrefix(*ranges, via.UdpAddr.addr())) return false;
    SetLastRoam(hm.clock().Now(), cur);
  }
  SetRemote(via.UdpAddr);
  return true;
}

// Counts calls and acts on multiples: with TryPromoteEvery at 1000, calls 1000, 2000 and so on
// send test requests. Zero turns that part off, and a zero ReQueryEvery does the same for the
// lighthouse query.
void HostInfo::TryPromoteBest(const HostMap& hm, TunnelEnv& env) {
  uint32_t c = promoteCounter.fetch_add(1, std::memory_order_relaxed) + 1;
  uint32_t every = env.TryPromoteEvery();
  if (every != 0 && c % every == 0) {
    AddrPort cur = GetRemote();
    auto ranges = hm.GetPreferredRanges();
    // Already on a preferred address: this ends the whole call, including the re-query check
    // below.
    if (cur.IsValid() && InAnyPrefix(*ranges, cur.addr())) return;
    if (auto rl = Remotes()) {
      // A reply from a better address moves the tunnel there through roaming.
      rl->ForEach(*ranges, [&](const AddrPort& a, bool preferred) {
        // With a current remote only preferred candidates are tried; without one, the whole list
        // is.
        if (cur.IsValid() && (!a.IsValid() || !preferred)) return;
        env.SendTo(header::kTest, header::kTestRequest, *this, a, {});
      });
    }
  }
  uint32_t rq = env.ReQueryEvery();
  if (rq == 0 || c % rq != 0) return;
  LighthouseHooks* lh = env.Lighthouse();
  if (lh == nullptr || vpnAddrs.empty()) return;
  int64_t now = hm.clock().UnixNanos();
  // The call count alone could bring queries close together on a busy tunnel, so a deadline also
  // spaces them by ReQueryWait.
  if (now < nextLHQuery.load(std::memory_order_relaxed)) return;
  nextLHQuery.store(now + env.ReQueryWait().count(), std::memory_order_relaxed);
  if (lh->AmLighthouse() || lh->IsLighthouseAddr(vpnAddrs[0])) return;
  lh->QueryServer(vpnAddrs[0]);
}

void HostInfo::buildNetworks(const PrefixSet& myVpnNetworks, const cert::Certificate& c) {
  const auto& nets = c.Networks();
  const auto& unsafe = c.UnsafeNetworks();
  if (nets.size() == 1 && unsafe.empty() && myVpnNetworks.Contains(nets[0].addr())) {
    networks = nullptr;  // the firewall compares against vpnAddrs[0]
    return;
  }
  PrefixTable<NetworkType>::Builder b;
  for (const auto& n : nets) {
    Addr a = n.addr();
    // Only the peer's own address goes in, not its subnet: an IPv4 network given as /24 becomes a
    // /32 entry. Unsafe networks below keep their full prefix.
    b.Insert(Prefix(a, a.BitLen()), myVpnNetworks.Contains(a) ? NetworkType::kVPN : NetworkType::kVPNPeer);
  }
  for (const auto& n : unsafe) b.Insert(n, NetworkType::kUnsafe);
  networks = std::make_shared<const PrefixTable<NetworkType>>(b.Build());
}

Logger HostInfo::logger(const Logger& base) const {
  auto cert = GetCert();
  auto addrs = CopyVpnAddrs();
  if (cert && cert->Certificate) {
    return base.With({{"vpnAddrs", ListText(addrs)},
                      {"localIndex", localIndexId.load()},
                      {"remoteIndex", remoteIndexId.load()},
                      {"certName", cert->Certificate->Name()}});
  }
  return base.With({{"vpnAddrs", ListText(addrs)},
                    {"localIndex", localIndexId.load()},
                    {"remoteIndex", remoteIndexId.load()}});
}

// The release store publishes the pointer only after the state behind it is built. On a second
// call the new state is destroyed and the first stays.
void HostInfo::SetConnectionState(std::unique_ptr<noise::ConnectionState> c) {
  std::lock_guard lk(mu);
  if (csOwner) return;  // set once: packet tasks may hold the published pointer
  csOwner = std::move(c);
  cs.store(csOwner.get(), std::memory_order_release);
}

cert::CachedCertificatePtr HostInfo::GetCert() const {
  auto* c = ConnectionState();
  return c ? c->peerCert : nullptr;
}

// The returned shared_ptr keeps the list alive even if SetRemotes replaces it meanwhile.
std::shared_ptr<RemoteList> HostInfo::Remotes() const {
  std::lock_guard lk(mu);
  return remotes;
}

void HostInfo::SetRemotes(std::shared_ptr<RemoteList> rl) {
  std::lock_guard lk(mu);
  remotes = std::move(rl);
}

std::vector<Addr> HostInfo::CopyVpnAddrs() const {
  std::lock_guard lk(mu);
  return vpnAddrs;
}

void HostInfo::SetVpnAddrs(std::vector<Addr> a) {
  std::lock_guard lk(mu);
  vpnAddrs = std::move(a);
}

// Time and address are read under one lock, so they belong to the same roam.
std::pair<std::chrono::steady_clock::time_point, AddrPort> HostInfo::LastRoam() const {
  std::lock_guard lk(mu);
  return {lastRoam, lastRoamRemote};
}

void HostInfo::SetLastRoam(std::chrono::steady_clock::time_point t, const AddrPort& from) {
  std::lock_guard lk(mu);
  lastRoam = t;
  lastRoamRemote = from;
}

}  // namespace tovek::velmor
