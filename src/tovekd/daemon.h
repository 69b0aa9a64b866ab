// The one `Daemon` of the `tovekd` process: it owns the persisted `State` and at most one overlay
// `Session`, and every operation of the service is one of its methods. The control socket server
// (one task per request), the idle watch, and a session's loops call into it concurrently.
//
// Lock order, outermost first: opMu, tokenMu, saveMu, mu, then a session's own mu (and under it
// the fan-out's target lock). `mu` and a session's mu are never held together; `mu` is never held
// across a network call, a disk write, or the engine start. State changes go through updateState:
// the changed copy is written under saveMu alone, so GET /status (which takes only mu) never waits
// for a write and fsync.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/api.h"
#include "common/context.h"
#include "common/error.h"
#include "common/ipc.h"
#include "common/logger.h"
#include "tovekd/mesh/node.h"
#include "tovekd/mesh/pinger.h"
#include "tovekd/mesh/velmor_options.h"
#include "tovekd/oidc.h"
#include "tovekd/session.h"
#include "tovekd/state.h"

namespace tovek::tovekd {

class coordClient;

// The 5 seconds after the last hold ended before a running session is stopped.
inline constexpr std::chrono::seconds kAppGoneGrace{5};
// A peer counts as online while its latest probe answer is younger than this.
inline constexpr std::chrono::seconds kPeerOnlineWindow{10};
// The idle watch's tick.
inline constexpr std::chrono::seconds kIdleTick{1};

// True when more than half of the certificate's lifetime (the half truncated to whole
// nanoseconds) has passed at `now`: the enrollment is then renewed.
bool needsRenewal(const api::EnrollResponse& e, const Time& now);

// What sessions are built from. The service uses the engine and the production pinger; tests
// start fake engines and bind the pinger elsewhere.
struct SessionParts {
  mesh::NodeStarter startNode;  // empty: the engine's Start
  mesh::PingerConfig pinger;
  mesh::PathMtuWatch::Prober probePathMTU;  // empty: the kernel's path MTU
  LoopClock* clock = nullptr;   // not owned, outlives the daemon; null: the system clocks
};

// The code of a room, empty for none.
inline std::string roomCode(const std::optional<api::RoomInfo>& r) { return r ? r->Code : std::string(); }

// mkdir -p; directories it creates get `mode` (less the umask). "mkdir <path>: <reason>".
Error makeDirs(const std::string& path, unsigned mode);

class Daemon {
 public:
  // Creates `dir` (0700), loads the state ("load state: ..." on failure) and writes it straight
  // back, so a freshly drawn device ID reaches the disk.
  static Result<std::unique_ptr<Daemon>> New(const std::string& dir, Logger log);

  Daemon(std::string dir, Logger log, State st, SessionParts parts = {});
  // Stops a running session and waits until every session task has ended.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // The whole lifetime: serves the control socket at `socketPath` until `ctx` ends or the idle
  // watch gives up, then stops the session. Nil after an orderly shutdown.
  Error Run(const Context& ctx, Duration idleExit, const std::string& socketPath = std::string(ipc::kSocketPath));

  // Counts one attached app until `ctx` ends.
  void Hold(const Context& ctx);
  // Hold in two halves for a caller that waits without a thread (the control socket's I/O
  // thread): every holdStarted is followed by exactly one holdEnded. Take mu briefly.
  void holdStarted();
  void holdEnded();
  // The idle watch; calls `stop` and returns once nothing held the daemon for `idleExit` (> 0).
  void watchIdle(const Context& ctx, const CancelFunc& stop, Duration idleExit);

  // The control socket server; returns when `ctx` ends (nil) or the socket fails.
  Error serveIPC(const Context& ctx, const std::string& socketPath);

  // GET /status. Takes mu, then the session's mu; never both.
  ipc::Status Status();

  // Sign-in (login.cpp).
  Error Login(const Context& ctx, const ipc::LoginRequest& req);
  Error Logout();
  // A valid ID token for the coordination server, refreshed when needed. Takes tokenMu.
  Result<std::string> idToken(const Context& ctx);
  // Sets lastErr to the error's message, or clears it for nil. Takes mu.
  void setError(const Error& err);

  // Session (session.cpp). All but Status-side readers run with opMu held.
  Error Connect(const Context& ctx);
  Error Disconnect();
  Error enroll(const Context& ctx);
  Result<api::EnrollResponse> enrollRoom(const Context& ctx, const std::string& room);
  // Must hold opMu; no session runs. Blocks for the engine start and the pinger bind (up to 5 s).
  Error startSession();
  Error failSession(const Error& err);
  // Must hold opMu.
  void stopSession();

  // Rooms and names (rooms.cpp).
  Result<api::RoomInfo> CreateRoom(const Context& ctx, const std::string& name);
  Error JoinRoom(const Context& ctx, const std::string& code);
  Error LeaveRoom(const Context& ctx);
  Error SetName(const Context& ctx, const std::string& name);
  // Must hold opMu.
  Error switchRoom(const Context& ctx, const std::string& code);
  // The stored display name, or the host name. Must hold mu.
  std::string displayName() const;
  // The engine options for the stored enrollment (none: no certificate) and key. Must hold mu.
  mesh::Options meshOptions() const;

  // Roster and renewal loops (session.cpp).
  void rosterLoop(const Context& ctx, std::shared_ptr<Session> s);
  Error refreshRoster(const Context& ctx, coordClient& client, const std::shared_ptr<Session>& s);
  void roomClosed(const Context& ctx, const std::string& room);
  void renewLoop(const Context& ctx, std::shared_ptr<Session> s);
  void renew(const Context& ctx, const std::shared_ptr<Session>& s);

  const std::string& stateDir() const { return dir; }
  const Logger& logger() const { return log; }

  // Applies `change` to a copy of the state, saves the copy, and adopts it only when the save
  // succeeded, so memory and disk never disagree. The write happens under saveMu, never under mu.
  // `change` runs with no lock but saveMu held and must not take one. Returns the save error.
  Error updateState(const std::function<void(State&)>& change);

  // Test access to the persisted state (takes mu).
  State stateCopy() const;
  // The running session, or null (takes mu).
  std::shared_ptr<Session> currentSession() const;

  // Session tasks that have not ended yet (takes tasksMu).
  int taskCount() const;

  // Runs `fn` on a thread of its own that the destructor waits for. For session tasks: they
  // outlive the stopSession that cancelled them while it still holds opMu, which a task may be
  // waiting for.
  void goTask(std::function<void()> fn);

 private:
  std::string dir;
  Logger log;
  const SessionParts parts;
  LoopClock& clock;  // parts.clock or the system clocks

  std::mutex opMu;     // serialises every operation that changes the session or the enrollment
  std::mutex tokenMu;  // serialises token refresh

  // Guarded by tokenMu: the cached discovery result and the issuer it belongs to.
  std::shared_ptr<const oidcProvider> provider;
  std::string providerIssuer;

  // Serialises updateState, so a copy taken under mu is still current when it is adopted.
  std::mutex saveMu;

  mutable std::mutex mu;
  State st;                          // guarded by mu; written only under saveMu too
  // Shared: the status builder keeps using a session after releasing mu while stopSession may
  // unpublish it at the same moment.
  std::shared_ptr<Session> session;  // guarded by mu
  ipc::Phase phase = ipc::Phase::Disconnected;  // guarded by mu; never LoggedOut
  std::string lastErr;               // guarded by mu
  int holders = 0;                   // guarded by mu
  std::chrono::steady_clock::time_point lastRelease;  // guarded by mu

  // Session tasks still running; the destructor waits for 0.
  mutable std::mutex tasksMu;
  std::condition_variable tasksDone;
  int tasks = 0;  // guarded by tasksMu
};

}  // namespace tovek::tovekd
