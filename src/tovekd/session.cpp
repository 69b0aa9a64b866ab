// Session lifecycle: deciding whether to enroll before connecting, enrolling (with the device
// key pair made at the first enrollment), building and starting a session, recording a failed
// start, and stopping; plus the session's roster and renewal loops. Operations run with the
// daemon's opMu held (see daemon.h); the loops and the pinger run as session tasks until the
// session context ends.
//
// 1. Connect: enroll unless the stored enrollment is fresh and matches room, name and key
// 2. startSession: options from the enrollment -> fan-out -> engine -> pinger -> loops -> publish
// 3. stopSession: unpublish -> cancel the session context -> stop the engine
#include <thread>

#include "common/room_code.h"
#include "tovekd/coord_client.h"
#include "tovekd/daemon.h"
#include "tovekd/mesh/keys.h"

namespace tovek::tovekd {

namespace {

class systemLoopClock final : public LoopClock {
 public:
  Time Now() override { return Time::Now(); }
  void waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, Duration d,
               const std::function<bool()>& wake) override {
    cv.wait_for(lk, d, wake);
  }
};

}  // namespace

LoopClock& SystemLoopClock() {
  static systemLoopClock c;
  return c;
}

bool needsRenewal(const api::EnrollResponse& e, const Time& now) {
  Duration life = e.ExpiresAt.Sub(e.IssuedAt);
  return now > e.IssuedAt.Add(life / 2);
}

void Kick::Raise() {
  {
    std::lock_guard lk(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool Kick::Wait(const Context& ctx, Duration d, LoopClock& clock) {
  // Registered before mu_ is taken: on a done context the callback runs at once on this thread,
  // and it takes mu_. Released after mu_ (declared first), since releasing waits for a callback
  // running on the cancelling thread, which may be waiting for mu_.
  auto wake = ctx.OnCancel([this] {
    { std::lock_guard l(mu_); }  // a waiter between its check and its sleep sees the notify
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  clock.waitFor(cv_, lk, d, [&] { return pending_ || ctx.Done(); });
  bool woke = pending_;
  pending_ = false;
  return woke;
}

std::vector<velmor::Addr> Session::peerIPs() const {
  std::lock_guard lk(mu);
  return peerIPsLocked();
}

std::vector<velmor::Addr> Session::peerIPsLocked() const {
  std::vector<velmor::Addr> ips;
  for (const auto& p : roster) {
    auto ip = velmor::Addr::Parse(p.OverlayIP);
    if (ip && *ip != local) ips.push_back(*ip);
  }
  return ips;
}

void Session::setRoster(std::vector<api::Peer> peers) {
  std::lock_guard lk(mu);
  roster = std::move(peers);
  if (fanout) fanout->SetPeers(peerIPsLocked());
}

mesh::Options Daemon::meshOptions() const {
  if (!st.Enrollment) return mesh::meshOptions(api::EnrollResponse{}, st.privateKeyPEM());
  return mesh::meshOptions(*st.Enrollment, st.privateKeyPEM());
}

Error Daemon::Connect(const Context& ctx) {
  std::lock_guard op(opMu);
  std::optional<api::EnrollResponse> enr;
  std::string name, room;
  bool haveKey;
  {
    std::lock_guard lk(mu);
    if (session) return Error();
    if (!st.Token) return Error::New("not signed in");
    enr = st.Enrollment;
    name = displayName();
    room = st.Room;
    haveKey = !st.PrivateKey.empty();
  }
  // A certificate without the key it was issued for cannot start an engine, and no later
  // connect would ever enroll again: without a key the device enrolls (making one) first.
  bool fresh = enr && !needsRenewal(*enr, clock.Now()) && roomCode(enr->Room) == room &&
               enr->DeviceName == name && haveKey;
  if (!fresh) {
    if (Error e = enroll(ctx)) {
      setError(e);
      return e;
    }
  }
  return startSession();
}

Error Daemon::Disconnect() {
  std::lock_guard op(opMu);
  stopSession();
  return Error();
}

Error Daemon::enroll(const Context& ctx) {
  std::string room;
  {
    std::lock_guard lk(mu);
    room = st.Room;
  }
  auto answer = enrollRoom(ctx, room);
  bool closed = false;
  if (!answer && !room.empty() && isNotFound(answer.error())) {
    log.Info("room has closed", {{"room", room}});
    closed = true;
    answer = enrollRoom(ctx, std::string());
  }
  Error err;
  if (answer) {
    err = updateState([&](State& s) {
      s.Enrollment = *answer;
      s.Room = roomCode(answer->Room);
    });
  } else {
    err = answer.error();
  }
  // Whatever became of the second enrollment, the user learns why the room is gone.
  if (closed) setError(Errorf("room {} has closed", room));
  return err;
}

Result<api::EnrollResponse> Daemon::enrollRoom(const Context& ctx, const std::string& room) {
  auto token = idToken(ctx);
  if (!token) return token.error();

  Error keyErr;
  SecretBytes key;
  std::string serverURL, deviceID;
  // Saved even when nothing changed: a new key must be on disk before the server certifies it.
  Error saveErr = updateState([&](State& s) {
    if (s.PrivateKey.empty()) {
      auto kp = mesh::GenerateKeypair();
      if (!kp) {
        keyErr = kp.error();
        return;
      }
      s.PrivateKey = std::move(kp->privateKeyPEM);
    }
    key = s.PrivateKey;
    serverURL = s.ServerURL;
    deviceID = s.DeviceID;
  });
  if (keyErr) return keyErr;
  if (saveErr) return saveErr;

  auto pub = mesh::PublicKeyPEM(mesh::SecretText(key));
  if (!pub) return Error::Wrap("device key", pub.error());

  api::EnrollRequest req;
  req.DeviceID = deviceID;
  req.PublicKey = *pub;
  req.Room = room;
  {
    std::lock_guard lk(mu);
    req.DeviceName = displayName();
  }
  auto answer = newCoordClient(serverURL).enroll(ctx, *token, req);
  if (!answer) return Error::Wrap("enroll", answer.error());
  log.Info("enrolled", {{"name", answer->Name},
                        {"ip", answer->OverlayIP},
                        {"room", room},
                        {"expires", FormatRFC3339(answer->ExpiresAt)}});
  return answer;
}

Error Daemon::startSession() {
  mesh::Options opts;
  std::string network, overlayIP;
  bool enrolled;
  {
    std::lock_guard lk(mu);
    enrolled = st.Enrollment.has_value();
    if (enrolled) {
      network = st.Enrollment->Network;
      overlayIP = st.Enrollment->OverlayIP;
      opts = meshOptions();
    }
    phase = ipc::Phase::Connecting;
  }
  if (!enrolled) return failSession(Error::New("not enrolled"));

  auto prefix = velmor::Prefix::Parse(network);
  if (!prefix) return failSession(Error::Wrap("bad network from server", prefix.error()));
  // The overlay, the fan-out and the pinger are IPv4 only.
  if (!prefix->addr().Is4()) return failSession(Errorf("bad network from server: {} is not IPv4", Quote(network)));
  auto local = velmor::Addr::Parse(overlayIP);
  if (!local) return failSession(Error::Wrap("bad overlay IP from server", local.error()));
  if (!local->Is4()) return failSession(Errorf("bad overlay IP from server: {} is not IPv4", Quote(overlayIP)));

  Logger velmorLog = log.With({{"component", "velmor"}});
  auto fanout = std::make_unique<mesh::Fanout>(*prefix, *local, velmorLog, mesh::NewLanSender(velmorLog));
  const mesh::NodeStarter& start = parts.startNode ? parts.startNode : mesh::NodeStarter(mesh::Start);
  auto node = start(velmorLog, fanout->Wrap({}), opts);
  if (!node) return failSession(node.error());
  fanout->SetTunnelLookup(
      [n = node->get()](velmor::Addr a) { auto t = n->Tunnel(a); return t ? t->remote : velmor::AddrPort(); });

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto s = std::make_shared<Session>(ctx, cancel);
  s->fanout = std::move(fanout);
  s->node = std::move(*node);
  s->local = *local;
  s->pathMtu = std::make_unique<mesh::PathMtuWatch>(mesh::kTunMTU, parts.probePathMTU);

  // The address reaches the interface a moment after the engine started; this waits for it.
  auto pinger = mesh::Pinger::ListenPinger(ctx, *local, parts.pinger);
  if (pinger) {
    s->pinger = std::move(*pinger);
  } else {
    log.Warn("ping disabled", {{"err", pinger.error()}});
  }
  if (s->pinger) {
    goTask([s] { s->pinger->Run(s->ctx, [s] { return s->peerIPs(); }); });
  }
  goTask([this, s] { rosterLoop(s->ctx, s); });
  goTask([this, s] { renewLoop(s->ctx, s); });

  {
    std::lock_guard lk(mu);
    session = s;
    phase = ipc::Phase::Connected;
    lastErr.clear();
  }
  log.Info("connected", {{"ip", local->String()}, {"network", prefix->String()}});
  return Error();
}

Error Daemon::failSession(const Error& err) {
  std::lock_guard lk(mu);
  phase = ipc::Phase::Disconnected;
  lastErr = err.Message();
  return err;
}

void Daemon::stopSession() {
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu);
    s = std::move(session);
    session.reset();
    phase = ipc::Phase::Disconnected;
  }
  if (!s) return;
  // The loops end at their next wait and the pinger closes its socket; the tasks let go of the
  // session on their own threads.
  s->cancel();
  s->node->Stop();
  log.Info("disconnected");
}

std::shared_ptr<Session> Daemon::currentSession() const {
  std::lock_guard lk(mu);
  return session;
}

void Daemon::goTask(std::function<void()> fn) {
  {
    std::lock_guard lk(tasksMu);
    ++tasks;
  }
  std::thread([this, fn = std::move(fn)]() mutable {
    fn();
    fn = nullptr;  // lets go of what the task held (a session, its engine) before counting down
    std::lock_guard lk(tasksMu);
    if (--tasks == 0) tasksDone.notify_all();
  }).detach();
}

// 1. rosterLoop: refreshRoster now, then on each kick and every 15 s until the session ends
// 2. refreshRoster: token -> GET /v1/peers -> room closed? roomClosed task : roster and targets
// 3. renewLoop: every minute, renew once past the certificate's half-life
void Daemon::rosterLoop(const Context& ctx, std::shared_ptr<Session> s) {
  std::string serverURL;
  {
    std::lock_guard lk(mu);
    serverURL = st.ServerURL;
  }
  coordClient client = newCoordClient(serverURL);
  for (;;) {
    Error err = refreshRoster(ctx, client, s);
    // A round cut short by the session's end is no news for the status.
    if (err && !ctx.Done()) {
      log.Warn("could not fetch peer list", {{"err", err}});
      setError(err);
    }
    s->kick.Wait(ctx, kRosterPeriod, clock);
    if (ctx.Done()) return;
  }
}

Error Daemon::refreshRoster(const Context& ctx, coordClient& client, const std::shared_ptr<Session>& s) {
  auto token = idToken(ctx);
  if (!token) return token.error();
  std::string room, deviceID;
  {
    std::lock_guard lk(mu);
    if (st.Enrollment) room = roomCode(st.Enrollment->Room);
    deviceID = st.DeviceID;
  }
  auto answer = client.peers(ctx, *token, deviceID);
  if (!answer) return answer.error();
  if (!room.empty() && roomCode(answer->Room) != room) {
    // Leaving takes opMu, which a command may hold for a while; the roster loop goes on meanwhile.
    goTask([this, ctx, room] { roomClosed(ctx, room); });
    return Error();
  }
  s->setRoster(std::move(answer->Peers));
  setError(Error());
  return Error();
}

void Daemon::roomClosed(const Context& ctx, const std::string& room) {
  std::lock_guard op(opMu);
  std::string stored;
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu);
    if (st.Enrollment) stored = roomCode(st.Enrollment->Room);
    s = session;
  }
  // Stopped meanwhile, or the user switched rooms while this waited for opMu.
  if (ctx.Done() || stored != room) return;
  Error err = switchRoom(ctx, std::string());
  if (err) log.Warn("leave closed room", {{"err", err}});
  setError(Errorf("room {} has closed", room));
  // The leave's wake-up may already have been taken by a round that finished before the record
  // was made; one more round makes sure a refresh follows the record and clears it.
  if (!err && s) s->kick.Raise();
}

void Daemon::renewLoop(const Context& ctx, std::shared_ptr<Session> s) {
  Kick tick;  // never raised: this loop wakes on its minute and at the session's end only
  for (;;) {
    tick.Wait(ctx, kRenewPeriod, clock);
    if (ctx.Done()) return;
    bool due;
    {
      std::lock_guard lk(mu);
      due = st.Enrollment && needsRenewal(*st.Enrollment, clock.Now());
    }
    if (due) renew(ctx, s);
  }
}

void Daemon::renew(const Context& ctx, const std::shared_ptr<Session>& s) {
  std::lock_guard op(opMu);
  // Stopped while this waited for opMu.
  if (ctx.Done()) return;
  if (Error e = enroll(ctx)) {
    // An enrollment cut short by the session's stop is no renewal failure to show.
    if (ctx.Done()) return;
    log.Warn("certificate renewal failed", {{"err", e}});
    setError(Error::Wrap("certificate renewal failed", e));
    return;
  }
  mesh::Options opts;
  {
    std::lock_guard lk(mu);
    opts = meshOptions();
  }
  if (Error e = s->node->Reload(opts)) {
    log.Error("apply renewed certificate", {{"err", e}});
    setError(e);
  }
}

int Daemon::taskCount() const {
  std::lock_guard lk(tasksMu);
  return tasks;
}

}  // namespace tovek::tovekd
