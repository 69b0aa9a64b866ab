/*
 * Sends one-byte punch datagrams, either at once from the calling thread or after a delay on a
 * single worker thread. The keep-alive calls write straight to the sink, while the scheduling
 * calls queue a job that `runJob` later carries out. Settings are atomics that `reload` stores and
 * senders load one by one, so a change applies from the next load without a lock. Work that needs
 * the host map, writer or lighthouse hooks depends on `started`, which `Start` sets once those
 * pointers are in place.
 */
#include "velmor/lighthouse/punchy.h"

#include <chrono>

#include "velmor/header/header.h"

namespace tovek::velmor {

using namespace std::chrono_literals;

Punchy::Punchy(Logger l, DatagramSink& punchConn, metrics::Registry& reg)
    : punchConn(punchConn), metricPunchyTx(reg.GetOrRegisterCounter("messages.tx.punchy")), l(std::move(l)) {}

std::unique_ptr<Punchy> Punchy::NewPunchyFromConfig(Logger l, config::C& c, DatagramSink& punchConn,
                                                    metrics::Registry& reg) {
  std::unique_ptr<Punchy> p(new Punchy(std::move(l), punchConn, reg));
  if (c.GetBool("stats.lighthouse_metrics", false)) {
    p->metricHolepunchTx = reg.GetOrRegisterCounter("messages.tx.holepunch");
  }
  p->reload(c, true);
  // Registered only after the direct first load, because the guard's callback passes `initial` as
  // false and would log differences from the defaults as changes.
  p->reloadGuard = ReloadGuard<Punchy>::Register(c, p.get(), &Punchy::reload);
  return p;
}

Punchy::~Punchy() {
  // Clearing comes first: it waits for a reload in progress and makes later ones find no target.
  // Stopping the scheduler then lets the worker finish before its thread member is joined.
  if (reloadGuard) reloadGuard->Clear();
  sched.Stop();
}

void Punchy::reload(config::C& c, bool initial) {
  // The older keys `punchy` and `punch_back` still count when the new ones are absent.
  bool newPunch = c.IsSet("punchy.punch") ? c.GetBool("punchy.punch", false) : c.GetBool("punchy", false);
  bool newRespond =
      c.IsSet("punchy.respond") ? c.GetBool("punchy.respond", false) : c.GetBool("punch_back", false);
  Duration newDelay = c.GetDuration("punchy.delay", 1s);
  bool newAll = c.GetBool("punchy.target_all_remotes", false);
  Duration newRespondDelay = c.GetDuration("punchy.respond_delay", 5s);

  if (initial) {
    l.Info(newPunch ? "punchy enabled" : "punchy disabled");
  } else {
    // Compared with the stored values before they are overwritten below, so a reload logs only
    // what differs. Durations are compared as raw counts, the form in which they are stored: 1s is
    // 1000000000.
    if (newPunch != punch.load()) l.Info("punchy.punch changed", {{"punch", newPunch}});
    if (newRespond != respond.load()) l.Info("punchy.respond changed", {{"respond", newRespond}});
    if (newDelay.count() != delay.load()) l.Info("punchy.delay changed", {{"delay", newDelay}});
    if (newAll != punchEverything.load()) {
      l.Info("punchy.target_all_remotes changed", {{"target_all_remotes", newAll}});
    }
    if (newRespondDelay.count() != respondDelay.load()) {
      l.Info("punchy.respond_delay changed", {{"respond_delay", newRespondDelay}});
    }
  }
  punch.store(newPunch);
  respond.store(newRespond);
  delay.store(newDelay.count());
  punchEverything.store(newAll);
  respondDelay.store(newRespondDelay.count());
}

void Punchy::Start(const Context& c, EncWriter& w, HostMap& m, LighthouseHooks& lhooks) {
  if (started.load()) return;
  ctx = c;
  ifce = &w;
  hm = &m;
  lh = &lhooks;
  // Set after the pointers and before the worker starts. A thread that reads true here also sees
  // `ifce`, `hm` and `lh`, which are plain fields without a lock.
  started.store(true);
  worker = std::jthread([this] { sched.Run(ctx, [this](const holepunchJob& j) { runJob(j); }); });
}

void Punchy::writePunch(const AddrPort& to) {
  static constexpr uint8_t kByte[1] = {kKeepAlivePunch};
  metricPunchyTx->Inc();
  if (auto err = punchConn.WriteTo(kByte, to)) l.Debug("Failed to send punch", {{"to", to.String()}, {"error", err}});
}

void Punchy::punchAll(HostInfo& h) {
  auto rl = h.Remotes();
  if (!rl) return;
  // `hm` is read only once `started` is true. Before that the candidates are still punched, but
  // with no preferred ranges.
  HostMap* m = started.load() ? hm : nullptr;
  HostMap::PreferredRanges ranges = m != nullptr ? m->GetPreferredRanges() : nullptr;
  std::span<const Prefix> pr = ranges ? std::span<const Prefix>(*ranges) : std::span<const Prefix>();
  // Copied first: the writes happen outside the remote list's lock.
  for (const auto& a : rl->CopyAddrs(pr)) writePunch(a);
}

// Answers false before `Start`, when there are no hooks to ask.
bool Punchy::isLighthouse(const HostInfo& h) const {
  LighthouseHooks* hooks = started.load() ? lh : nullptr;
  return hooks != nullptr && hooks->IsAnyLighthouseAddr(h.vpnAddrs);
}

void Punchy::SendPunch(HostInfo& h) {
  if (!punch.load()) return;
  if (isLighthouse(h)) return;
  if (punchEverything.load()) {
    punchAll(h);
    return;
  }
  AddrPort remote = h.GetRemote();
  if (remote.IsValid()) writePunch(remote);
}

void Punchy::SendPunchToAll(HostInfo& h) {
  if (!punchEverything.load() || !punch.load()) return;
  if (isLighthouse(h)) return;
  punchAll(h);
}

void Punchy::Schedule(const AddrPort& target, const Addr& vpnAddr) {
  if (!target.IsValid() || !started.load()) return;
  if (!sched.Schedule(ctx, Duration(delay.load()), holepunchJob{target, vpnAddr})) {
    l.Debug("Dropping hole punch, too many pending", {{"target", target.String()}, {"vpnAddr", vpnAddr.String()}});
  }
}

void Punchy::ScheduleRespond(const Addr& vpnAddr) {
  if (!respond.load() || !started.load()) return;
  // The invalid target marks the job as a punch back; `runJob` tells the two kinds apart by it
  // alone, which is why `Schedule` turns invalid targets away.
  if (!sched.Schedule(ctx, Duration(respondDelay.load()), holepunchJob{AddrPort(), vpnAddr})) {
    l.Debug("Dropping punch back, too many pending", {{"vpnAddr", vpnAddr.String()}});
  }
}

void Punchy::runJob(const holepunchJob& j) {
  if (!j.target.IsValid()) {
    if (!j.vpnAddr.IsValid()) return;
    l.Debug("Sending a velmor test packet", {{"vpnAddr", j.vpnAddr.String()}});
    ifce->SendMessageToVpnAddr(header::kTest, header::kTestRequest, j.vpnAddr, {});
    return;
  }
  l.Debug("Punching", {{"target", j.target.String()}, {"vpnAddr", j.vpnAddr.String()}});
  // Counted before the write, so failed attempts are included.
  if (metricHolepunchTx) metricHolepunchTx->Inc();
  static constexpr uint8_t kByte[1] = {kHolePunch};
  if (auto err = punchConn.WriteTo(kByte, j.target)) {
    l.Debug("Failed to send hole punch", {{"target", j.target.String()}, {"error", err}});
  }
}

}  // namespace tovek::velmor
