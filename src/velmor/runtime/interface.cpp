// Construction, start, stop and reload of the engine object. The packet path lives in
// inside.cpp, outside.cpp, send.cpp and recv_error.cpp.
#include "velmor/runtime/interface.h"

#include <algorithm>

#include "velmor/hostmap/table_helpers.h"
#include "velmor/runtime/readers.h"

namespace tovek::velmor {

namespace {

// Join of several close errors, one message per line; nil for none.
Error joinErrors(const std::vector<Error>& errs) {
  if (errs.empty()) return {};
  // A single error is returned as it is, so callers can still compare it by identity.
  if (errs.size() == 1) return errs[0];
  std::string msg;
  for (const auto& e : errs) {
    if (!msg.empty()) msg += '\n';
    msg += e.Message();
  }
  // Only the first error is kept as the cause; the others survive as text. Messages "a" and "b"
  // become "a", a line break and "b".
  return Error::WithCause(std::move(msg), errs[0]);
}

// The three words must match exactly, and a missing key counts as "always". Other values are read
// as a boolean, where true means always and false means never.
RecvErrorConfig parseRecvError(const config::C& c, std::string_view key) {
  std::string v = c.GetString(key, "always");
  if (v == "always") return RecvErrorConfig::kAlways;
  if (v == "never") return RecvErrorConfig::kNever;
  if (v == "private") return RecvErrorConfig::kPrivate;
  return c.GetBool(key, true) ? RecvErrorConfig::kAlways : RecvErrorConfig::kNever;
}

}  // namespace

// A counter setting outside 0..4294967295 falls back to its default.
uint32_t counterSetting(const config::C& c, std::string_view key, uint32_t def) {
  // Read as a signed 64-bit value so that the range check sees the real number. Cast straight to
  // 32 bits, -1 would become 4294967295 and 4294967296 would become 0.
  int64_t v = c.GetInt(key, def);
  if (v < 0 || v > 4294967295LL) return def;
  return static_cast<uint32_t>(v);
}

// Takes over the parts from `p` and relies on the checks in NewInterface. `outside` and
// `liveSockets` are set from the `sockets` member, since `p.sockets` has been moved from by then.
// `routines` is raised to at least 1 and a negative `busyPoll` becomes zero, which means off.
Interface::Interface(const Context& ctx_, InterfaceParams& p)
    : inside(std::move(p.inside)),
      sockets(std::move(p.sockets)),
      outsideSink(std::move(p.outsideSink)),
      pki(std::move(p.pki)),
      firewall_(std::move(p.firewall)),
      hostMap(std::move(p.hostMap)),
      punchy(std::move(p.punchy)),
      connectionManager(std::move(p.connectionManager)),
      lightHouse(std::move(p.lightHouse)),
      messageMetrics(std::move(p.messageMetrics)),
      handshakeManager(std::move(p.handshakeManager)),
      relayManager(std::move(p.relayManager)),
      outside(sockets.empty() ? nullptr : sockets[0].get()),
      liveSockets(sockets.size()),
      createTime(std::chrono::steady_clock::now()),
      dropLocalBroadcast(p.dropLocalBroadcast),
      dropMulticast(p.dropMulticast),
      routines(std::max(1, p.routines)),
      tryPromoteEvery(p.tryPromoteEvery),
      reQueryEvery(p.reQueryEvery),
      reQueryWait(p.reQueryWait.count()),
      version(p.version),
      conntrackCacheTimeout(p.conntrackCacheTimeout),
      busyPoll(std::max(p.busyPoll, Duration::zero())),
      ctx(ctx_),
      reg(p.reg != nullptr ? *p.reg : metrics::DefaultRegistry()),
      l(p.l) {
  metricHandshakes = reg.GetOrRegisterHistogram("handshakes", metrics::kDefaultReservoirSize, metrics::kDefaultAlpha);
  cachedPacketsSent = reg.GetOrRegisterCounter("hostinfo.cached_packets.sent");
  cachedPacketsDropped = reg.GetOrRegisterCounter("hostinfo.cached_packets.dropped");
  if (!messageMetrics) messageMetrics = std::make_unique<MessageMetrics>(reg, false);
  // Own addresses and networks are copied here once; the reload hooks below do not touch them.
  if (auto cs = pki->GetCertState()) {
    myBroadcastAddrsTable = cs->myVpnBroadcastAddrsTable;
    myVpnAddrs = cs->myVpnAddrs;
    myVpnAddrsTable = cs->myVpnAddrsTable;
    myVpnNetworks = cs->myVpnNetworks;
    myVpnNetworksTable = cs->myVpnNetworksTable;
  }
  // One slot per routine. Writer i uses socket i, and the bound stops at the shorter of the two
  // lists. The readers stay null until `activate` fills them.
  writers.assign(static_cast<size_t>(routines), nullptr);
  readers.assign(static_cast<size_t>(routines), nullptr);
  for (size_t i = 0; i < sockets.size() && i < writers.size(); ++i) writers[i] = sockets[i].get();
  // Kept as a member so that the inside readers can pass it along with each packet they hold for a
  // pending handshake.
  sendMessageNowCb = [this](header::MessageType t, header::MessageSubType st, HostInfo& host,
                            std::span<const uint8_t> packet, std::span<uint8_t, 12> nb, std::span<uint8_t> out) {
    sendMessageNow(t, st, host, packet, nb, out);
  };
  connectionManager->SetInterface(*this);
}

// The checks come first because the constructor uses `pki` and `connectionManager` without testing
// them. On an error `p` goes out of scope together with the parts it owns.
Result<std::unique_ptr<Interface>> Interface::NewInterface(const Context& ctx, InterfaceParams p) {
  if (p.sockets.empty() || !p.sockets[0]) return Error::New("no outside connection");
  if (!p.inside) return Error::New("no inside interface (tun)");
  if (!p.pki || !p.pki->GetCertState()) return Error::New("no certificate state");
  if (!p.firewall) return Error::New("no firewall rules");
  if (!p.connectionManager) return Error::New("no connection manager");
  if (!p.hostMap || !p.lightHouse || !p.handshakeManager || !p.relayManager || !p.punchy) {
    return Error::New("missing engine part");
  }
  return std::unique_ptr<Interface>(new Interface(ctx, p));
}

// Close has to come first: a reader leaves its loop when its read fails, and Wait would otherwise
// block on it.
Interface::~Interface() {
  Close();
  Wait();
}

// Must succeed before `run`, which uses the reader and writer slots filled here. A failed address
// lookup is only logged and leaves `udpAddr` empty.
Error Interface::activate() {
  std::string udpAddr;
  if (auto a = outside->LocalAddr()) {
    udpAddr = a->String();
  } else {
    l.Error("Failed to get udp listen address", {{"error", a.error()}});
  }
  l.Info("Velmor interface is active", {{"interface", inside->Name()},
                                        {"networks", ListText(myVpnNetworks)},
                                        {"build", version},
                                        {"udpAddr", udpAddr},
                                        {"boringcrypto", false}});
  // Several routines need both a device with several queues and a socket that allows several
  // readers; if either is lacking, the count drops to one.
  if (routines > 1 && (!inside->SupportsMultiqueue() || !outside->SupportsMultipleReaders())) {
    routines = 1;
    l.Warn("routines is not supported on this platform, falling back to a single routine");
    // The kernel would keep steering flows to the surplus sockets of the port, where no reader
    // would ever take them: close them.
    liveSockets.store(1);
    // Starts at 1 because socket 0 is `outside` and stays in use.
    for (size_t i = 1; i < sockets.size(); ++i) {
      if (Error e = sockets[i]->Close()) l.Error("Error while closing udp socket", {{"error", e}, {"writer", i}});
    }
  }
  reg.GetOrRegisterGauge("routines")->Update(routines);
  // `routines` is final now, so both lists get that length. Falling from 4 to 1 keeps `writers[0]`
  // and drops the other three.
  readers.assign(static_cast<size_t>(routines), nullptr);
  writers.resize(static_cast<size_t>(routines));
  // The device itself serves as queue 0; only the further routines ask it for another queue.
  readers[0] = inside.get();
  for (int i = 1; i < routines; ++i) {
    auto q = inside->NewMultiQueueReader();
    if (!q) return q.error();
    readers[static_cast<size_t>(i)] = *q;
  }
  // Comes last, so the device is activated only when every routine has its queue.
  return inside->Activate();
}

// Starts one thread per routine when busy polling serves both directions, otherwise two. With 2
// routines that is 2 or 4 threads. If the device cannot be polled this way, a warning is logged
// and the separate readers are used.
void Interface::run() {
  if (busyPoll > Duration::zero()) {
    if (canServeBoth()) {
      l.Info("Using busy polling", {{"duration", busyPoll}, {"routines", routines}});
      for (int i = 0; i < routines; ++i) {
        readerTasks.emplace_back([this, i] { listenBoth(*readers[static_cast<size_t>(i)], i); });
      }
      return;
    }
    l.Warn("busy_poll is not supported by this device, using one reader per direction");
  }
  for (int i = 0; i < routines; ++i) {
    readerTasks.emplace_back([this, i] { listenOut(i); });
  }
  for (int i = 0; i < routines; ++i) {
    readerTasks.emplace_back([this, i] { listenIn(*readers[static_cast<size_t>(i)], i); });
  }
}

// Runs on the thread that failed. The first error wins and later ones return early, so shutdown is
// triggered once. The hook is called after `fatalMu` is released, because closing the interface
// can make other readers fail and enter here.
void Interface::onFatal(const Error& err) {
  {
    std::lock_guard lk(fatalMu);
    if (fatalErr) return;
    fatalErr = err;
  }
  if (triggerShutdown) triggerShutdown();
}

Error Interface::Close() {
  bool expected = false;
  // The exchange lets one caller through; later callers get nil, even if the first is still
  // closing. The flag is set before anything closes, so `insideReadFailed` takes the resulting
  // read errors as expected.
  if (!closed.compare_exchange_strong(expected, true)) return {};
  std::vector<Error> errs;
  // A failed close does not end the loop: the remaining sockets and the device are still closed.
  for (size_t i = 0; i < sockets.size(); ++i) {
    if (Error e = sockets[i]->Close()) {
      l.Error("Error while closing udp socket", {{"error", e}, {"writer", i}});
      errs.push_back(e);
    }
  }
  if (Error e = inside->Close()) errs.push_back(e);
  return joinErrors(errs);
}

void Interface::Wait() {
  for (auto& t : readerTasks) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  readerTasks.clear();
}

// Returns a shared pointer taken under the lock, so a caller can go on using its firewall after a
// reload has installed another.
std::shared_ptr<firewall::Firewall> Interface::GetFirewall() const {
  std::lock_guard lk(fwMu);
  return firewall_;
}

void Interface::refresh(readerSnapshot& s) const {
  // Usually this one atomic load is all a batch pays. The epoch is read before the values: if a
  // reload moves it from 3 to 4 in between, 3 is stored and the next call refreshes again. Read
  // afterwards, the epoch could hide an update.
  uint64_t e = snapshotEpoch.load(std::memory_order_acquire);
  if (e == s.epoch) return;
  s.fw = GetFirewall();
  s.ca = pki->GetCAPool();
  s.epoch = e;
}

// The view holds raw pointers into `h` and `ci`, so it must not outlive them. A host without
// overlay addresses gets an empty Addr.
firewall::PeerView Interface::peerView(const HostInfo& h, const noise::ConnectionState& ci) const {
  return firewall::PeerView{ci.peerCert.get(), h.vpnAddrs.empty() ? Addr() : h.vpnAddrs[0], h.networks.get()};
}

// No packet is waiting here, so no cache callback is passed.
void Interface::Handshake(const Addr& vpnAddr) { handshakeManager->StartHandshake(vpnAddr, nullptr); }

void Interface::closeTunnel(const HostInfoPtr& h) {
  // What the lighthouse knows about the peer is dropped only when DeleteHostInfo returns true.
  if (hostMap->DeleteHostInfo(*h)) lightHouse->DeleteVpnAddrs(h->vpnAddrs);
}

// ---- reload hooks ----

void Interface::RegisterConfigChangeCallbacks(config::C& c) {
  // These hooks pass false for `initial`, so a setting whose key did not change is left alone.
  c.RegisterReloadCallback([this](config::C& cc) { reloadFirewall(cc, false); });
  c.RegisterReloadCallback([this](config::C& cc) { reloadSendRecvError(cc, false); });
  c.RegisterReloadCallback([this](config::C& cc) { reloadAcceptRecvError(cc, false); });
  c.RegisterReloadCallback([this](config::C& cc) { reloadDisconnectInvalid(cc, false); });
  c.RegisterReloadCallback([this](config::C& cc) { reloadMisc(cc, false); });
  // After a fallback to one routine `liveSockets` is 1, so of four hooks only the one for socket 0
  // still acts.
  for (size_t i = 0; i < sockets.size(); ++i) {
    // Closed sockets are skipped: their descriptor number may belong to someone else by now.
    c.RegisterReloadCallback([this, i](config::C& cc) {
      if (!closed.load() && i < liveSockets.load()) sockets[i]->ReloadConfig(cc);
    });
  }
}

void Interface::reloadFirewall(config::C& c, bool initial) {
  // Runs after the PKI's own reload: the readers pick up its new CA pool with the firewall.
  struct bump {
    std::atomic<uint64_t>& e;
    // Runs on every return, including "no change" and a failed build, because the CA pool may have
    // changed even if the firewall did not. On success it runs after the new firewall is in place,
    // so a reader that sees the new epoch also finds that firewall.
    ~bump() { e.fetch_add(1, std::memory_order_acq_rel); }
  } bumpOnExit{snapshotEpoch};
  if (initial) return;
  auto cs = pki->GetCertState();
  auto old = GetFirewall();
  bool changed = c.HasChanged("firewall");
  // A new certificate can carry other unsafe networks while the rules stay the same, and the
  // firewall was built with the old ones, so that counts as a change too.
  if (!changed && cs && old) {
    const auto& want = cs->GetDefaultCertificate()->UnsafeNetworks();
    changed = want != old->unsafeNetworks();
  }
  if (!changed) {
    l.Debug("No firewall config change detected");
    return;
  }
  auto fw = firewall::NewFirewallFromConfig(l, *cs, c, &reg);
  // A rule set that cannot be built leaves the running firewall installed.
  if (!fw) {
    l.Error("Error while creating firewall during reload", {{"error", fw.error()}});
    return;
  }
  std::shared_ptr<firewall::Firewall> next = std::move(*fw);
  // Done before the swap, so that no reader gets the new firewall ahead of the handover. A true
  // result means that the rules version overflowed and connection tracking starts afresh.
  bool overflowed = firewall::Firewall::HandOverConntrack(*old, *next);
  if (overflowed) {
    l.Warn("firewall rulesVersion has overflowed, resetting conntrack", {{"firewallHashes", next->GetRuleHashes()},
                                                                          {"oldFirewallHashes", old->GetRuleHashes()},
                                                                          {"rulesVersion", next->rulesVersion()}});
  }
  {
    // The lock covers the pointer swap alone; the slow building is already done, so GetFirewall
    // callers hardly wait.
    std::lock_guard lk(fwMu);
    firewall_ = next;
  }
  l.Info("New firewall has been installed", {{"firewallHashes", next->GetRuleHashes()},
                                             {"oldFirewallHashes", old->GetRuleHashes()},
                                             {"rulesVersion", next->rulesVersion()}});
}

void Interface::reloadSendRecvError(config::C& c, bool initial) {
  // The initial call loads the value unconditionally; a reload does so only if the key changed.
  if (!initial && !c.HasChanged("listen.send_recv_error")) return;
  RecvErrorConfig v = parseRecvError(c, "listen.send_recv_error");
  // Relaxed order is enough, since the value stands alone and publishes no other data.
  sendRecvErrorConfig.store(v, std::memory_order_relaxed);
  l.Info("Loaded send_recv_error config", {{"sendRecvError", RecvErrorConfigText(v)}});
}

void Interface::reloadAcceptRecvError(config::C& c, bool initial) {
  if (!initial && !c.HasChanged("listen.accept_recv_error")) return;
  RecvErrorConfig v = parseRecvError(c, "listen.accept_recv_error");
  acceptRecvErrorConfig.store(v, std::memory_order_relaxed);
  l.Info("Loaded accept_recv_error config", {{"acceptRecvError", RecvErrorConfigText(v)}});
}

void Interface::reloadDisconnectInvalid(config::C& c, bool initial) {
  if (!initial && !c.HasChanged("pki.disconnect_invalid")) return;
  bool v = c.GetBool("pki.disconnect_invalid", true);
  disconnectInvalid.store(v, std::memory_order_relaxed);
  // Logged on a reload only, unlike the two settings above, which also log their initial value.
  if (!initial) l.Info("pki.disconnect_invalid changed", {{"value", v}});
}

// Needs no initial pass, because the constructor already took these values from its parameters.
// Each key is handled on its own, so changing one leaves the others as they are.
void Interface::reloadMisc(config::C& c, bool /*initial*/) {
  if (c.HasChanged("counters.try_promote")) {
    tryPromoteEvery.store(counterSetting(c, "counters.try_promote", 1000), std::memory_order_relaxed);
    l.Info("counters.try_promote has changed");
  }
  if (c.HasChanged("counters.requery_every_packets")) {
    reQueryEvery.store(counterSetting(c, "counters.requery_every_packets", 5000), std::memory_order_relaxed);
    l.Info("counters.requery_every_packets has changed");
  }
  if (c.HasChanged("timers.requery_wait_duration")) {
    reQueryWait.store(c.GetDuration("timers.requery_wait_duration", std::chrono::minutes(1)).count(),
                      std::memory_order_relaxed);
    l.Info("timers.requery_wait_duration has changed");
  }
}

// ---- statistics ----

void Interface::emitStats(const Context& c, Duration interval) {
  auto ttl = reg.GetOrRegisterGauge("certificate.ttl_seconds");
  auto initiating = reg.GetOrRegisterGauge("certificate.initiating_version");
  auto maxVersion = reg.GetOrRegisterGauge("certificate.max_version");
  std::vector<udp::StdConn*> std;
  for (auto& s : sockets) {
    if (auto* sc = dynamic_cast<udp::StdConn*>(s.get())) std.push_back(sc);
  }
  // Socket statistics are emitted only if every socket is a StdConn; one of another kind turns
  // them off for all.
  std::function<void()> udpStats = std.size() == sockets.size() && !std.empty() ? udp::NewUDPStatsEmitter(std)
                                                                               : std::function<void()>();
  // Without this fallback a zero interval would leave the loop below with no pause between rounds.
  if (interval <= Duration::zero()) interval = std::chrono::seconds(10);
  // The first report goes out at once, and the loop ends when the wait reports that the context is
  // done.
  do {
    GetFirewall()->EmitStats();
    handshakeManager->EmitStats();
    if (udpStats) udpStats();
    // Fetched anew in each round, so a reloaded certificate shows up in the next report.
    if (auto cs = pki->GetCertState()) {
      if (auto dc = cs->GetDefaultCertificate()) {
        // The cast cuts toward zero, so 90.5 s left reads 90. An expired certificate gives a
        // negative value, such as -30 half a minute after its end.
        auto left = std::chrono::duration_cast<std::chrono::seconds>(dc->NotAfter() - std::chrono::system_clock::now());
        ttl->Update(left.count());
      }
      initiating->Update(static_cast<int64_t>(cs->initiatingVersion));
      maxVersion->Update(cs->v2Cert ? 2 : 1);
    }
  } while (!c.WaitFor(interval));
}

}  // namespace tovek::velmor
