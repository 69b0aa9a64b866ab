// One running membership of the overlay: the engine started from the current enrollment, its
// broadcast fan-out, the latency pinger and the roster and renewal loops. Owned by the `Daemon`
// (published in its `session` field under `mu`); the status builder and the loops borrow it.
//
// Lock order: the daemon's `mu` and `Session::mu` are never held together.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/api.h"
#include "common/context.h"
#include "common/rfc3339.h"
#include "tovekd/mesh/fanout.h"
#include "tovekd/mesh/node.h"
#include "tovekd/mesh/path_mtu.h"
#include "tovekd/mesh/pinger.h"
#include "velmor/util/netip.h"

namespace tovek::tovekd {

// The roster loop's period, and the renewal loop's.
inline constexpr std::chrono::seconds kRosterPeriod{15};
inline constexpr std::chrono::seconds kRenewPeriod{60};

// The clock the session's loops read and wait on: wall time for the certificate's half-life, and
// their periods. The service uses the system clocks; tests move time by hand so that the roster's
// 15 seconds and the renewal's minute pass without waiting. Thread-safe.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  virtual Time Now() = 0;
  // Waits on `cv` (whose mutex `lk` holds, as on return) until `wake` holds or `d` has passed on
  // this clock. `wake` runs with `lk` held; whoever makes it true notifies `cv` under that mutex.
  // An implementation may release `lk` for a moment before it first calls `wake`.
  virtual void waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, Duration d,
                       const std::function<bool()>& wake) = 0;
};

// The system clocks; lives for the whole process.
LoopClock& SystemLoopClock();

// A one-slot wake-up: Raise never blocks, and raising while a wake-up is pending does nothing.
class Kick {
 public:
  void Raise();
  // Waits for a wake-up (consuming it), the context's end, or `d` on `clock`; true on a wake-up.
  bool Wait(const Context& ctx, Duration d, LoopClock& clock = SystemLoopClock());

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;  // guarded by mu_
};

struct Session {
  Session(Context c, CancelFunc cancel) : cancel(std::move(cancel)), ctx(std::move(c)) {}

  CancelFunc cancel;  // ends the session context (derived from the background context)
  Context ctx;
  // Declared before `node`: the engine's device refers to it, so it must be destroyed after.
  std::unique_ptr<mesh::Fanout> fanout;
  std::unique_ptr<mesh::Node> node;
  // Null when its socket could not be bound. Its reader runs on a session task.
  std::unique_ptr<mesh::Pinger> pinger;
  // Null only in sessions built by hand in tests.
  std::unique_ptr<mesh::PathMtuWatch> pathMtu;
  velmor::Addr local;  // this device's overlay address
  Kick kick;

  mutable std::mutex mu;
  std::vector<api::Peer> roster;  // guarded by mu

  uint64_t broadcastsForwarded() const { return fanout ? fanout->Forwarded() : 0; }

  // The overlay addresses of the roster entries that parse and differ from `local`, in roster
  // order: the pinger's targets and the fan-out's. Takes mu.
  std::vector<velmor::Addr> peerIPs() const;
  // Replaces the roster and hands its addresses to the fan-out in one step under mu, so that a
  // room switch emptying both can never be followed by targets from the roster it replaced.
  void setRoster(std::vector<api::Peer> peers);
  // peerIPs for a caller that holds mu.
  std::vector<velmor::Addr> peerIPsLocked() const;
};

}  // namespace tovek::tovekd
