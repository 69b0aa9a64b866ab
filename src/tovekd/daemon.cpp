/*
 * Runs the service's lifetime: it loads and saves the state, serves IPC and ends the session or
 * the whole run when no app is attached. `Run` blocks in `serveIPC` while `watchIdle` polls on a
 * second thread; both share one cancellable context, through which either side ends the other.
 * `opMu` is held around stopping the session, `mu` covers short reads and writes of the fields,
 * and `saveMu` queues state changes. `updateState` takes `saveMu` before `mu` and writes the file
 * without holding `mu`, so readers do not wait for the disk.
 */
#include "tovekd/daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace tovek::tovekd {

namespace {

// mkdir -p with `mode` for every directory it creates.
Error mkdirAll(const std::string& path, mode_t mode) {
  struct stat sb {};
  if (::stat(path.c_str(), &sb) == 0) {
    if (S_ISDIR(sb.st_mode)) return Error();
    return Errorf("mkdir {}: {}", path, std::strerror(ENOTDIR));
  }
  // Recursion climbs to the nearest existing directory and creates on the way back: with only /a
  // present, /a/b/c makes /a/b, then /a/b/c. A slash at index 0, or none, ends the climb.
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = mkdirAll(path.substr(0, slash), mode)) return e;
  }
  // Another process may create the directory after the `stat` above, so EEXIST counts as success.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return Errorf("mkdir {}: {}", path, std::strerror(errno));
  return Error();
}

}  // namespace

Error makeDirs(const std::string& path, unsigned mode) { return mkdirAll(path, static_cast<mode_t>(mode)); }

// `clock` reads `this->parts` because the parameter of that name has already been moved from. This
// needs `parts` declared before `clock` in the class.
Daemon::Daemon(std::string dir, Logger log, State st, SessionParts parts)
    : dir(std::move(dir)),
      log(std::move(log)),
      parts(std::move(parts)),
      clock(this->parts.clock ? *this->parts.clock : SystemLoopClock()),
      st(std::move(st)),
      lastRelease(std::chrono::steady_clock::now()) {}

Daemon::~Daemon() {
  {
    std::lock_guard op(opMu);
    stopSession();
  }
  std::unique_lock lk(tasksMu);
  // `opMu` is already released here, so a task that needs it can still finish. The wait keeps the
  // members alive until the task count reaches zero.
  tasksDone.wait(lk, [this] { return tasks == 0; });
}

Result<std::unique_ptr<Daemon>> Daemon::New(const std::string& dir, Logger log) {
  if (Error e = makeDirs(dir, 0700)) return e;
  auto st = loadState(dir);
  if (!st) return Error::Wrap("load state", st.error());
  // Saving straight after loading makes a directory that cannot be written fail the start, not a
  // later change.
  if (Error e = st->save(dir)) return e;
  return std::make_unique<Daemon>(dir, std::move(log), std::move(*st));
}

State Daemon::stateCopy() const {
  std::lock_guard lk(mu);
  return st;
}

Error Daemon::Run(const Context& ctx, Duration idleExit, const std::string& socketPath) {
  auto [runCtx, cancel] = Context::WithCancel(ctx);
  std::jthread idle([this, runCtx = runCtx, cancel = cancel, idleExit] { watchIdle(runCtx, cancel, idleExit); });
  Error err = serveIPC(runCtx, socketPath);
  // The server only returns once the run context ended or the socket failed; either way the idle
  // watch must end before the session is torn down.
  cancel();
  idle.join();
  {
    std::lock_guard op(opMu);
    stopSession();
  }
  return err;
}

// `change` edits a copy without `mu` held, and `saveMu` keeps two updates from overwriting each
// other. It must not call `updateState` itself, as `saveMu` is still held.
Error Daemon::updateState(const std::function<void(State&)>& change) {
  std::lock_guard sv(saveMu);
  State next;
  {
    std::lock_guard lk(mu);
    next = st;
  }
  change(next);
  bool replaced = false;
  Error err = next.save(dir, &replaced);
  // Past the rename the file holds the new state even if syncing its directory failed.
  if (replaced) {
    std::lock_guard lk(mu);
    st = std::move(next);
  }
  return err;
}

// Blocks the calling thread until `ctx` ends and counts as one holder for that time.
void Daemon::Hold(const Context& ctx) {
  holdStarted();
  ctx.Wait();
  holdEnded();
}

void Daemon::holdStarted() {
  std::lock_guard lk(mu);
  ++holders;
}

void Daemon::holdEnded() {
  std::lock_guard lk(mu);
  --holders;
  lastRelease = std::chrono::steady_clock::now();
}

// Both limits run from the last release, or from construction if there was none: `kAppGoneGrace`
// ends the session, `idleExit` the run. A zero `idleExit` turns off the second.
void Daemon::watchIdle(const Context& ctx, const CancelFunc& stop, Duration idleExit) {
  while (!ctx.WaitFor(kIdleTick)) {
    int held;
    Duration elapsed;
    bool running;
    {
      std::lock_guard lk(mu);
      held = holders;
      elapsed = std::chrono::steady_clock::now() - lastRelease;
      running = session != nullptr;
    }
    if (held > 0) continue;
    if (running && elapsed >= kAppGoneGrace) {
      log.Info("app closed, disconnecting");
      std::lock_guard op(opMu);
      stopSession();
    }
    if (idleExit > Duration::zero() && elapsed >= idleExit) {
      log.Info("no app attached, exiting", {{"idle", idleExit}});
      stop();
      return;
    }
  }
}

ipc::Status Daemon::Status() {
  ipc::Status out;
  std::shared_ptr<Session> s;
  {
    std::lock_guard lk(mu);
    out.Phase = phase;
    out.Error = lastErr;
    out.ServerURL = st.ServerURL;
    // Without a token the stored phase is overridden.
    if (!st.Token) out.Phase = ipc::Phase::LoggedOut;
    if (st.Enrollment) {
      const auto& e = *st.Enrollment;
      out.User = e.User;
      out.OverlayIP = e.OverlayIP;
      out.Network = e.Network;
      out.CertExpires = e.ExpiresAt;
      out.Room = e.Room;
    }
    out.Name = displayName();
    out.NameIsDefault = st.DisplayName.empty();
    // The shared pointer keeps the session alive once `mu` is released, even if it is stopped
    // meanwhile.
    s = session;
  }
  if (s) {
    out.BroadcastsForwarded = s->broadcastsForwarded();
    if (s->pathMtu && s->fanout) s->pathMtu->NoteSent(s->fanout->TakeLargest());
    std::vector<api::Peer> roster;
    {
      std::lock_guard lk(s->mu);
      roster = s->roster;
    }
    const auto now = mesh::WallClock::now();
    for (const auto& p : roster) {
      auto ip = velmor::Addr::Parse(p.OverlayIP);
      // Skips this device's own entry and addresses that do not parse.
      if (!ip || *ip == s->local) continue;
      ipc::PeerStatus ps;
      ps.Name = p.Name;
      ps.User = p.User;
      ps.OverlayIP = p.OverlayIP;
      if (s->pinger) {
        auto stat = s->pinger->Stats(*ip);
        ps.Online = now - stat.seen < kPeerOnlineWindow;
        ps.RTT = stat.rtt;
      }
      if (auto t = s->node->Tunnel(*ip)) {
        // A valid remote address wins over relays; with neither, `Path` keeps its default.
        if (t->remote.IsValid()) {
          ps.Path = "direct";
          ps.Remote = t->remote.String();
          if (s->pathMtu) ps.MTUWarning = s->pathMtu->Check(*ip, t->remote);
        } else if (t->relays > 0) {
          ps.Path = "relay";
        }
      }
      out.Peers.push_back(std::move(ps));
    }
  }
  return out;
}

}  // namespace tovek::tovekd
