/*
 * Runs one engine through its life and reports on its tunnels. Start and Stop move `state_` under
 * `stateLock`: Start activates the interface, spawns the background tasks and then starts the
 * packet readers, while Stop cancels the context, closes the tunnels of a running engine and
 * closes the interface. A fatal reader error comes back into Stop through the `triggerShutdown`
 * hook. Stop joins no thread and leaves that to the destructor. The reporting calls take tunnels
 * from the host map or the handshake manager and turn them into detached copies.
 */
#include "velmor/runtime/control.h"

#include <nlohmann/json.hpp>

#include <unordered_set>

namespace tovek::velmor {

const Error ErrAlreadyStarted = Error::Sentinel("velmor is already started");
const Error ErrCannotRestart = Error::Sentinel("velmor cannot be restarted");
const Error ErrStateInvalid = Error::Sentinel("velmor state is invalid");

namespace {

template <class T>
nlohmann::json textList(const std::vector<T>& v) {
  // Starts as an array so that an empty list prints as [] and not as null.
  nlohmann::json a = nlohmann::json::array();
  for (const auto& x : v) a.push_back(x.String());
  return a;
}

}  // namespace

ControlHostInfo copyHostInfo(const HostInfo& h, const std::vector<Prefix>& preferredRanges) {
  ControlHostInfo c;
  c.VpnAddrs = h.CopyVpnAddrs();
  c.LocalIndex = h.localIndexId.load();
  c.RemoteIndex = h.remoteIndexId.load();
  // Without Remotes the address list stays empty; without a connection state Cert stays null and
  // MessageCounter 0.
  if (auto rl = h.Remotes()) c.RemoteAddrs = rl->CopyAddrs(preferredRanges);
  if (auto* cs = h.ConnectionState()) {
    if (cs->peerCert) c.Cert = cs->peerCert->Certificate;
    c.MessageCounter = cs->MessageCounter();
  }
  c.CurrentRemote = h.GetRemote();
  c.CurrentRelaysToMe = h.relayState.CopyRelayIps();
  c.CurrentRelaysThroughMe = h.relayState.CopyRelayForIps();
  return c;
}

std::string ControlHostInfo::MarshalJSON() const {
  nlohmann::json cert = nullptr;
  if (Cert) {
    // With exceptions off, bad text parses to a discarded value, which the next line turns into
    // null so that the report still comes out.
    if (auto j = Cert->MarshalJSON()) cert = nlohmann::json::parse(*j, nullptr, false);
    if (cert.is_discarded()) cert = nullptr;
  }
  // nlohmann::json sorts object keys, so the printed order is alphabetical, starting with "cert",
  // whatever the order here.
  nlohmann::json j = {{"vpnAddrs", textList(VpnAddrs)},
                      {"localIndex", LocalIndex},
                      {"remoteIndex", RemoteIndex},
                      {"remoteAddrs", textList(RemoteAddrs)},
                      {"cert", std::move(cert)},
                      {"messageCounter", MessageCounter},
                      {"currentRemote", CurrentRemote.String()},
                      {"currentRelaysToMe", textList(CurrentRelaysToMe)},
                      {"currentRelaysThroughMe", textList(CurrentRelaysThroughMe)}};
  return j.dump();
}

Control::Control(Parts p)
    : f(std::move(p.f)),
      l(std::move(p.l)),
      ctx(std::move(p.ctx)),
      cancel(std::move(p.cancel)),
      sshStart(std::move(p.sshStart)),
      statsStart(std::move(p.statsStart)),
      dnsStart(std::move(p.dnsStart)),
      lighthouseStart(std::move(p.lighthouseStart)),
      networkChangeStart(std::move(p.networkChangeStart)),
      connectionManagerStart(std::move(p.connectionManagerStart)),
      tasks(std::move(p.tasks)) {}

// Wait joins the readers and the loop joins the tasks, all before the members go, since the
// network-change task and `triggerShutdown` hold `this`. The vector is moved out so that `tasksMu`
// is not held while joining.
Control::~Control() {
  Stop();
  if (cancel) cancel();
  f->Wait();
  std::vector<std::thread> ts;
  {
    std::lock_guard lk(tasksMu);
    ts = std::move(tasks);
  }
  for (auto& t : ts) t.join();
}

int Control::state() const {
  std::lock_guard lk(stateLock);
  return state_;
}

void Control::spawn(std::function<void()> fn) {
  std::lock_guard lk(tasksMu);
  tasks.emplace_back(std::move(fn));
}

// Holds `stateLock` to the end, so a reader that fails at once, or an early rebind, waits until
// the state is kRunning and then acts on it.
Error Control::Start() {
  std::lock_guard lk(stateLock);
  switch (state_) {
    case kReady:
      break;
    case kRunning:
      return ErrAlreadyStarted;
    case kStopping:
    case kStopped:
      return ErrCannotRestart;
    default:
      return ErrStateInvalid;
  }
  // Nothing has been spawned by this call yet, so a failed activation only has to cancel and
  // close. With kStopped set, a later Start returns ErrCannotRestart.
  if (Error e = f->activate()) {
    cancel();
    f->Close();
    state_ = kStopped;
    return e;
  }
  if (sshStart) spawn(sshStart);
  if (statsStart) spawn(statsStart);
  if (dnsStart) spawn(dnsStart);
  if (networkChangeStart) {
    auto start = networkChangeStart;
    spawn([this, start] { start([this] { RebindUDPServer(); }); });
  }
  if (connectionManagerStart) {
    auto start = connectionManagerStart;
    Context c = ctx;
    spawn([start, c] { start(c); });
  }
  if (lighthouseStart) lighthouseStart();
  // Set before the readers exist, because one of them may fail and need it immediately.
  f->triggerShutdown = [this] { Stop(); };
  f->run();
  state_ = kRunning;
  return {};
}

void Control::Stop() {
  std::unique_lock lk(stateLock);
  switch (state_) {
    case kReady: {
      cancel();
      state_ = kStopped;
      if (Error e = f->Close()) l.Error("Close interface failed", {{"error", e}});
      return;
    }
    case kRunning: {
      state_ = kStopping;
      lk.unlock();
      cancel();
      // The close messages go out through the sockets, so the interface is closed only after this
      // call.
      CloseAllTunnels(false);
      lk.lock();
      state_ = kStopped;
      if (Error e = f->Close()) l.Error("Close interface failed", {{"error", e}});
      return;
    }
    default:
      return;
  }
}

void Control::RebindUDPServer() {
  // The interface is closed with this lock held too, so the socket cannot be closed in the middle
  // of a rebind.
  std::lock_guard lk(stateLock);
  if (state_ != kRunning) return;
  if (Error e = f->Outside().Rebind()) l.Error("Failed to rebind udp socket", {{"error", e}});
  f->GetLighthouse().SendUpdate();
  f->rebindCount.fetch_add(1, std::memory_order_relaxed);
}

std::optional<ControlHostInfo> Control::GetHostInfoByVpnAddr(const Addr& vpnAddr, bool pending) {
  HostInfoPtr h = pending ? f->GetHandshakeManager().QueryVpnAddr(vpnAddr) : f->GetHostMap().QueryVpnAddr(vpnAddr);
  if (!h) return std::nullopt;
  auto ranges = pending ? f->GetHandshakeManager().GetPreferredRanges() : f->GetHostMap().GetPreferredRanges();
  return copyHostInfo(*h, *ranges);
}

int Control::CloseAllTunnels(bool excludeLighthouses) {
  // Tunnels that carry relays for others go last, so the tunnels they carry are told first.
  std::vector<HostInfoPtr> relaying, ordinary;
  std::unordered_set<Addr> relayingAddrs;
  // Tunnels are collected first and closed later, so the map is not changed while it is being
  // walked.
  f->GetHostMap().ForEachIndex([&](const HostInfoPtr& h) {
    if (!h->relayState.CopyRelayForIdxs().empty()) {
      relaying.push_back(h);
      if (!h->vpnAddrs.empty()) relayingAddrs.insert(h->vpnAddrs[0]);
    }
  });
  f->GetHostMap().ForEachIndex([&](const HostInfoPtr& h) {
    if (h->vpnAddrs.empty() || relayingAddrs.count(h->vpnAddrs[0]) == 0) ordinary.push_back(h);
  });
  int closed = 0;
  // A skipped lighthouse is not counted: of four collected tunnels, one of them an excluded
  // lighthouse, the result is 3.
  auto closeOne = [&](const HostInfoPtr& h) {
    if (excludeLighthouses && f->GetLighthouse().IsAnyLighthouseAddr(h->vpnAddrs)) return;
    // The peer is told while the tunnel is still in the host map; `closeTunnel` then removes it.
    f->SendMessageToHostInfo(header::kCloseTunnel, header::kNone, *h, {});
    f->closeTunnel(h);
    if (l.Enabled(LogLevel::Debug)) {
      std::string addrs;
      for (const auto& a : h->vpnAddrs) addrs += (addrs.empty() ? "" : " ") + a.String();
      l.Debug("Sending close tunnel message", {{"vpnAddrs", "[" + addrs + "]"}, {"udpAddr", h->GetRemote().String()}});
    }
    ++closed;
  };
  for (const auto& h : ordinary) closeOne(h);
  for (const auto& h : relaying) closeOne(h);
  return closed;
}

std::vector<ControlHostInfo> Control::listHosts(bool pending, bool byIndex) {
  std::vector<HostInfoPtr> hosts;
  // Only pointers are gathered during the walk; the copies are made after it.
  auto collect = [&](const HostInfoPtr& h) { hosts.push_back(h); };
  HandshakeManager& hm = f->GetHandshakeManager();
  HostMap& main = f->GetHostMap();
  if (pending) {
    byIndex ? hm.ForEachIndex(collect) : hm.ForEachVpnAddr(collect);
  } else {
    byIndex ? main.ForEachIndex(collect) : main.ForEachVpnAddr(collect);
  }
  auto ranges = main.GetPreferredRanges();
  std::vector<ControlHostInfo> out;
  for (const auto& h : hosts) out.push_back(copyHostInfo(*h, *ranges));
  return out;
}

}  // namespace tovek::velmor
