// 1. construction (config, initial reload, query worker)  2. query worker: queue -> HostQuery to
// every lighthouse  3. update worker: ticker/trigger -> HostUpdateNotification to every
// lighthouse  4. the LighthouseHooks the host map and handshake manager call.
// Reload lives in lighthouse_config.cpp, message handling in lighthouse_handler.cpp.
#include "velmor/lighthouse/lighthouse.h"

#include <fmt/format.h>

#include <algorithm>

#include "velmor/header/header.h"
#include "velmor/lighthouse/lighthouse_impl.h"
#include "velmor/util/contextual_error.h"

namespace tovek::velmor {

namespace {

using messages::VelmorMeta;

// The position in this array fixes the counter slot: slot() returns index + 1 and
// newLighthouseMetrics registers in the same order. Slot 0 is kept for other message types, so the
// counter arrays need one element more than this list.
constexpr VelmorMeta::MessageType kCounted[] = {VelmorMeta::HostQuery, VelmorMeta::HostQueryReply,
                                                VelmorMeta::HostUpdateNotification,
                                                VelmorMeta::HostPunchNotification,
                                                VelmorMeta::HostUpdateNotificationAck};

// One message per protocol version (1 or 2), built and marshalled the first time a lighthouse
// needs it within one call; a failure is reported once and that version is skipped after.
class oncePerVersion {
 public:
  using Build = std::function<void(int version, VelmorMeta& m)>;
  // The builder may capture the caller's locals by reference, as both users here do, so the object
  // must not outlive the call that creates it.
  explicit oncePerVersion(Build build) : build(std::move(build)) {}

  // Returns null when marshalling failed, on this call or an earlier one. The pointer refers into
  // the slot and stays valid as long as this object. Any version other than 1 lands in the second
  // slot, so callers filter out unsupported versions first.
  const std::vector<uint8_t>* Get(int version, const std::function<void(const Error&)>& onError) {
    auto& slot = slots[version == 1 ? 0 : 1];
    if (!slot.done) {
      // Set before building, so a failed version is neither retried nor reported again for the
      // next lighthouse.
      slot.done = true;
      VelmorMeta m;
      build(version, m);
      auto b = m.Marshal();
      if (b) {
        slot.bytes = std::move(*b);
      } else {
        onError(b.error());
      }
    }
    return slot.bytes ? &*slot.bytes : nullptr;
  }

 private:
  struct entry {
    bool done = false;
    std::optional<std::vector<uint8_t>> bytes;
  };
  Build build;
  std::array<entry, 2> slots;
};

}  // namespace

// --- filters and metrics ---------------------------------------------------------------------

bool lighthouseFilters::shouldAdd(std::span<const Addr> vpnAddrs, const Addr& a) const {
  // The list is dereferenced without a null check, so one must be published before the filters are
  // used.
  if (!remoteAllowList.Load()->AllowAll(vpnAddrs, a)) return false;
  auto cs = certState.Load();
  // Refuses candidates that lie inside this node's own overlay networks. Without a certificate
  // state there are no networks to compare, and the allow list decides alone.
  return !(cs && cs->myVpnNetworksTable.Contains(a));
}

// Differs from shouldAdd in judging an address for one overlay address, where shouldAdd needs the
// consent of the inside lists of all the peer's addresses.
bool lighthouseFilters::allowReported(const Addr& vpnAddr, const Addr& a) const {
  if (!remoteAllowList.Load()->Allow(vpnAddr, a)) return false;
  auto cs = certState.Load();
  return !(cs && cs->myVpnNetworksTable.Contains(a));
}

// HostQuery gives 1, HostUpdateNotificationAck gives 5, and a type not in kCounted gives 0, the
// "other" counter.
size_t lighthouseMetrics::slot(VelmorMeta::MessageType t) {
  for (size_t i = 0; i < std::size(kCounted); ++i) {
    if (kCounted[i] == t) return i + 1;
  }
  return 0;
}

void lighthouseMetrics::Rx(VelmorMeta::MessageType t, int64_t n) const { rx[slot(t)]->Inc(n); }
void lighthouseMetrics::Tx(VelmorMeta::MessageType t, int64_t n) const { tx[slot(t)]->Inc(n); }

namespace {

std::shared_ptr<const lighthouseMetrics> newLighthouseMetrics(metrics::Registry& reg) {
  auto m = std::make_shared<lighthouseMetrics>();
  m->rx[0] = reg.GetOrRegisterCounter("lighthouse.rx.other");
  m->tx[0] = reg.GetOrRegisterCounter("lighthouse.tx.other");
  for (size_t i = 0; i < std::size(kCounted); ++i) {
    std::string name = messages::MetaTypeName(kCounted[i]);
    m->rx[i + 1] = reg.GetOrRegisterCounter(fmt::format("lighthouse.rx.{}", name));
    m->tx[i + 1] = reg.GetOrRegisterCounter(fmt::format("lighthouse.tx.{}", name));
  }
  return m;
}

}  // namespace

// --- construction ----------------------------------------------------------------------------

Lighthouse::Lighthouse() = default;

Lighthouse::~Lighthouse() {
  // Also runs when New returns an error halfway, so stopWorkers has to cope with workers that were
  // not started. The workers use Impl through a raw pointer and must be joined before it is
  // destroyed.
  if (impl) impl->stopWorkers();
}

Result<std::unique_ptr<Lighthouse>> Lighthouse::New(const Context& ctx, Logger l, config::C& c, pki::CertStatePtr cs,
                                                    udp::Conn& outside, PunchScheduler& punchy,
                                                    metrics::Registry& reg) {
  std::unique_ptr<Lighthouse> lh(new Lighthouse());
  lh->impl = std::make_unique<Impl>(ctx, std::move(l), punchy);
  Impl& d = *lh->impl;
  d.amLighthouse = c.GetBool("lighthouse.am_lighthouse", false);
  d.filters->certState.Store(std::move(cs));

  int64_t port = c.GetInt("listen.port", 0);
  // An out-of-range port is treated as unset: 70000 becomes 0, which is an error on a lighthouse
  // and elsewhere means asking the socket which port it was given.
  if (port < 0 || port > 65535) port = 0;
  if (port == 0) {
    if (d.amLighthouse) {
      return NewContextualError("lighthouse.am_lighthouse enabled on node but no port number is set in config",
                                FieldMap{}, Error());
    }
    auto local = outside.LocalAddr();
    if (!local) return NewContextualError("Failed to get listening port", FieldMap{}, local.error());
    port = local->port();
  }
  d.velmorPort = static_cast<uint16_t>(port);

  int64_t qb = c.GetInt("handshakes.query_buffer", 64);
  // A negative or oversized setting falls back to 64, while 0 is accepted and raised to 1 below.
  if (qb < 0 || qb > 4294967295LL) qb = 64;
  // A queue of 0 would be a hand-over; one slot behaves the same for a single worker.
  d.queryCap = static_cast<size_t>(std::max<int64_t>(qb, 1));
  if (c.GetBool("stats.lighthouse_metrics", false)) d.metrics = newLighthouseMetrics(reg);

  // The first load runs directly so that its error can fail construction. The reload callback is
  // registered after it, and the query worker starts last, when the lists it reads have been
  // loaded.
  if (auto err = d.reloadSteps(c, true)) return err;
  d.reloadGuard = ReloadGuard<Impl>::Register(c, &d, &Impl::reload);
  if (!d.amLighthouse) d.startQueryWorker();
  return lh;
}

void Lighthouse::Impl::stopWorkers() {
  // The registration is cleared before the workers are stopped, since a reload works on the same
  // Impl.
  if (reloadGuard) reloadGuard->Clear();
  {
    std::lock_guard lk(queryMu);
    // Set under queryMu so that a waiter cannot check its condition, miss the change and then
    // sleep through the notification. The lock is released before the join because the worker
    // needs it to wake up.
    queryStopping = true;
  }
  queryCv.notify_all();
  if (queryThread.joinable()) queryThread.join();
  stopUpdateWorker();
}

// Stores a plain pointer, so the sender must outlive the workers. Until it is set, the query
// worker discards what it dequeues and sendUpdate returns without sending.
void Lighthouse::SetSender(EncWriter& f) { impl->ifce.store(&f); }

void Lighthouse::SetHandshakeTrigger(std::function<bool(const Addr&)> trigger) {
  std::lock_guard lk(impl->triggerMu);
  impl->handshakeTrigger = std::move(trigger);
}

void Lighthouse::SetCertState(pki::CertStatePtr cs) { impl->filters->certState.Store(std::move(cs)); }

// Written without a lock and read by sendUpdate, so set it before the update worker starts.
void Lighthouse::SetLocalAddrsFn(std::function<Result<std::vector<Addr>>()> f) { impl->localAddrsFn = std::move(f); }

int64_t Lighthouse::GetUpdateInterval() const { return impl->interval.load(); }

std::vector<Addr> Lighthouse::GetLighthouses() const { return *impl->lighthouses.Load(); }
std::vector<Addr> Lighthouse::GetRelaysForMe() const { return *impl->relaysForMe.Load(); }
std::vector<AddrPort> Lighthouse::GetAdvertiseAddrs() const { return *impl->advertiseAddrs.Load(); }

void Lighthouse::Impl::triggerHandshake(const Addr& vpnAddr) {
  std::function<bool(const Addr&)> t;
  {
    std::lock_guard lk(triggerMu);
    // Copied so that the callback runs with triggerMu released; it may then call
    // SetHandshakeTrigger or take other locks without deadlocking on this one.
    t = handshakeTrigger;
  }
  if (t) t(vpnAddr);
}

std::vector<Prefix> Lighthouse::Impl::myVpnNetworks() const {
  auto cs = filters->certState.Load();
  // Callers must expect an empty list; AddCalculatedRemotes gives up on one because it needs an
  // owner address.
  return cs ? cs->myVpnNetworks : std::vector<Prefix>{};
}

// Uses the certificate version of an existing tunnel to the peer. Without a tunnel or its
// certificate, the version this node initiates with is used.
cert::Version Lighthouse::Impl::versionFor(const Addr& vpnAddr, EncWriter& w, const pki::CertState& cs) const {
  if (auto h = w.GetHostInfo(vpnAddr)) {
    if (auto* st = h->ConnectionState(); st != nullptr && st->myCert) return st->myCert->Version();
  }
  return cs.initiatingVersion;
}

// --- remote lists ----------------------------------------------------------------------------

std::shared_ptr<RemoteList> Lighthouse::Impl::unlockedGetRemoteList(std::span<const Addr> vpnAddrs) {
  // The caller must hold mu exclusively, since a lookup can also write the map. The first known
  // address decides: for [A, B] with only B known, A is pointed at B's list and that list is
  // returned. The remaining addresses are not touched in that case.
  for (size_t i = 0; i < vpnAddrs.size(); ++i) {
    auto it = addrMap.find(vpnAddrs[i]);
    if (it == addrMap.end()) continue;
    if (i != 0) addrMap[vpnAddrs[0]] = it->second;
    return it->second;
  }
  // The list is shared and may outlive the lighthouse, so its filter holds only a weak reference.
  // Once the filters are gone, the callback accepts every address.
  std::weak_ptr<const lighthouseFilters> f = filters;
  auto rl = std::make_shared<RemoteList>(std::vector<Addr>(vpnAddrs.begin(), vpnAddrs.end()),
                                         [f](std::span<const Addr> addrs, const AddrPort& a) {
                                           auto fl = f.lock();
                                           return !fl || fl->shouldAdd(addrs, a.addr());
                                         });
  // All addresses of a new peer share one list, so what is learned under one of them is seen under
  // the others.
  for (const auto& a : vpnAddrs) addrMap[a] = rl;
  return rl;
}

std::pair<std::shared_ptr<RemoteList>, std::unique_lock<std::shared_mutex>> Lighthouse::Impl::lockedRemoteList(
    std::span<const Addr> vpnAddrs) {
  // Lock order is mu first, then the list's own lock. On return mu is released and only the list
  // lock stays with the caller. The pair holds the list before the lock, so destruction unlocks
  // before dropping the reference.
  std::unique_lock lk(mu);
  auto rl = unlockedGetRemoteList(vpnAddrs);
  auto rlk = rl->Lock();
  return {std::move(rl), std::move(rlk)};
}

std::optional<CacheCopy> Lighthouse::Impl::ownCacheEntry(const Addr& vpnAddr) const {
  std::shared_ptr<RemoteList> rl;
  {
    std::shared_lock lk(mu);
    auto it = addrMap.find(vpnAddr);
    if (it == addrMap.end()) return std::nullopt;
    rl = it->second;
  }
  Addr owner = vpnAddr;
  auto addrs = rl->VpnAddrs();
  if (!addrs.empty() && std::find(addrs.begin(), addrs.end(), vpnAddr) != addrs.end()) owner = addrs.front();
  auto cache = rl->CopyCache();
  auto it = cache.find(owner.String());
  if (it == cache.end()) return std::nullopt;
  return std::move(it->second);
}

std::shared_ptr<RemoteList> Lighthouse::QueryCache(std::span<const Addr> vpnAddrs) {
  if (vpnAddrs.empty()) return nullptr;
  // Exclusive even for a lookup, because a missing list is created and mapped here.
  std::unique_lock lk(impl->mu);
  return impl->unlockedGetRemoteList(vpnAddrs);
}

std::shared_ptr<RemoteList> Lighthouse::Query(const Addr& vpnAddr) {
  // Queues the query before taking mu, as this call can wait for room in the queue. The result is
  // what is known right now, possibly null; the lighthouses' answers are not awaited.
  QueryServer(vpnAddr);
  std::shared_lock lk(impl->mu);
  auto it = impl->addrMap.find(vpnAddr);
  return it == impl->addrMap.end() ? nullptr : it->second;
}

void Lighthouse::DeleteVpnAddrs(std::span<const Addr> vpnAddrs) {
  if (vpnAddrs.empty()) return;
  auto statics = impl->staticList.Load();
  for (const auto& a : vpnAddrs) {
    // One static address keeps the whole peer, including its other addresses.
    if (statics->count(a) != 0) return;
  }
  std::unique_lock lk(impl->mu);
  auto first = impl->addrMap.find(vpnAddrs[0]);
  if (first == impl->addrMap.end()) return;
  auto rl = first->second;
  for (const auto& a : vpnAddrs) {
    auto it = impl->addrMap.find(a);
    // Erases only entries that share the first address's list. For [A, B] where B has a different
    // list, A goes and B stays. Holding rl keeps the list alive for the comparison after its map
    // entries are gone.
    if (it != impl->addrMap.end() && it->second == rl) {
      impl->l.Debug("deleting from lighthouse", {{"vpnAddr", a.String()}});
      impl->addrMap.erase(it);
    }
  }
}

// --- hooks -----------------------------------------------------------------------------------

bool Lighthouse::AmLighthouse() const { return impl->amLighthouse; }

bool Lighthouse::IsLighthouseAddr(const Addr& vpnAddr) const {
  auto l = impl->lighthouses.Load();
  return std::find(l->begin(), l->end(), vpnAddr) != l->end();
}

bool Lighthouse::InStaticHostList(const Addr& vpnAddr) const { return impl->staticList.Load()->count(vpnAddr) != 0; }

bool Lighthouse::AllowUnknownVpnAddr(const Addr& underlay) const {
  return impl->filters->remoteAllowList.Load()->AllowUnknownVpnAddr(underlay);
}

bool Lighthouse::AllowAll(std::span<const Addr> vpnAddrs, const Addr& underlay) const {
  return impl->filters->remoteAllowList.Load()->AllowAll(vpnAddrs, underlay);
}

bool Lighthouse::AddCalculatedRemotes(const Addr& vpnAddr) {
  auto table = impl->calculatedRemotes.Load();
  if (!table) return false;
  const auto* remotes = table->Lookup(vpnAddr);
  if (remotes == nullptr || remotes->empty()) return false;
  std::vector<messages::V4AddrPort> v4;
  std::vector<messages::V6AddrPort> v6;
  for (const auto& r : *remotes) {
    AddrPort ap = r.Apply(vpnAddr);
    // The overlay address's family also tells the result's family, because parsing requires mask
    // and prefix to agree. One call therefore fills only one of the two vectors.
    if (vpnAddr.Is4()) {
      v4.push_back(messages::netAddrToProtoV4AddrPort(ap.addr(), ap.port()));
    } else {
      v6.push_back(messages::netAddrToProtoV6AddrPort(ap.addr(), ap.port()));
    }
  }
  auto nets = impl->myVpnNetworks();
  if (nets.empty()) return false;
  // This node's first overlay address is recorded as the owner, which keeps calculated entries
  // apart from those reported by other owners.
  Addr staticOwner = nets.front().addr();
  auto f = impl->filters;
  // The list lock is held until the function returns, as the unlocked setters below require.
  auto [rl, lk] = impl->lockedRemoteList(std::span<const Addr>(&vpnAddr, 1));
  // Only the family that was calculated is replaced.
  if (!v4.empty()) {
    rl->unlockedSetV4(staticOwner, vpnAddr, v4, [f](const Addr& a, const messages::V4AddrPort& e) {
      return f->allowReported(a, messages::protoV4AddrPortToNetAddrPort(e).addr());
    });
  }
  if (!v6.empty()) {
    rl->unlockedSetV6(staticOwner, vpnAddr, v6, [f](const Addr& a, const messages::V6AddrPort& e) {
      return f->allowReported(a, messages::protoV6AddrPortToNetAddrPort(e).addr());
    });
  }
  return true;
}

// --- query worker ----------------------------------------------------------------------------

void Lighthouse::QueryServer(const Addr& vpnAddr) {
  // A lighthouse asks no one, and its query worker is not started, so queueing here would fill the
  // queue for good. Addresses of lighthouses are not queried either.
  if (impl->amLighthouse || IsLighthouseAddr(vpnAddr)) return;
  std::unique_lock lk(impl->queryMu);
  // The queue is bounded; the sender waits for room (or for the worker's end).
  impl->queryCv.wait(lk, [&] {
    return impl->queryStopping || impl->ctx.Done() || impl->queryChan.size() < impl->queryCap;
  });
  if (impl->queryStopping || impl->ctx.Done()) return;
  impl->queryChan.push_back(vpnAddr);
  lk.unlock();
  // Senders waiting for room and the worker waiting for entries share this condition variable.
  // Waking just one waiter could pick another sender and leave the worker asleep.
  impl->queryCv.notify_all();
}

void Lighthouse::Impl::startQueryWorker() {
  queryThread = std::jthread([this] { queryWorker(); });
}

void Lighthouse::Impl::queryWorker() {
  // Taking queryMu before notifying closes the gap between a waiter's check of ctx and its sleep.
  // This also frees senders blocked in QueryServer when the context ends.
  auto wake = ctx.OnCancel([this] {
    std::lock_guard lk(queryMu);
    queryCv.notify_all();
  });
  for (;;) {
    Addr a;
    {
      std::unique_lock lk(queryMu);
      queryCv.wait(lk, [&] { return queryStopping || ctx.Done() || !queryChan.empty(); });
      // Stopping takes precedence over pending work, so entries still queued are dropped.
      if (queryStopping || ctx.Done()) return;
      a = queryChan.front();
      queryChan.pop_front();
    }
    // Tells blocked senders that a place is free. The query itself is sent with queryMu released,
    // so others can queue meanwhile.
    queryCv.notify_all();
    if (EncWriter* w = ifce.load()) innerQueryServer(a, *w);
  }
}

void Lighthouse::Impl::innerQueryServer(const Addr& vpnAddr, EncWriter& w) {
  auto lhs = lighthouses.Load();
  // Checked again because a reload may have made this address a lighthouse after it was queued.
  // The same snapshot of the list is then used for sending.
  if (std::find(lhs->begin(), lhs->end(), vpnAddr) != lhs->end()) return;
  auto cs = filters->certState.Load();
  if (!cs) return;
  oncePerVersion payloads([&](int version, VelmorMeta& m) {
    m.Type = VelmorMeta::HostQuery;
    if (version == 1) {
      m.Details.emplace().OldVpnAddr = vpnAddr.V4Uint32();
    } else {
      m.Details.emplace().VpnAddr = messages::netAddrToProtoAddr(vpnAddr);
    }
  });
  for (const auto& lh : *lhs) {
    int v = static_cast<int>(versionFor(lh, w, *cs));
    if (v != 1 && v != 2) {
      l.Debug("unsupported protocol version", {{"op", "query"}, {"queryVpnAddr", vpnAddr.String()}, {"version", v}});
      continue;
    }
    // Version 1 carries the address as a 32-bit IPv4 number. Only this lighthouse is skipped;
    // those on version 2 are still asked.
    if (v == 1 && !vpnAddr.Is4()) {
      l.Error("Can't query lighthouse for v6 address using a v1 protocol",
              {{"queryVpnAddr", vpnAddr.String()}, {"lighthouseAddr", lh.String()}});
      continue;
    }
    // With three lighthouses on version 2 and one on version 1, the query is marshalled twice and
    // sent four times.
    const auto* payload = payloads.Get(v, [&](const Error& err) {
      l.Error(v == 1 ? "Failed to marshal lighthouse v1 query payload" : "Failed to marshal lighthouse v2 query payload",
              {{"error", err}, {"queryVpnAddr", vpnAddr.String()}, {"lighthouseAddr", lh.String()}});
    });
    if (payload == nullptr) continue;
    if (metrics) metrics->Tx(VelmorMeta::HostQuery);
    w.SendMessageToVpnAddr(header::kLightHouse, header::kNone, lh, *payload);
  }
}

// --- update worker ---------------------------------------------------------------------------

void Lighthouse::StartUpdateWorker() {
  {
    std::lock_guard lk(impl->updateMu);
    // Records the wish even if no worker can start now, for instance with an interval of 0, so a
    // later startUpdateWorker call can succeed.
    impl->updateWanted = true;
  }
  impl->startUpdateWorker();
}

void Lighthouse::Impl::startUpdateWorker() {
  // The interval is read once per worker, so a changed value takes effect only after
  // stopUpdateWorker and a new start.
  int64_t secs = interval.load();
  if (amLighthouse || secs <= 0) return;
  auto [child, cancel] = Context::WithCancel(ctx);
  std::lock_guard lk(updateMu);
  // Keeps at most one update worker, and none before StartUpdateWorker was called. The unused
  // child context is cancelled at once.
  if (!updateWanted || updateThread.joinable()) {
    cancel();
    return;
  }
  updateCancel = cancel;
  updateThread = std::jthread([this, child = child, period = std::chrono::seconds(secs)] {
    auto wake = child.OnCancel([this] {
      std::lock_guard lk(updateMu);
      updateCv.notify_all();
    });
    while (!child.Done()) {
      // The first update goes out immediately. The period is counted from the end of a send, and a
      // trigger restarts it: with 10 seconds and a send finished at 0, a trigger at 4 sends then
      // and moves the next regular update to about 14.
      sendUpdate();
      auto next = std::chrono::steady_clock::now() + period;
      std::unique_lock lk(updateMu);
      updateCv.wait_until(lk, next, [&] { return updateToken || child.Done(); });
      // Cleared under the lock before the next send, so triggers that arrive while waiting merge
      // into one update, and one arriving during a send causes another right after it.
      updateToken = false;
    }
  });
}

void Lighthouse::Impl::stopUpdateWorker() {
  std::jthread t;
  CancelFunc cancel;
  {
    std::lock_guard lk(updateMu);
    // Thread and cancel function are moved out under the lock but used after it is released. The
    // cancel callback and the worker both take updateMu, so cancelling or joining while holding it
    // would deadlock. The update worker must not call this itself, as it would join its own
    // thread.
    t = std::move(updateThread);
    cancel = std::move(updateCancel);
    updateCancel = nullptr;
  }
  if (cancel) cancel();
  if (t.joinable()) t.join();
}

void Lighthouse::TriggerUpdate() {
  {
    std::lock_guard lk(impl->updateMu);
    // The flag outlives the notification, so a trigger sent while the worker is busy or not yet
    // started is not lost.
    impl->updateToken = true;
  }
  impl->updateCv.notify_all();
}

// Runs on the caller's task and may overlap with the update worker's own send.
void Lighthouse::SendUpdate() { impl->sendUpdate(); }

void Lighthouse::Impl::sendUpdate() {
  EncWriter* w = ifce.load();
  auto cs = filters->certState.Load();
  // The certificate state is loaded once and used for the whole pass, so a concurrent SetCertState
  // affects the next update.
  if (w == nullptr || !cs) return;

  std::vector<messages::V4AddrPort> v4;
  std::vector<messages::V6AddrPort> v6;
  for (const auto& ap : *advertiseAddrs.Load()) {
    if (ap.addr().Is4()) {
      v4.push_back(messages::netAddrToProtoV4AddrPort(ap.addr(), ap.port()));
    } else {
      v6.push_back(messages::netAddrToProtoV6AddrPort(ap.addr(), ap.port()));
    }
  }
  // Configured addresses keep their own ports, while local addresses found here are announced with
  // velmorPort. If collecting them fails, the update still goes out with the configured ones.
  auto local = localAddrsFn ? localAddrsFn() : LocalAddrs(*localAllowList.Load());
  if (!local) {
    std::string text = local.error().Message();
    bool repeated;
    {
      std::lock_guard lk(localErrMu);
      // Only a changed error is logged as a warning: the sequence X, X, Y logs warn, debug, warn.
      // A success clears the stored text, so a later X warns again.
      repeated = text == lastLocalAddrsErr;
      lastLocalAddrsErr = text;
    }
    l.Log(repeated ? LogLevel::Debug : LogLevel::Warn, "Failed to collect local addresses to advertise",
          {{"error", local.error()}});
  } else {
    {
      std::lock_guard lk(localErrMu);
      lastLocalAddrsErr.clear();
    }
    for (const auto& a : *local) {
      // Leaves out this node's own overlay addresses, which the local interfaces may also show and
      // which are not underlay addresses.
      if (cs->myVpnNetworksTable.Contains(a)) continue;
      if (a.Is4()) {
        v4.push_back(messages::netAddrToProtoV4AddrPort(a, velmorPort));
      } else {
        v6.push_back(messages::netAddrToProtoV6AddrPort(a, velmorPort));
      }
    }
  }
  auto relays = relaysForMe.Load();

  oncePerVersion payloads([&](int version, VelmorMeta& m) {
    m.Type = VelmorMeta::HostUpdateNotification;
    auto& d = m.Details.emplace();
    d.V4AddrPorts = v4;
    d.V6AddrPorts = v6;
    if (version == 1) {
      // Version 1 names the node itself and carries IPv4 relays only.
      d.OldVpnAddr = cs->myVpnNetworks.front().addr().V4Uint32();
      for (const auto& r : *relays) {
        if (r.Is4()) d.OldRelayVpnAddrs.push_back(r.V4Uint32());
      }
    } else {
      for (const auto& r : *relays) d.RelayVpnAddrs.push_back(messages::netAddrToProtoAddr(r));
    }
  });
  auto lhs = lighthouses.Load();
  for (const auto& lh : *lhs) {
    int v = static_cast<int>(versionFor(lh, *w, *cs));
    if (v != 1 && v != 2) {
      l.Debug("unsupported protocol version", {{"op", "update"}, {"version", v}});
      continue;
    }
    // Must come before payloads.Get, because the version 1 builder reads the first network without
    // checking that one exists or is IPv4.
    if (v == 1 && (cs->myVpnNetworks.empty() || !cs->myVpnNetworks.front().addr().Is4())) {
      l.Warn("cannot update lighthouse using v1 protocol without an IPv4 address", {{"lighthouseAddr", lh.String()}});
      continue;
    }
    const auto* payload = payloads.Get(v, [&](const Error& err) {
      l.Error(v == 1 ? "Error while marshaling for lighthouse v1 update" : "Error while marshaling for lighthouse v2 update",
              {{"error", err}, {"lighthouseAddr", lh.String()}});
    });
    // A version that failed to marshal is skipped for each lighthouse using it, and those on the
    // other version still get their update.
    if (payload == nullptr) continue;
    if (metrics) metrics->Tx(VelmorMeta::HostUpdateNotification);
    w->SendMessageToVpnAddr(header::kLightHouse, header::kNone, lh, *payload);
  }
}

}  // namespace tovek::velmor
