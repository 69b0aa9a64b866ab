// 1. tick: advance the traffic wheel to now  2. per expired local index, decide under the host
// map's read lock (makeTrafficDecision)  3. act with no lock held (doTrafficCheck)  4. forget the
// tunnel's served relay indexes from the used set.
#include "velmor/runtime/connection_manager.h"

#include <algorithm>

#include "velmor/cert/cert.h"
#include "velmor/hostmap/table_helpers.h"
#include "velmor/lighthouse/punchy.h"
#include "velmor/runtime/interface.h"
#include "velmor/runtime/relay_manager.h"

namespace tovek::velmor {

namespace {

using namespace std::chrono_literals;

// With these defaults, a tunnel that sends but hears nothing is tested at its next check, at most
// about 5 seconds away, and removed about 10 seconds after that test if it stays silent.
constexpr Duration kDefaultCheckInterval = 5s;
constexpr Duration kDefaultPendingDeletionInterval = 10s;
// Upper bound on the step of the wheel and of the `Start` loop. Configured intervals are at least
// one second, so with them the step is 500ms; shorter intervals passed to the constructor make it
// finer.
constexpr Duration kMaxTick = 500ms;

// Settings are whole seconds, so the default goes in as a plain count (5s as 5) and the result is
// turned back into a duration.
Duration intervalSetting(const Logger& l, const config::C& c, std::string_view key, Duration def) {
  int64_t v = c.GetInt(key, std::chrono::duration_cast<std::chrono::seconds>(def).count());
  if (v <= 0) {
    // A zero tick would stop the wheel.
    l.Warn("Invalid timer setting, using the default", {{"key", key}, {"value", v}, {"default", def}});
    return def;
  }
  return std::chrono::seconds(v);
}

// The doubled braces are fmt escapes: ("alive", "passive") gives
// {"method":"passive","state":"alive"}. Nothing is escaped, so pass plain words.
std::string tunnelCheck(std::string_view state, std::string_view method) {
  return fmt::format("{{\"method\":\"{}\",\"state\":\"{}\"}}", method, state);
}

// Compares signatures, not pointers, because a reload builds new certificate objects even when the
// certificate itself is unchanged.
bool sameSignature(const cert::Certificate& a, const cert::Certificate& b) { return a.Signature() == b.Signature(); }

// Null means that version is not loaded, or is not a known one.
std::shared_ptr<const cert::Certificate> certOfVersion(const pki::CertState& cs, cert::Version v) {
  switch (v) {
    case cert::Version::k1:
      return cs.v1Cert;
    case cert::Version::k2:
      return cs.v2Cert;
    default:
      return nullptr;
  }
}

}  // namespace

// The wheel steps at the shortest of the three durations and spans the longer interval, as entries
// are added with either one.
ConnectionManager::ConnectionManager(Logger log, HostMap& hm, Punchy& p, const Clock& clk, Duration check,
                                     Duration pending)
    : hostMap(hm),
      clock(clk),
      trafficTimer(std::min({kMaxTick, check, pending}), std::max(check, pending)),
      punchy(p),
      checkInterval(check),
      pendingDeletionInterval(pending),
      l(std::move(log)),
      out(kOutSize) {
  // The wheel counts from here: tunnels added before the first tick still expire on time.
  trafficTimer.Advance(clock.Now());
}

ConnectionManager::~ConnectionManager() {
  // The registered callback holds a pointer to this object. A manager constructed directly,
  // without the factory, has no guard to clear.
  if (reloadGuard) reloadGuard->Clear();
}

std::unique_ptr<ConnectionManager> ConnectionManager::newConnectionManagerFromConfig(Logger l, config::C& c,
                                                                                   HostMap& hm, Punchy& punchy) {
  Duration check = intervalSetting(l, c, "timers.connection_alive_interval", kDefaultCheckInterval);
  Duration pending = intervalSetting(l, c, "timers.pending_deletion_interval", kDefaultPendingDeletionInterval);
  auto cm = std::make_unique<ConnectionManager>(l, hm, punchy, hm.clock(), check, pending);
  // The first call reads both tunnel settings whether or not they changed. The two timer intervals
  // are fixed above, and `reload` does not read them again.
  cm->reload(c, true);
  cm->reloadGuard = ReloadGuard<ConnectionManager>::Register(c, cm.get(), &ConnectionManager::reload);
  return cm;
}

// May run while a tick is in progress: both settings are atomics, and `isInactive` loads them
// afresh at each check.
void ConnectionManager::reload(config::C& c, bool initial) {
  if (initial || c.HasChanged("tunnels.inactivity_timeout")) {
    Duration old(inactivityTimeout.load());
    Duration next = c.GetDuration("tunnels.inactivity_timeout", 10min);
    inactivityTimeout.store(next.count());
    if (!initial) l.Info("Inactivity timeout has changed", {{"oldDuration", old}, {"newDuration", next}});
  }
  if (initial || c.HasChanged("tunnels.drop_inactive")) {
    bool old = dropInactive.load();
    bool next = c.GetBool("tunnels.drop_inactive", false);
    dropInactive.store(next);
    if (!initial) l.Info("Drop inactive setting has changed", {{"oldBool", old}, {"newBool", next}});
  }
}

void ConnectionManager::Start(const Context& ctx) {
  const Duration tick = std::min({kMaxTick, checkInterval, pendingDeletionInterval});
  while (!ctx.WaitFor(tick)) Tick();
}

void ConnectionManager::Tick() {
  // One tick at a time: the checks below share the scratch buffers `nb` and `out`.
  std::lock_guard lk(tickMu);
  // Until the interface is set the wheel is not advanced, so entries that fall due wait in it and
  // are not lost.
  if (intf == nullptr) return;
  auto now = clock.Now();
  trafficTimer.Advance(now);
  while (auto idx = trafficTimer.Purge()) doTrafficCheck(*idx, now);
}

void ConnectionManager::RelayUsed(uint32_t relayIndex) {
  {
    // Most useful when the index is already recorded: callers then share the lock and do not hold
    // each other up. Two callers may both miss and go on to insert, which is harmless in a set.
    std::shared_lock lk(relayUsedLock);
    if (relayUsed.count(relayIndex) != 0) return;
  }
  std::unique_lock lk(relayUsedLock);
  relayUsed.insert(relayIndex);
}

// "Used" means since the last check of the tunnel that owns the index, as `doTrafficCheck` erases
// the entries it finds there.
bool ConnectionManager::WasRelayUsed(uint32_t relayIndex) const {
  std::shared_lock lk(relayUsedLock);
  return relayUsed.count(relayIndex) != 0;
}

// Picks what to do with one tunnel, testing the certificate first, then the message counter, then
// traffic since the last check. The wheel forgets an index once it has expired, so each path that
// keeps the tunnel must add it again; the paths that do not are those that close or delete it or
// no longer find it. The returned `h` keeps the host alive after the read lock is released.
ConnectionManager::decision ConnectionManager::makeTrafficDecision(uint32_t localIndex,
                                                                   std::chrono::steady_clock::time_point now) {
  decision dec;
  auto lk = hostMap.ReadLock();
  HostInfoPtr h = hostMap.unlockedQueryIndex(localIndex);
  // Wheel entries are not cancelled when a tunnel goes away, so a stale index simply ends here.
  if (!h) {
    l.Debug("Not found in hostmap", {{"localIndex", localIndex}});
    return dec;
  }
  dec.h = h;
  // Certificate validity is judged by wall time, while idle time uses the steady clock and is not
  // moved by clock changes.
  if (isInvalidCertificate(clock.WallNow(), *h)) {
    dec.d = trafficDecision::closeTunnel;
    return dec;
  }
  noise::ConnectionState* cs = h->ConnectionState();
  // No close message for this one: sealing it would need another counter value.
  if (cs != nullptr && cs->CounterExhausted()) {
    h->logger(l).Error("Dropping tunnel, message counter is exhausted");
    dec.d = trafficDecision::deleteTunnel;
    return dec;
  }

  dec.primary = h->vpnAddrs.empty() ? nullptr : hostMap.unlockedQueryVpnAddr(h->vpnAddrs[0]);
  // A host with no address, or whose address has no entry in the map, counts as the main one too.
  const bool mainHostInfo = !dec.primary || dec.primary == h;
  // Reads and clears in one step, so a packet that arrives meanwhile is either seen now or left
  // for the next check, never lost.
  const bool in = h->in.exchange(false, std::memory_order_relaxed);
  const bool outTraffic = h->out.exchange(false, std::memory_order_relaxed);
  const int64_t nowNs = now.time_since_epoch().count();
  // Stamped here and not per packet, so idle time is measured from the last check that saw
  // traffic.
  if (in || outTraffic) h->lastUsed.store(nowNs, std::memory_order_relaxed);

  if (in) {
    if (l.Enabled(LogLevel::Debug)) {
      h->logger(l).Debug("Tunnel status", {{"tunnelCheck", tunnelCheck("alive", "passive")}});
    }
    // Any incoming packet, such as the answer to a test, rescues a tunnel that was marked for
    // deletion.
    h->pendingDeletion.store(false, std::memory_order_relaxed);
    if (mainHostInfo) {
      dec.d = trafficDecision::tryRehandshake;
    } else if (shouldSwapPrimary(*h)) {
      dec.d = trafficDecision::swapPrimary;
    } else {
      dec.d = trafficDecision::migrateRelays;
    }
    trafficTimer.Add(localIndex, checkInterval);
    // Traffic in one direction only: with nothing sent lately, a punch stands in for the outgoing
    // packet that keeps the NAT mapping open.
    if (!outTraffic) dec.punch = punchKind::one;
    return dec;
  }

  // Marked at the previous check and still nothing received, so the grace period is over, even if
  // we kept sending.
  if (h->pendingDeletion.load(std::memory_order_relaxed)) {
    h->logger(l).Info("Tunnel status", {{"tunnelCheck", tunnelCheck("dead", "active")}});
    dec.d = trafficDecision::deleteTunnel;
    return dec;
  }

  if (mainHostInfo && cs != nullptr && !outTraffic) {
    auto [inactive, idle] = isInactive(*h, now);
    if (inactive) {
      h->logger(l).Info("Dropping tunnel due to inactivity", {{"inactiveDuration", idle}, {"primary", true}});
      dec.d = trafficDecision::closeTunnel;
      return dec;
    }
    // Nothing either way: keep the NAT mapping open and look again later.
    dec.punch = punchKind::one;
    // `pendingDeletion` stays as it is: silence on both sides is no sign of a dead peer.
    trafficTimer.Add(localIndex, checkInterval);
    return dec;
  }
  if (mainHostInfo && cs != nullptr) {
    // Sending but hearing nothing: test the tunnel, and give it until the pending deletion.
    dec.punch = punchKind::all;
    if (l.Enabled(LogLevel::Debug)) {
      h->logger(l).Debug("Tunnel status", {{"tunnelCheck", tunnelCheck("testing", "active")}});
    }
    dec.d = trafficDecision::sendTestPacket;
  } else if (l.Enabled(LogLevel::Debug)) {
    // Not the primary, or no connection state: no test is sent, but the mark below still applies.
    // This is how a replaced tunnel disappears once the peer stops using it.
    h->logger(l).Debug("Hostinfo sadness");
  }
  h->pendingDeletion.store(true, std::memory_order_relaxed);
  // With the defaults: tested and marked at 5s, looked at again at 15s, and deleted then unless
  // something came in between.
  trafficTimer.Add(localIndex, pendingDeletionInterval);
  return dec;
}

void ConnectionManager::doTrafficCheck(uint32_t localIndex, std::chrono::steady_clock::time_point now) {
  decision dec = makeTrafficDecision(localIndex, now);
  if (!dec.h) return;
  HostInfo& h = *dec.h;
  switch (dec.punch) {
    case punchKind::one:
      punchy.SendPunch(h);
      break;
    case punchKind::all:
      punchy.SendPunchToAll(h);
      break;
    case punchKind::none:
      break;
  }
  switch (dec.d) {
    case trafficDecision::deleteTunnel:
      // The peer is gone or the tunnel unusable: no message, just forget it.
      intf->closeTunnel(dec.h);
      break;
    case trafficDecision::closeTunnel:
      // Sent first, while the tunnel is still in place to carry it.
      intf->SendMessageToHostInfo(header::kCloseTunnel, header::kNone, h, {}, nb, out);
      intf->closeTunnel(dec.h);
      break;
    case trafficDecision::swapPrimary: {
      // The read lock of the decision is already released; asking for the write lock while holding
      // it would block forever.
      auto lk = hostMap.WriteLock();
      // Only if nobody changed the primary since the decision.
      if (!h.vpnAddrs.empty() && hostMap.unlockedQueryVpnAddr(h.vpnAddrs[0]) == dec.primary) {
        hostMap.unlockedMakePrimary(dec.h);
      }
      break;
    }
    case trafficDecision::migrateRelays:
      migrateRelayUsed(dec.h, dec.primary);
      break;
    case trafficDecision::tryRehandshake:
      tryRehandshake(dec.h);
      break;
    case trafficDecision::sendTestPacket:
      intf->SendMessageToHostInfo(header::kTest, header::kTestRequest, h, {}, nb, out);
      break;
    case trafficDecision::doNothing:
      break;
  }
  // Must follow the switch: `migrateRelayUsed` asks which of these indexes were used, and clearing
  // them earlier would make it skip relays that are carrying traffic.
  auto served = h.relayState.CopyRelayForIdxs();
  // Spares tunnels without relays the exclusive lock, which would hold up `RelayUsed`.
  if (served.empty()) return;
  std::unique_lock lk(relayUsedLock);
  for (uint32_t idx : served) relayUsed.erase(idx);
}

// Verifies against the pool in force now, so a reloaded CA set or blocklist reaches live tunnels
// at their next check. A peer without a certificate, or a missing pool, gives no ground for
// closing.
bool ConnectionManager::isInvalidCertificate(std::chrono::system_clock::time_point now, const HostInfo& h) const {
  auto peer = h.GetCert();
  if (!peer || !peer->Certificate) return false;
  auto pool = intf->GetCAPool();
  if (!pool) return false;
  Error err = pool->VerifyCachedCertificate(now, *peer);
  if (!err) return false;
  // A blocked certificate closes the tunnel whatever the configuration says; other failures, such
  // as expiry, do so only when `DisconnectInvalid` is on.
  if (err.Is(cert::kErrBlockListed)) {
    h.logger(l).Info("Remote certificate is blocked, tearing down the tunnel",
                     {{"error", err}, {"fingerprint", peer->Fingerprint}});
    return true;
  }
  if (!intf->DisconnectInvalid()) return false;
  h.logger(l).Info("Remote certificate is no longer valid, tearing down the tunnel",
                   {{"error", err}, {"fingerprint", peer->Fingerprint}});
  return true;
}

std::pair<bool, Duration> ConnectionManager::isInactive(const HostInfo& h,
                                                        std::chrono::steady_clock::time_point now) const {
  if (!dropInactive.load()) return {false, Duration::zero()};
  // `lastUsed` is a raw steady-clock count, the same form in which `makeTrafficDecision` stores
  // it. The limit is inclusive: with a 10 minute timeout, exactly 600 seconds idle is inactive.
  Duration idle = now.time_since_epoch() - Duration(h.lastUsed.load(std::memory_order_relaxed));
  return {idle >= Duration(inactivityTimeout.load()), idle};
}

bool ConnectionManager::shouldSwapPrimary(const HostInfo& h) const {
  // Both ends would swap otherwise: the one with the lower address decides.
  if (h.vpnAddrs.empty() || intf->myVpnAddrs.empty() || h.vpnAddrs[0] < intf->myVpnAddrs[0]) return false;
  noise::ConnectionState* cs = h.ConnectionState();
  if (cs == nullptr || !cs->myCert) return false;
  // A tunnel past this count would be due for a new handshake as soon as it became the primary.
  if (cs->MessageCounter() >= kRehandshakeCounter) return false;
  auto state = intf->GetCertState();
  auto crt = state ? certOfVersion(*state, cs->myCert->Version()) : nullptr;
  if (!crt) return true;
  return sameSignature(*crt, *cs->myCert);
}

// Runs for a primary tunnel that is receiving traffic and starts at most one handshake, for the
// first reason that applies. The tunnel stays in use meanwhile, and the question is asked again at
// later checks while it remains the primary.
void ConnectionManager::tryRehandshake(const HostInfoPtr& hp) {
  HostInfo& h = *hp;
  noise::ConnectionState* cs = h.ConnectionState();
  auto state = intf->GetCertState();
  if (cs == nullptr || !cs->myCert || !state || h.vpnAddrs.empty()) return;
  const cert::Version v = cs->myCert->Version();
  const Addr peer = h.vpnAddrs[0];
  auto crt = certOfVersion(*state, v);
  const std::string addrs = ListText(h.vpnAddrs);
  HandshakeManager& hm = intf->GetHandshakeManager();

  if (!crt) {
    l.Info("Re-handshaking with remote",
           {{"vpnAddrs", addrs}, {"version", static_cast<int>(v)}, {"reason", "local certificate removed"}});
    hm.StartHandshake(peer, nullptr);
    return;
  }
  if (cs->peerCert && cs->peerCert->Certificate) {
    const cert::Version pv = cs->peerCert->Certificate->Version();
    // Example: this tunnel uses our v1 certificate, the peer shows v2 and we have a v2 loaded, so
    // the handshake is repeated with 2. Without a v2 of our own, the reasons below are tried
    // instead.
    if (static_cast<int>(pv) > static_cast<int>(v) && certOfVersion(*state, pv)) {
      l.Info("Re-handshaking with remote", {{"vpnAddrs", addrs},
                                            {"version", static_cast<int>(v)},
                                            {"peerVersion", static_cast<int>(pv)},
                                            {"reason", "local certificate version lower than peer, attempting to correct"}});
      // The override makes this one handshake use the peer's version whatever `initiatingVersion`
      // says. `pv` is captured by value, so the callback does not depend on this call's locals.
      hm.StartHandshake(peer, [pv](HandshakeHostInfo& hh) {
        hh.initiatingVersionOverride.store(static_cast<uint32_t>(pv), std::memory_order_relaxed);
      });
      return;
    }
  }
  std::string_view reason;
  if (!sameSignature(*crt, *cs->myCert)) {
    reason = "local certificate is not current";
  } else if (static_cast<int>(v) < static_cast<int>(state->initiatingVersion)) {
    reason = "current cert version < pki.initiatingVersion";
  } else if (cs->MessageCounter() >= kRehandshakeCounter) {
    reason = "message counter rehandshake threshold reached";
  } else {
    // The usual outcome: certificate, version and counter are all in order.
    return;
  }
  l.Info("Re-handshaking with remote", {{"vpnAddrs", addrs}, {"reason", reason}});
  // The new tunnel replaces this one; this one then goes quiet and is removed by its checks.
  hm.StartHandshake(peer, nullptr);
}

// Moves relays from a tunnel still in use to the primary for the same peer by requesting each one
// again there. Relays are handled one by one, and a failure skips that relay and goes on with the
// rest.
void ConnectionManager::migrateRelayUsed(const HostInfoPtr& oldhh, const HostInfoPtr& newhh) {
  if (!newhh || oldhh == newhh) return;
  const Addr me = intf->myVpnAddrs.empty() ? Addr() : intf->myVpnAddrs[0];
  for (const RelayPtr& r : oldhh->relayState.CopyAllRelayFor()) {
    uint32_t index = 0;
    if (RelayPtr existing = newhh->relayState.QueryRelayForByIp(r->PeerAddr)) {
      // Still `kRequested` means an earlier request has not been completed, so it is sent again
      // under the index it already has. In another state there is nothing left to do.
      if (existing->State != kRequested) continue;
      index = existing->LocalIndex;
    } else {
      // Relays with no traffic since the last check are left behind and not rebuilt.
      if (!WasRelayUsed(r->LocalIndex)) continue;
      auto idx = AddRelay(l, newhh, hostMap, r->PeerAddr, std::nullopt, r->Type, kRequested);
      if (!idx) {
        l.Error("failed to migrate relay to new hostinfo", {{"error", idx.error()}});
        continue;
      }
      index = *idx;
    }

    Addr from, to;
    switch (r->Type) {
      case kForwardingType:
        // We are in the middle: with B and C relayed through us and this tunnel leading to C,
        // `PeerAddr` is B and the request reads from B to C.
        from = r->PeerAddr;
        to = newhh->vpnAddrs.empty() ? Addr() : newhh->vpnAddrs[0];
        break;
      case kTerminalType:
        // We are an end point: the request reads from us to the far peer, and the host behind
        // `newhh` does the relaying.
        from = me;
        to = r->PeerAddr;
        break;
      default:
        // Only the two types are ever stored.
        l.Error(fmt::format("Migrating unknown relay type: {}", r->Type));
        continue;
    }

    static constexpr relayFormErrors kErrors{
        "can not migrate v1 relay with a v6 network because the relay is not running a current velmor version",
        "can not migrate v1 relay with a v6 remote network because the relay is not running a current velmor version",
        "Unknown certificate version found while attempting to migrate relay"};
    messages::VelmorControl req;
    auto peerCert = newhh->GetCert();
    // The peer's certificate version selects the form of the request; 0 stands for no certificate.
    const int version = peerCert && peerCert->Certificate ? static_cast<int>(peerCert->Certificate->Version()) : 0;
    // The relay stays in `kRequested` when no request can be built, so a later migration pass
    // tries it again.
    if (!makeCreateRelayRequest(l, req, index, version, from, to, kErrors)) continue;
    sendRelayControl(l, *intf, *newhh, req, "failed to marshal Control message to migrate relay", true,
                     Attr("vpnAddrs", ListText(newhh->vpnAddrs)));
  }
}

}  // namespace tovek::velmor
