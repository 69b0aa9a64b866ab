// Session lifecycle and the session's roster and renewal loops. Operations run with the
// daemon's opMu held (see daemon.h); the loops run on their own threads until the session
// context ends.
//
// TODO: starting a session needs the mesh adapter (engine options, fan-out, pinger) and the
// enrollment needs the device key pair and the coordination client. Until those exist, every
// path answers as a signed-out or disconnected service does: "not signed in" without a token,
// otherwise an enrollment or start error, and the phase stays "disconnected".
#include <arpa/inet.h>

#include "tovekd/daemon.h"

namespace tovek::tovekd {

namespace {

// True when more than half of the certificate's lifetime has passed at `now`.
bool needsRenewal(const api::EnrollResponse& e, const Time& now) {
  Duration life = e.ExpiresAt.Sub(e.IssuedAt);
  return now > e.IssuedAt.Add(life / 2);
}

}  // namespace

void Kick::Raise() {
  {
    std::lock_guard lk(mu_);
    pending_ = true;
  }
  cv_.notify_one();
}

bool Kick::Wait(const Context& ctx, Duration d) {
  // Registered before mu_ is taken: on a done context the callback runs at once on this thread,
  // and it takes mu_. Released after mu_ (declared first), since releasing waits for a callback
  // running on the cancelling thread, which may be waiting for mu_.
  auto wake = ctx.OnCancel([this] {
    { std::lock_guard l(mu_); }  // a waiter between its check and its sleep sees the notify
    cv_.notify_all();
  });
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, d, [&] { return pending_ || ctx.Done(); });
  bool woke = pending_;
  pending_ = false;
  return woke;
}

std::string canonicalIP(std::string_view s) {
  std::string text(s);
  unsigned char buf[16];
  char out[INET6_ADDRSTRLEN];
  if (::inet_pton(AF_INET, text.c_str(), buf) == 1) return ::inet_ntop(AF_INET, buf, out, sizeof out);
  if (::inet_pton(AF_INET6, text.c_str(), buf) == 1) return ::inet_ntop(AF_INET6, buf, out, sizeof out);
  return std::string();
}

std::vector<std::string> Session::peerIPs() const {
  std::vector<std::string> ips;
  std::lock_guard lk(mu);
  for (const auto& p : roster) {
    std::string ip = canonicalIP(p.OverlayIP);
    if (!ip.empty() && ip != local) ips.push_back(std::move(ip));
  }
  return ips;
}

Error Daemon::Connect(const Context& ctx) {
  std::lock_guard op(opMu);
  std::optional<api::EnrollResponse> enr;
  std::string name, room;
  {
    std::lock_guard lk(mu);
    if (session) return Error();
    if (!st.Token) return Error::New("not signed in");
    enr = st.Enrollment;
    name = displayName();
    room = st.Room;
  }
  bool fresh = enr && !needsRenewal(*enr, Time::Now()) && (enr->Room ? enr->Room->Code : "") == room &&
               enr->DeviceName == name;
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
  if (!answer) return answer.error();
  return updateState([&](State& s) {
    s.Enrollment = *answer;
    s.Room = answer->Room ? answer->Room->Code : std::string();
  });
}

Result<api::EnrollResponse> Daemon::enrollRoom(const Context& ctx, const std::string& /*room*/) {
  auto token = idToken(ctx);
  if (!token) return token.error();
  return Error::New("enroll: device enrollment is not available in this build");
}

Error Daemon::startSession() {
  {
    std::lock_guard lk(mu);
    phase = ipc::Phase::Connecting;
  }
  return failSession(Error::New("start velmor: the overlay engine is not available in this build"));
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
  if (s->cancel) s->cancel();
  log.Info("disconnected");
}

void Daemon::rosterLoop(const Context& ctx, std::shared_ptr<Session> s) {
  // TODO: GET /v1/peers every 15 seconds and on each kick.
  while (!ctx.Done()) s->kick.Wait(ctx, std::chrono::seconds(15));
}

Error Daemon::refreshRoster(const Context& /*ctx*/, coordClient& /*client*/, const std::shared_ptr<Session>& /*s*/) {
  return Error::New("roster refresh is not available in this build");
}

void Daemon::roomClosed(const Context& /*ctx*/, const std::string& /*room*/) {}

void Daemon::renewLoop(const Context& ctx, std::shared_ptr<Session> s) {
  while (!ctx.WaitFor(std::chrono::seconds(60))) renew(ctx, s);
}

void Daemon::renew(const Context& /*ctx*/, const std::shared_ptr<Session>& /*s*/) {}

}  // namespace tovek::tovekd
