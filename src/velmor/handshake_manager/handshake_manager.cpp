// 1. Run: ticker (tryInterval) and trigger queue -> handleOutbound
// 2. handleOutbound: build the first packet once, send it to every candidate, reschedule
// 3. HandleIncoming: counter 1 -> beginHandshake (responder, CheckAndComplete)
//                    otherwise -> continueHandshake (initiator, Complete)
// Lock order: pending entry mu -> host map -> manager mu.
#include "velmor/handshake_manager/handshake_manager.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <optional>

#include "velmor/cert/cert.h"
#include "velmor/hostmap/table_helpers.h"

namespace tovek::velmor {

// CheckAndComplete returns one of these together with the tunnel that stood in the way, and
// handleCheckAndCompleteError picks its reaction by comparing with Is.
const Error ErrExistingHostInfo = Error::Sentinel("existing hostinfo");
const Error ErrAlreadySeen = Error::Sentinel("already seen");
const Error ErrLocalIndexCollision = Error::Sentinel("local index collision");

namespace {

constexpr std::string_view kStyle = "ix_psk0";

// The doubled braces are fmt's escape for literal ones: stage 2 gives
// {"stage":2,"style":"ix_psk0"}.
std::string handshakeField(int stage) { return fmt::format("{{\"stage\":{},\"style\":\"{}\"}}", stage, kStyle); }

// The wheel keeps one slot per tick of its horizon. A large handshakes.retries would ask for
// billions of slots (or overflow the product) and end the engine at assembly, so the horizon
// stops at this many ticks; reschedules beyond it wait one horizon. The defaults use 55.
constexpr int64_t kMaxWheelTicks = int64_t{1} << 16;

// d x n, or the largest duration when that would overflow.
std::chrono::nanoseconds saturatingTimes(std::chrono::nanoseconds d, int64_t n) {
  // Dividing the limit by n tests for overflow without computing the product that might overflow.
  // For n = 0 the test is skipped, which also avoids a division by zero, and the result is a zero
  // duration.
  if (n > 0 && d.count() > std::numeric_limits<int64_t>::max() / n) return std::chrono::nanoseconds::max();
  return d * n;
}

std::chrono::nanoseconds wheelHorizon(const HandshakeConfig& c) {
  // The longest reschedule is tryInterval x retries; the classic horizon
  // (retries / 2) x (retries + 1) x tryInterval covers it from two retries up.
  const int64_t r = c.retries;
  // With the default 10 retries this is 5 x 11 = 55 ticks, or 5.5 s at 100 ms. One retry makes the
  // product 0, so r itself gives 1 tick, and 0 retries still get the minimum of 1. Large counts
  // are caught before the multiplication, so it cannot overflow; 400 retries would give 80200
  // ticks, which the min below cuts to 65536.
  const int64_t ticks = r >= kMaxWheelTicks ? kMaxWheelTicks : std::max<int64_t>({(r / 2) * (r + 1), r, 1});
  return saturatingTimes(c.tryInterval, std::min(ticks, kMaxWheelTicks));
}

// certName, certVersion, fingerprint, issuer of a peer certificate.
void certAttrs(std::vector<Attr>& a, const cert::CachedCertificate* c) {
  if (c == nullptr || !c->Certificate) return;
  a.emplace_back("certName", c->Certificate->Name());
  a.emplace_back("certVersion", static_cast<int>(c->Certificate->Version()));
  a.emplace_back("fingerprint", c->Fingerprint);
  a.emplace_back("issuer", c->Certificate->Issuer());
}

}  // namespace

// The wheel's tick is tryInterval, so cfg must hold a positive one, as FromConfig ensures.
// txHandshake stays null when message metrics are off, and countTx checks for that.
HandshakeManager::HandshakeManager(Logger log, HostMap& hm, LighthouseHooks& lh, DatagramSink& out, const Clock& clk,
                                   HandshakeConfig cfg, metrics::Registry& reg)
    : l(std::move(log)),
      mainHostMap(hm),
      lightHouse(lh),
      outside(out),
      clock(clk),
      config(cfg),
      OutboundHandshakeTimer(cfg.tryInterval, wheelHorizon(cfg)),
      metricInitiated(reg.GetOrRegisterCounter("handshake_manager.initiated")),
      metricTimedOut(reg.GetOrRegisterCounter("handshake_manager.timed_out")),
      txHandshake(cfg.messageMetrics ? reg.GetOrRegisterCounter("messages.tx.handshake_ixpsk0") : nullptr),
      cachedSent(reg.GetOrRegisterCounter("hostinfo.cached_packets.sent")),
      cachedDropped(reg.GetOrRegisterCounter("hostinfo.cached_packets.dropped")),
      metricHandshakes(reg.GetOrRegisterHistogram("handshakes")),
      gPendingHosts(reg.GetOrRegisterGauge("hostmap.pending.hosts")),
      gPendingIndexes(reg.GetOrRegisterGauge("hostmap.pending.indexes")) {}

// ---- the task ----

void HandshakeManager::Run(const Context& ctx) {
  {
    // Cleared before the cancel callback is registered. In the other order, a cancellation
    // arriving between the two steps would be overwritten and the loop would not stop.
    std::lock_guard lk(triggerMu);
    stopping = false;
  }
  auto onCancel = ctx.OnCancel([this] {
    std::lock_guard lk(triggerMu);
    stopping = true;
    triggerCv.notify_all();
  });
  // The loop is paced by the real steady clock, while OnTick moves the wheel by the injected
  // `clock`. The two need not agree: a tick only gives the wheel a chance to catch up with
  // `clock`.
  auto next = std::chrono::steady_clock::now() + config.tryInterval;
  std::unique_lock lk(triggerMu);
  while (!stopping) {
    if (!trigger.empty()) {
      Addr a = trigger.front();
      trigger.pop_front();
      // triggerMu must be free during the attempt. handleOutbound takes the manager's mu, while
      // StartHandshake calls Trigger with mu held; keeping triggerMu here would take the two locks
      // in opposite orders and could deadlock.
      lk.unlock();
      handleOutbound(a, true);
      lk.lock();
      continue;
    }
    triggerCv.wait_until(lk, next, [&] { return stopping || !trigger.empty(); });
    auto now = std::chrono::steady_clock::now();
    if (!stopping && now >= next) {
      lk.unlock();
      OnTick();
      lk.lock();
      next += config.tryInterval;
      // With a 100 ms interval, waking 350 ms late would leave `next` 250 ms in the past. It is
      // moved to `now` + 100 ms instead, so the missed ticks are skipped rather than run back to
      // back.
      if (next <= now) next = now + config.tryInterval;  // fell behind: do not burst
    }
  }
}

// Ending a handshake does not remove its address from the wheel, so an address may come due with
// nothing pending. handleOutbound looks it up first and returns in that case.
void HandshakeManager::OnTick() {
  OutboundHandshakeTimer.Advance(clock.Now());
  while (auto a = OutboundHandshakeTimer.Purge()) handleOutbound(*a, false);
}

// Never waits for room: when the queue is full the request is refused with false. StartHandshake
// can ignore that result because it has already put the address in the wheel, so the first attempt
// is merely later. Duplicates are not merged.
bool HandshakeManager::Trigger(const Addr& vpnAddr) {
  std::lock_guard lk(triggerMu);
  if (trigger.size() >= config.triggerBuffer) return false;
  trigger.push_back(vpnAddr);
  triggerCv.notify_one();
  return true;
}

// Does the trigger half of Run on the calling thread. The lock is released before each attempt for
// the same reason as there, so triggers added meanwhile are served too, and it returns once it
// sees the queue empty.
void HandshakeManager::DrainTriggers() {
  for (;;) {
    Addr a;
    {
      std::lock_guard lk(triggerMu);
      if (trigger.empty()) return;
      a = trigger.front();
      trigger.pop_front();
    }
    handleOutbound(a, true);
  }
}

// ---- starting ----

std::pair<HostInfoPtr, bool> HandshakeManager::GetOrHandshake(const Addr& vpnAddr, const CacheCallback& cacheCallback) {
  // With true, the tunnel is already in the host map and cacheCallback has not run, so the caller
  // has to send its packet itself. With false, the callback, if given, has run on the pending
  // entry and could hold the packet there.
  if (HostInfoPtr h = mainHostMap.queryVpnAddr(vpnAddr, f)) return {h, true};
  return {StartHandshake(vpnAddr, cacheCallback), false};
}

// Creates at most one pending entry per address; a later call for the same address runs its
// callback on the existing entry and returns that entry's tunnel. The callback runs with mu held
// exclusively, so it must not call methods that lock mu, nor take the entry's own mu. Holding
// packets is allowed because that needs storeMu alone.
HostInfoPtr HandshakeManager::StartHandshake(const Addr& vpnAddr, const CacheCallback& cacheCallback) {
  std::unique_lock lk(mu);
  if (auto it = vpnIps.find(vpnAddr); it != vpnIps.end()) {
    if (cacheCallback) cacheCallback(*it->second);
    return it->second->hostinfo;
  }
  auto hi = std::make_shared<HostInfo>();
  hi->vpnAddrs = {vpnAddr};
  auto hh = std::make_shared<HandshakeHostInfo>(clock.Now(), hi);
  // The entry is visible in the table from here, but queryPending cannot return it until mu is
  // released. Whatever the callback below sets, such as a version override, remotes or held
  // packets, is therefore in place before an attempt starts.
  vpnIps[vpnAddr] = hh;
  metricInitiated->Inc();
  OutboundHandshakeTimer.Add(vpnAddr, config.tryInterval);
  if (cacheCallback) cacheCallback(*hh);
  // Addresses known without asking anyone are tried at once.
  if (lightHouse.InStaticHostList(vpnAddr) || lightHouse.AddCalculatedRemotes(vpnAddr)) Trigger(vpnAddr);
  lk.unlock();
  // Outside the lock: the query queue may make us wait.
  if (!lightHouse.AmLighthouse() && !lightHouse.IsLighthouseAddr(vpnAddr)) lightHouse.QueryServer(vpnAddr);
  return hi;
}

// ---- one attempt ----

void HandshakeManager::handleOutbound(const Addr& vpnAddr, bool lighthouseTriggered) {
  // The lookup releases the manager's lock before the entry's mu is taken, since the lock order
  // puts the entry first. The entry can be completed or replaced in that gap, which is why it is
  // looked up again once its mu is held.
  HandshakeHostInfoPtr hh = queryPending(vpnAddr);
  if (!hh) return;
  // `hh` is declared before this guard and so destroyed after it. If DeleteHostInfo below drops
  // the table's reference, the mutex still exists when the guard unlocks it.
  std::lock_guard hl(hh->mu);
  if (queryPending(vpnAddr) != hh) return;  // completed or dropped while we waited for it
  const HostInfoPtr& hi = hh->hostinfo;
  auto ranges = GetPreferredRanges();

  // Attempt n is followed by a wait of n intervals. With the defaults and no triggers, attempts
  // fall at about 100, 200, 400, 700 and 1100 ms and so on up to the tenth at 4600 ms, and the
  // call at about 5600 ms finds counter = 10 and gives up. Packets still held go with the entry.
  if (hh->counter >= config.retries) {
    std::vector<AddrPort> addrs;
    if (auto rl = hi->Remotes()) addrs = rl->CopyAddrs(*ranges);
    std::vector<Attr> a{{"udpAddrs", ListText(addrs)},
                        {"initiatorIndex", hi->localIndexId.load()},
                        {"durationNs", static_cast<int64_t>((clock.Now() - hh->startTime).count())}};
    if (hh->machine) a.emplace_back("handshake", handshakeField(hh->machine->MessageIndex()));
    hi->logger(l).Log(LogLevel::Info, "Handshake timed out", a);
    metricTimedOut->Inc();
    DeleteHostInfo(*hi);
    return;
  }

  // Counted before the packet is built, so an entry that cannot get a certificate or a machine
  // still reaches the retry limit instead of staying pending for good.
  hh->counter++;
  if (!hh->ready && !buildStage0Packet(hh)) {
    OutboundHandshakeTimer.Add(vpnAddr, saturatingTimes(config.tryInterval, hh->counter));
    return;
  }

  // Asked only when no list is set. An entry restarted by continueHandshake already carries the
  // old list with the wrong responder blocked, and replacing it here could lose that block.
  if (!hi->Remotes()) hi->SetRemotes(lightHouse.QueryCache(std::span<const Addr>(&vpnAddr, 1)));
  std::vector<AddrPort> remotes;
  if (auto rl = hi->Remotes()) remotes = rl->CopyAddrs(*ranges);
  bool changed = remotes != hh->lastRemotes;
  // A lighthouse answer that brought nothing new: the attempt counts, nothing is sent.
  if (lighthouseTriggered && !changed) return;
  hh->lastRemotes = remotes;

  // The counter passes 5 once, so this asks the lighthouse again at most once per entry, when at
  // most one address is known. With fewer than 5 retries the counter never gets that far.
  if (remotes.size() <= 1 && hh->counter == 5 && !lightHouse.AmLighthouse() && !lightHouse.IsLighthouseAddr(vpnAddr)) {
    lightHouse.QueryServer(vpnAddr);
  }

  // Every attempt sends the same bytes. The responder recognises a retransmission by comparing
  // first packets in CheckAndComplete, so building a new one per attempt would look like a new
  // handshake each time.
  const std::vector<uint8_t>& pkt = hi->HandshakePacket[kStageInitiator];
  std::string hs = handshakeField(hh->machine ? hh->machine->MessageIndex() : 0);
  std::vector<AddrPort> sentTo;
  for (const auto& addr : remotes) {
    // Counted before the write, so the metric includes sends that fail.
    countTx();
    if (Error e = outside.WriteTo(pkt, addr)) {
      // Failures are logged as errors only when the address list has changed; repeats to the same
      // unreachable addresses drop to debug level.
      l.Log(changed ? LogLevel::Error : LogLevel::Debug, "Failed to send handshake message",
            {{"udpAddr", addr.String()}, {"initiatorIndex", hi->localIndexId.load()}, {"handshake", hs}, {"error", e}});
    } else {
      sentTo.push_back(addr);
    }
  }
  if (changed || l.Enabled(LogLevel::Debug)) {
    hi->logger(l).Log(changed ? LogLevel::Info : LogLevel::Debug, "Handshake message sent",
                      {{"udpAddrs", ListText(sentTo)}, {"initiatorIndex", hi->localIndexId.load()}, {"handshake", hs}});
  }
  // A timed attempt gets here even when `remotes` is empty, so a peer without a known direct
  // address can still be tried through relays.
  if (f) f->StartRelays(vpnAddr, *hh, pkt);
  // A triggered attempt leaves the wheel alone because the address still has its slot from
  // StartHandshake or the last timed attempt; adding another would speed up the retries. Timed
  // attempts wait longer each time, for example 300 ms after the third at the default interval.
  if (!lighthouseTriggered) OutboundHandshakeTimer.Add(vpnAddr, saturatingTimes(config.tryInterval, hh->counter));
}

// The function shares ownership of the pool, so a handshake is checked against the pool it began
// with even if a new one is installed meanwhile. The time is read when the certificate is checked,
// not when the handshake starts. Without a pool every certificate is refused. The manager's clock
// is held by plain pointer and must outlive the machine.
handshake::VerifierFunc HandshakeManager::verifier(std::shared_ptr<const cert::CAPool> pool) const {
  const Clock* c = &clock;
  return [pool, c](std::shared_ptr<const cert::Certificate> peer) -> Result<cert::CachedCertificatePtr> {
    if (!pool) return Error::New("no CA pool");
    return pool->VerifyCertificate(c->WallNow(), std::move(peer));
  };
}

// Runs with the entry's mu held. Machine, packet and `ready` are set together at the end, so after
// a failure `ready` is still false and the next attempt starts building again.
bool HandshakeManager::buildStage0Packet(const HandshakeHostInfoPtr& hhp) {
  HandshakeHostInfo& hh = *hhp;
  const HostInfoPtr& hi = hh.hostinfo;
  if (f == nullptr) return false;
  pki::CertStatePtr cs = f->GetCertState();
  if (!cs) return false;
  const uint32_t forced = hh.initiatingVersionOverride.load(std::memory_order_relaxed);
  // The certificate version is settled in order: an override wins as given, even for an IPv6 peer;
  // otherwise our initiating version applies, raised from 1 to 2 when the peer has an IPv6
  // address. A peer at fd00::5 thus needs a version 2 credential here, and the lookup below fails
  // if we have none.
  cert::Version v = forced != 0 ? static_cast<cert::Version>(forced) : cs->initiatingVersion;
  if (forced == 0 && v == cert::Version::k1 &&
      std::any_of(hi->vpnAddrs.begin(), hi->vpnAddrs.end(), [](const Addr& a) { return a.Is6(); })) {
    v = cert::Version::k2;  // a version-1 certificate cannot name an IPv6 peer
  }
  if (!cs->GetCredential(v)) {
    l.Error("Unable to handshake with host because no certificate is available",
            {{"vpnAddrs", ListText(hi->vpnAddrs)}, {"certVersion", static_cast<int>(v)}});
    return false;
  }
  std::weak_ptr<HandshakeHostInfo> weak = hhp;  // the machine lives in the entry: no cycle
  // The credential callback keeps `cs` alive, so the whole handshake uses one certificate snapshot
  // even if the engine loads another. The index callback goes through allocateIndex, which locks
  // the host map and the manager; the entry's mu held here comes before both in the lock order.
  auto m = handshake::Machine::NewMachine(
      v, [cs](cert::Version ver) { return cs->GetCredential(ver); }, verifier(f->GetCAPool()),
      [this, weak]() -> Result<uint32_t> {
        auto p = weak.lock();
        if (!p) return Error::New("handshake abandoned");
        return allocateIndex(p);
      },
      true, header::kHandshakeIXPSK0);
  if (!m) {
    l.Error("Failed to create handshake machine", {{"vpnAddrs", ListText(hi->vpnAddrs)}, {"error", m.error()}});
    return false;
  }
  const Clock* c = &clock;
  (*m)->now = [c] { return c->UnixNanos(); };
  std::vector<uint8_t> out;
  if (Error e = (*m)->Initiate(out)) {
    l.Error("Failed to initiate handshake", {{"vpnAddrs", ListText(hi->vpnAddrs)}, {"error", e}});
    return false;
  }
  hi->HandshakePacket[kStageInitiator] = std::move(out);
  hh.machine = std::move(*m);
  hh.ready = true;
  return true;
}

// Reserves an index found in neither the pending table nor the host map. Both locks are held from
// the check to the insert, so no other task can claim the same number in between. The entry in
// `indexes` is what lets HandleIncoming match the peer's answer to this handshake. After 32
// collisions in a row it gives up with an error.
Result<uint32_t> HandshakeManager::allocateIndex(const HandshakeHostInfoPtr& hh) {
  auto hml = mainHostMap.ReadLock();
  std::unique_lock lk(mu);
  for (int i = 0; i < 32; ++i) {
    auto idx = nextIndex();
    if (!idx) return idx.error();
    if (indexes.count(*idx) != 0 || mainHostMap.unlockedQueryIndex(*idx)) continue;
    hh->hostinfo->localIndexId.store(*idx);
    indexes[*idx] = hh;
    return *idx;
  }
  return Error::New("failed to generate unique localIndexId");
}

// A set indexSource replaces the random generator. Its numbers still pass the collision checks in
// allocateIndex or CheckAndComplete.
Result<uint32_t> HandshakeManager::nextIndex() { return indexSource ? indexSource() : generateIndex(l); }

Result<uint32_t> HandshakeManager::generateIndex(const Logger& l) {
  for (;;) {
    std::array<uint8_t, 4> b{};
    size_t got = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop keeps
    // what it has and asks for the rest.
    while (got < b.size()) {
      ssize_t n = getrandom(b.data() + got, b.size() - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        Error e = Errorf("read random: {}", std::strerror(errno));
        l.Error("Failed to generate index", {{"error", e}});
        return e;
      }
      got += static_cast<size_t>(n);
    }
    // The first byte is the most significant: 00 00 01 02 becomes 258.
    uint32_t idx = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
    // Zero is kept free because a first handshake message carries RemoteIndex 0 to say that no
    // index is known yet.
    if (idx == 0) continue;
    if (l.Enabled(LogLevel::Debug)) l.Debug("Generated index", {{"index", idx}});
    return idx;
  }
}

// ---- incoming ----

void HandshakeManager::HandleIncoming(const ViaSender& via, std::span<const uint8_t> packet, const header::H& h) {
  if (h.Subtype != header::kHandshakeIXPSK0) {
    l.Debug("dropping handshake with unsupported subtype", {{"from", via.String()}, {"subtype", int{h.Subtype}}});
    return;
  }
  // The sender's overlay address is unknown until its certificate has been read, so only the UDP
  // address can be judged here. The check by overlay address follows in beginHandshake or
  // continueHandshake. Relayed packets skip both.
  if (!via.IsRelayed && !lightHouse.AllowUnknownVpnAddr(via.UdpAddr.addr())) {
    l.Debug("lighthouse.remote_allow_list denied incoming handshake", {{"from", via.String()}});
    return;
  }
  // In an answer, RemoteIndex is the index we reserved in allocateIndex, sent back by the peer.
  // The entry is copied out and mu released before continueHandshake locks the entry, as the lock
  // order demands; continueHandshake then checks that it is still pending.
  if (h.MessageCounter != 1) {
    HandshakeHostInfoPtr hh;
    {
      std::shared_lock lk(mu);
      auto it = indexes.find(h.RemoteIndex);
      if (it == indexes.end()) return;  // not ours (any more)
      hh = it->second;
    }
    continueHandshake(via, hh, packet);
    return;
  }
  if (h.RemoteIndex != 0) {
    l.Debug("dropping stage-1 handshake with non-zero RemoteIndex", {{"from", via.String()}, {"remoteIndex", h.RemoteIndex}});
    return;
  }
  beginHandshake(via, packet, h);
}

namespace {

// Filled from the peer's certificate in beginHandshake. inCommon becomes true when at least one
// address lies in our own networks; it only selects the log text and does not reject the peer.
struct peerAddrs {
  std::vector<Addr> addrs;
  bool inCommon = false;
};

}  // namespace

void HandshakeManager::beginHandshake(const ViaSender& via, std::span<const uint8_t> packet, const header::H& /*h*/) {
  // The packet still includes its header. The length check here is what makes skipping kLen bytes
  // valid when the packet is stored further down.
  if (f == nullptr || packet.size() < header::kLen) return;
  pki::CertStatePtr cs = f->GetCertState();
  if (!cs) return;
  cert::Version v = cs->initiatingVersion;
  if (!cs->GetCredential(v)) {
    l.Error("Unable to handshake with host because no certificate is available",
            {{"from", via.String()}, {"certVersion", static_cast<int>(v)}});
    return;
  }
  // A responder's index is checked for collisions when the tunnel is added (CheckAndComplete).
  auto m = handshake::Machine::NewMachine(
      v, [cs](cert::Version ver) { return cs->GetCredential(ver); }, verifier(f->GetCAPool()),
      [this]() { return nextIndex(); }, false, header::kHandshakeIXPSK0);
  if (!m) {
    l.Error("Failed to create handshake machine", {{"from", via.String()}, {"error", m.error()}});
    return;
  }
  const Clock* c = &clock;
  (*m)->now = [c] { return c->UnixNanos(); };
  std::vector<uint8_t> answer;
  std::unique_ptr<handshake::Result> res;
  if (Error e = (*m)->ProcessPacket(answer, packet, res)) {
    l.Error("Failed to process handshake packet", {{"from", via.String()}, {"error", e}});
    return;
  }
  // No result means the machine expects more messages. A responder has no entry in the pending
  // table to keep such a machine in, so only patterns finished by one answer work here.
  if (!res) {
    l.Error("multi-message handshake responder is not supported",
            {{"from", via.String()}, {"error", "multi-message handshake patterns are not yet supported by the manager"}});
    return;
  }
  if (!res->RemoteCert || !res->RemoteCert->Certificate) {
    l.Error("Handshake did not produce a peer certificate", {{"from", via.String()}});
    return;
  }
  cert::CachedCertificatePtr remoteCert = res->RemoteCert;
  const cert::Certificate& rc = *remoteCert->Certificate;

  // validatePeerCert
  peerAddrs peer;
  // An empty list has to be refused here because CheckAndComplete files the tunnel under
  // vpnAddrs.at(0), which would throw.
  if (rc.Networks().empty()) {
    auto js = rc.MarshalJSON();
    l.Info("No networks in certificate", {{"from", via.String()}, {"cert", js ? *js : rc.Name()}});
    return;
  }
  for (const auto& n : rc.Networks()) {
    Addr a = n.addr();
    // One address of ours in the certificate is enough to refuse, whatever else it lists.
    if (cs->myVpnAddrsTable.Contains(a)) {
      std::vector<Attr> at{{"vpnNetworks", ListText(rc.Networks())}, {"from", via.String()}};
      certAttrs(at, remoteCert.get());
      l.Log(LogLevel::Error, "Refusing to handshake with myself", at);
      return;
    }
    peer.addrs.push_back(a);
    if (cs->myVpnNetworksTable.Contains(a)) peer.inCommon = true;
  }
  if (!via.IsRelayed && !lightHouse.AllowAll(peer.addrs, via.UdpAddr.addr())) {
    l.Debug("lighthouse.remote_allow_list denied incoming handshake", {{"from", via.String()}});
    return;
  }

  auto conn = handshake::newConnectionStateFromResult(*res);
  if (!conn) {
    l.Error("Discarding handshake with an invalid message index",
            {{"error", conn.error()}, {"vpnAddrs", ListText(peer.addrs)}});
    return;
  }
  auto hi = std::make_shared<HostInfo>();
  hi->SetConnectionState(std::move(*conn));
  hi->localIndexId.store(res->LocalIndex);
  hi->remoteIndexId.store(res->RemoteIndex);
  hi->vpnAddrs = peer.addrs;
  hi->lastHandshakeTime = static_cast<uint64_t>(res->HandshakeTime);

  {
    std::vector<Attr> at{{"vpnAddrs", ListText(hi->vpnAddrs)}, {"from", via.String()}};
    certAttrs(at, remoteCert.get());
    at.emplace_back("initiatorIndex", res->RemoteIndex);
    at.emplace_back("responderIndex", res->LocalIndex);
    at.emplace_back("handshake", handshakeField(1));
    l.Log(LogLevel::Info,
          peer.inCommon ? "Handshake message received" : "Handshake message received, but no vpnNetworks in common.",
          at);
  }

  // The first packet is stored without its header, and CheckAndComplete compares these bytes to
  // recognise a retransmission. The answer is stored whole so that it can be sent again as it is.
  hi->HandshakePacket[kStageInitiator].assign(packet.begin() + header::kLen, packet.end());
  hi->HandshakePacket[kStageResponder] = answer;
  hi->SetRemotes(lightHouse.QueryCache(hi->vpnAddrs));
  if (!via.IsRelayed) hi->SetRemote(via.UdpAddr);
  hi->buildNetworks(cs->myVpnNetworksTable, rc);

  // The tunnel enters the host map before the answer is sent, so it can already be found when the
  // peer starts using it. On an error this handshake's own answer is never sent.
  auto [existing, err] = CheckAndComplete(hi, kStageInitiator);
  if (err) {
    handleCheckAndCompleteError(err, existing, hi, via);
    return;
  }
  sendHandshakeResponse(via, hi, answer, false);
  if (auto rl = hi->Remotes()) rl->RefreshFromHandshake(hi->vpnAddrs);
  if (lightHouse.IsAnyLighthouseAddr(hi->vpnAddrs)) lightHouse.TriggerUpdate();
}

// Checks and adds under one hold of both locks, so two packets handled at once cannot both pass
// the checks for the same peer. Returns a null tunnel and no error when `hi` was added, otherwise
// the conflicting tunnel and the reason.
std::pair<HostInfoPtr, Error> HandshakeManager::CheckAndComplete(const HostInfoPtr& hi, uint8_t handshakePacket) {
  auto hml = mainHostMap.WriteLock();
  std::unique_lock lk(mu);
  const Addr& a0 = hi->vpnAddrs.at(0);
  if (HostInfoPtr existing = mainHostMap.unlockedQueryVpnAddr(a0)) {
    // Starts as a view of the single tunnel and widens to the full list when the address has
    // several, so a retransmission is recognised even if it belongs to a tunnel that is not the
    // first.
    std::span<const HostInfoPtr> tunnels(&existing, 1);
    if (const auto* more = mainHostMap.unlockedMoreHosts(a0)) tunnels = *more;
    // This comparison has to come before the age check. A retransmission carries the same
    // handshake time as the tunnel it created, so the age check could reject it as too old and the
    // peer would not get the stored answer.
    auto mine = hi->HandshakePacket.find(handshakePacket);
    if (mine != hi->HandshakePacket.end()) {
      for (const auto& h : tunnels) {
        auto theirs = h->HandshakePacket.find(handshakePacket);
        if (theirs != h->HandshakePacket.end() && theirs->second == mine->second) return {h, ErrAlreadySeen};
      }
    }
    // For example, against a tunnel we answered with time 200, a new handshake with time 200 or
    // less is refused and one with 201 is taken. Against a tunnel we initiated, any time is taken.
    noise::ConnectionState* ecs = existing->ConnectionState();
    // Simultaneous handshakes settle on one tunnel: a responder-side handshake replaces a
    // tunnel we initiated, or one with an older handshake.
    if (existing->lastHandshakeTime < hi->lastHandshakeTime || (ecs != nullptr && ecs->initiator)) {
      hi->logger(l).Info("Taking new handshake");
    } else {
      return {existing, ErrExistingHostInfo};
    }
  }
  // A responder's index comes straight from nextIndex without a reservation, so it is checked
  // against both tables here. On a collision nothing is sent; if the peer retransmits,
  // beginHandshake runs again and draws a new index.
  if (HostInfoPtr h = mainHostMap.unlockedQueryIndex(hi->localIndexId.load())) return {h, ErrLocalIndexCollision};
  if (auto it = indexes.find(hi->localIndexId.load()); it != indexes.end() && it->second->hostinfo != hi) {
    return {it->second->hostinfo, ErrLocalIndexCollision};
  }
  // Peers choose their indexes independently, so two of them may pick the same number. That is
  // only logged, and the tunnel is still added.
  if (HostInfoPtr h = mainHostMap.unlockedQueryReverseIndex(hi->remoteIndexId.load());
      h && h != hi && !h->vpnAddrs.empty() && h->vpnAddrs[0] != a0) {
    hi->logger(l).Info("New host shadows existing host remoteIndex", {{"collision", ListText(h->vpnAddrs)}});
  }
  mainHostMap.unlockedAddHostInfo(hi, f);
  return {nullptr, Error()};
}

// Called after CheckAndComplete has returned and released its locks, which leaves this free to use
// the host map and to send.
void HandshakeManager::handleCheckAndCompleteError(const Error& err, const HostInfoPtr& existing,
                                                   const HostInfoPtr& hi, const ViaSender& via) {
  auto peerCert = hi->GetCert();
  std::vector<Attr> at{{"vpnAddrs", ListText(hi->vpnAddrs)}, {"from", via.String()}};
  certAttrs(at, peerCert.get());
  at.emplace_back("handshake", handshakeField(1));
  if (err.Is(ErrAlreadySeen)) {
    // A retransmitted first packet: the stored answer again, and no second tunnel.
    if (existing->SetRemoteIfPreferred(mainHostMap, via) && f) {
      f->SendMessageToVpnAddr(header::kTest, header::kTestRequest, hi->vpnAddrs[0], {});
    }
    auto it = existing->HandshakePacket.find(kStageResponder);
    if (it != existing->HandshakePacket.end()) sendHandshakeResponse(via, existing, it->second, true);
    return;
  }
  if (err.Is(ErrExistingHostInfo)) {
    at.emplace_back("oldHandshakeTime", existing->lastHandshakeTime);
    at.emplace_back("newHandshakeTime", hi->lastHandshakeTime);
    at.emplace_back("initiatorIndex", hi->remoteIndexId.load());
    at.emplace_back("responderIndex", hi->localIndexId.load());
    l.Log(LogLevel::Info, "Handshake too old", at);
    if (f) f->SendMessageToVpnAddr(header::kTest, header::kTestRequest, hi->vpnAddrs[0], {});
    return;
  }
  if (err.Is(ErrLocalIndexCollision)) {
    at.emplace_back("localIndex", hi->localIndexId.load());
    at.emplace_back("initiatorIndex", hi->remoteIndexId.load());
    at.emplace_back("responderIndex", hi->localIndexId.load());
    l.Log(LogLevel::Error, "Failed to add HostInfo due to localIndex collision", at);
    return;
  }
  at.emplace_back("error", err);
  l.Log(LogLevel::Error, "Failed to add HostInfo to HostMap", at);
}

void HandshakeManager::sendHandshakeResponse(const ViaSender& via, const HostInfoPtr& hi,
                                             std::span<const uint8_t> packet, bool cached) {
  // Callers may pass an empty answer; nothing is sent or counted then.
  if (packet.empty()) return;
  countTx();
  auto peerCert = hi->GetCert();
  std::vector<Attr> at{{"vpnAddrs", ListText(hi->vpnAddrs)},
                       {"handshake", handshakeField(2)},
                       {"cached", cached},
                       {"initiatorIndex", hi->remoteIndexId.load()},
                       {"responderIndex", hi->localIndexId.load()}};
  certAttrs(at, peerCert.get());
  if (via.IsRelayed) {
    if (!via.relay || !via.relayHI) {
      l.Log(LogLevel::Error, "Handshake send failed: both addr and via.relay are nil.", at);
      return;
    }
    std::vector<Addr> relayAddrs = via.relayHI->CopyVpnAddrs();
    // Noting the relay on the tunnel gives later traffic a way back to the peer when no direct
    // address is known.
    if (!relayAddrs.empty()) hi->relayState.InsertRelayTo(relayAddrs[0]);
    via.relayHI->relayState.UpdateRelayForByIdxState(via.relay->LocalIndex, kEstablished);
    // Queried after the update, so that SendVia works with the established state. If the entry is
    // no longer found, the relay the packet came through is used.
    RelayPtr r = via.relayHI->relayState.QueryRelayForByIdx(via.relay->LocalIndex);
    if (f) f->SendVia(*via.relayHI, r ? *r : *via.relay, packet);
    at.emplace_back("relay", relayAddrs.empty() ? std::string() : relayAddrs[0].String());
    l.Log(LogLevel::Info, "Handshake message sent", at);
    return;
  }
  if (Error e = outside.WriteTo(packet, via.UdpAddr)) {
    at.emplace_back("error", e);
    l.Log(LogLevel::Error, "Failed to send handshake message", at);
    return;
  }
  at.emplace_back("from", via.String());
  l.Log(LogLevel::Info, "Handshake message sent", at);
}

void HandshakeManager::continueHandshake(const ViaSender& via, const HandshakeHostInfoPtr& hh,
                                         std::span<const uint8_t> packet) {
  // Held to the end, so a duplicate answer waits here and then finds that the index has left the
  // pending table.
  std::lock_guard hl(hh->mu);
  const HostInfoPtr hi = hh->hostinfo;
  {
    std::shared_lock lk(mu);
    auto it = indexes.find(hi->localIndexId.load());
    if (it == indexes.end() || it->second != hh) return;  // completed or abandoned meanwhile
  }
  if (!via.IsRelayed && !lightHouse.AllowAll(hi->vpnAddrs, via.UdpAddr.addr())) {
    l.Debug("lighthouse.remote_allow_list denied incoming handshake", {{"from", via.String()}});
    return;
  }
  if (!hh->machine) {
    l.Error("No handshake machine available for continuation", {{"from", via.String()}});
    DeleteHostInfo(*hi);
    return;
  }
  std::vector<uint8_t> reply;
  std::unique_ptr<handshake::Result> res;
  if (Error e = hh->machine->ProcessPacket(reply, packet, res)) {
    if (hh->machine->Failed()) {
      l.Warn("Failed to process handshake packet, abandoning", {{"from", via.String()}, {"error", e}});
      DeleteHostInfo(*hi);
    } else {
      // A damaged or forged answer does not end the handshake.
      l.Debug("Failed to process handshake packet", {{"from", via.String()}, {"error", e}});
    }
    return;
  }
  if (!reply.empty()) sendHandshakeResponse(via, hi, reply, false);
  if (!res) return;

  auto conn = handshake::newConnectionStateFromResult(*res);
  if (!conn) {
    l.Error("Discarding handshake with an invalid message index",
            {{"error", conn.error()}, {"vpnAddrs", ListText(hi->vpnAddrs)}});
    DeleteHostInfo(*hi);
    return;
  }
  if (!res->RemoteCert || !res->RemoteCert->Certificate) {
    l.Error("Handshake completed without peer certificate", {{"from", via.String()}});
    DeleteHostInfo(*hi);
    return;
  }
  cert::CachedCertificatePtr remoteCert = res->RemoteCert;
  const cert::Certificate& rc = *remoteCert->Certificate;
  // Index, time and connection state are filled in before Complete publishes the tunnel, so a task
  // that finds it in the host map does not meet it half set up.
  hi->remoteIndexId.store(res->RemoteIndex);
  hi->lastHandshakeTime = static_cast<uint64_t>(res->HandshakeTime);
  hi->SetConnectionState(std::move(*conn));
  if (via.IsRelayed) {
    if (via.relayHI) {
      auto ra = via.relayHI->CopyVpnAddrs();
      if (!ra.empty()) hi->relayState.InsertRelayTo(ra[0]);
    }
  } else {
    hi->SetRemote(via.UdpAddr);
  }

  pki::CertStatePtr cs = f ? f->GetCertState() : nullptr;
  const Addr intended = hi->vpnAddrs.at(0);
  std::vector<Addr> addrs;
  bool correct = false, inCommon = false;
  for (const auto& n : rc.Networks()) {
    Addr a = n.addr();
    if (cs && cs->myVpnAddrsTable.Contains(a)) {
      std::vector<Attr> at{{"vpnNetworks", ListText(rc.Networks())}, {"from", via.String()}};
      certAttrs(at, remoteCert.get());
      l.Log(LogLevel::Error, "Refusing to handshake with myself", at);
      DeleteHostInfo(*hi);
      return;
    }
    addrs.push_back(a);
    if (a == intended) correct = true;
    if (cs && cs->myVpnNetworksTable.Contains(a)) inCommon = true;
  }

  if (!correct) {
    std::vector<Attr> at{{"intendedVpnAddrs", ListText(hi->vpnAddrs)},
                         {"haveVpnNetworks", ListText(rc.Networks())},
                         {"from", via.String()}};
    certAttrs(at, remoteCert.get());
    at.emplace_back("handshake", handshakeField(2));
    l.Log(LogLevel::Info, "Incorrect host responded to handshake", at);
    // Must come before StartHandshake, which would otherwise find this entry and return it instead
    // of creating a new one. It must also precede SetVpnAddrs, because the deletion finds the
    // entry by the addresses still stored in `hi`.
    DeleteHostInfo(*hi);
    // Try again, avoiding the address that answered for someone else, and keep the packets.
    std::vector<cachedPacket> held = hh->takePackets();
    std::shared_ptr<RemoteList> oldRemotes = hi->Remotes();
    // If another task has started a handshake for this address since the deletion, the callback
    // runs on that entry instead, and the packets are added to those it already holds, up to the
    // limit.
    StartHandshake(intended, [&](HandshakeHostInfo& next) {
      next.hostinfo->SetRemotes(oldRemotes);
      if (oldRemotes) oldRemotes->BlockRemote(via.UdpAddr, via.IsRelayed);
      next.adoptPackets(std::move(held));
    });
    // The abandoned tunnel describes the node that did answer; tell it we are gone.
    hi->SetVpnAddrs(addrs);
    // Possible because `hi` already has the connection state and remote index agreed with the node
    // that answered.
    if (f) f->SendMessageToHostInfo(header::kCloseTunnel, header::kNone, *hi, {});
    return;
  }

  // Read only for the log. Packets can still be added until Complete runs, so more may be sent
  // than this count says.
  size_t held = hh->heldPackets();
  auto duration = clock.Now() - hh->startTime;
  {
    std::vector<Attr> at{{"vpnAddrs", ListText(addrs)}, {"from", via.String()}};
    certAttrs(at, remoteCert.get());
    at.emplace_back("initiatorIndex", hi->localIndexId.load());
    at.emplace_back("responderIndex", hi->remoteIndexId.load());
    at.emplace_back("handshake", handshakeField(2));
    at.emplace_back("durationNs", static_cast<int64_t>(duration.count()));
    at.emplace_back("sentCachedPackets", held);
    l.Log(LogLevel::Info,
          inCommon ? "Handshake message received" : "Handshake message received, but no vpnNetworks in common.", at);
  }
  // The full address list is set before Complete, which uses it both to remove the pending entry
  // and to file the tunnel. The removal works because the list is known to contain the intended
  // address.
  hi->SetVpnAddrs(addrs);
  if (cs) hi->buildNetworks(cs->myVpnNetworksTable, rc);
  Complete(hi);

  // Taken after Complete on purpose. Once the entry has left the table, StartHandshake can no
  // longer pass it to a callback, whereas packets taken earlier could miss some held in between
  // and leave them unsent.
  std::vector<cachedPacket> packets = hh->takePackets();
  if (!packets.empty()) {
    hi->logger(l).Debug("Sending stored packets", {{"count", packets.size()}});
    std::array<uint8_t, 12> nb{};
    std::vector<uint8_t> out(kMaxPacket);
    for (auto& p : packets) {
      if (p.callback) p.callback(p.messageType, p.messageSubType, *hi, p.packet, nb, out);
    }
    cachedSent->Inc(static_cast<int64_t>(packets.size()));
  }
  if (auto rl = hi->Remotes()) rl->RefreshFromHandshake(hi->vpnAddrs);
  metricHandshakes->Update(static_cast<int64_t>(duration.count()));
  if (lightHouse.IsAnyLighthouseAddr(hi->vpnAddrs)) lightHouse.TriggerUpdate();
}

// Moves the tunnel from the pending table to the host map under both locks, so allocateIndex never
// sees its index in neither table. No collision check is needed, since the index was reserved when
// the first packet was built.
void HandshakeManager::Complete(const HostInfoPtr& hi) {
  auto hml = mainHostMap.WriteLock();
  std::unique_lock lk(mu);
  if (HostInfoPtr h = mainHostMap.unlockedQueryReverseIndex(hi->remoteIndexId.load()); h && h != hi) {
    hi->logger(l).Info("New host shadows existing host remoteIndex", {{"collision", ListText(h->vpnAddrs)}});
  }
  unlockedDeletePending(*hi);
  mainHostMap.unlockedAddHostInfo(hi, f);
}

// ---- pending table ----

HandshakeHostInfoPtr HandshakeManager::queryPending(const Addr& vpnAddr) const {
  std::shared_lock lk(mu);
  auto it = vpnIps.find(vpnAddr);
  return it == vpnIps.end() ? nullptr : it->second;
}

HostInfoPtr HandshakeManager::QueryVpnAddr(const Addr& vpnAddr) const {
  auto hh = queryPending(vpnAddr);
  return hh ? hh->hostinfo : nullptr;
}

HostInfoPtr HandshakeManager::QueryIndex(uint32_t index) const {
  std::shared_lock lk(mu);
  auto it = indexes.find(index);
  return it == indexes.end() ? nullptr : it->second->hostinfo;
}

// `fn` runs with mu held shared, so it must not call anything that locks mu exclusively, such as
// DeleteHostInfo.
void HandshakeManager::ForEachVpnAddr(const std::function<void(const HostInfoPtr&)>& fn) const {
  std::shared_lock lk(mu);
  for (const auto& [a, hh] : vpnIps) fn(hh->hostinfo);
}

// Entries whose first packet has not been built have no index yet, so they appear in
// ForEachVpnAddr but not here.
void HandshakeManager::ForEachIndex(const std::function<void(const HostInfoPtr&)>& fn) const {
  std::shared_lock lk(mu);
  for (const auto& [i, hh] : indexes) fn(hh->hostinfo);
}

void HandshakeManager::DeleteHostInfo(const HostInfo& h) {
  std::unique_lock lk(mu);
  unlockedDeletePending(h);
}

// The caller holds mu exclusively. Entries are removed only if they belong to this very object, so
// a late deletion cannot remove a newer handshake for the same address, and deleting twice does no
// harm.
void HandshakeManager::unlockedDeletePending(const HostInfo& h) {
  for (const auto& a : h.vpnAddrs) {
    auto it = vpnIps.find(a);
    if (it != vpnIps.end() && it->second->hostinfo.get() == &h) vpnIps.erase(it);
  }
  if (auto it = indexes.find(h.localIndexId.load()); it != indexes.end() && it->second->hostinfo.get() == &h) {
    indexes.erase(it);
  }
  FreshIfEmpty(vpnIps);
  FreshIfEmpty(indexes);
  if (l.Enabled(LogLevel::Debug)) {
    l.Debug("Pending hostmap hostInfo deleted",
            {{"hostMap", fmt::format("{{mapTotalSize: {}, vpnAddrs: {}, indexNumber: {}, remoteIndexNumber: {}}}",
                                     vpnIps.size(), ListText(h.vpnAddrs), h.localIndexId.load(),
                                     h.remoteIndexId.load())}});
  }
}

void HandshakeManager::EmitStats() {
  {
    // Released before the host map's own statistics are gathered, because the host map's lock may
    // not be taken while mu is held.
    std::shared_lock lk(mu);
    gPendingHosts->Update(static_cast<int64_t>(vpnIps.size()));
    gPendingIndexes->Update(static_cast<int64_t>(indexes.size()));
  }
  mainHostMap.EmitStats();
}

void HandshakeManager::countTx() {
  if (txHandshake) txHandshake->Inc();
}

}  // namespace tovek::velmor
