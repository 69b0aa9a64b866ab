// One running membership of the overlay: the engine started from the current enrollment, its
// broadcast fan-out, the latency pinger and the roster and renewal loops. Owned by the `Daemon`
// (published in its `session` field under `mu`); the status builder and the loops borrow it.
//
// Lock order: the daemon's `mu` and `Session::mu` are never held together.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/api.h"
#include "common/context.h"
#include "tovekd/mesh/fanout.h"
#include "tovekd/mesh/node.h"
#include "tovekd/mesh/pinger.h"
#include "velmor/util/netip.h"

namespace tovek::tovekd {

// A one-slot wake-up: Raise never blocks, and raising while a wake-up is pending does nothing.
class Kick {
 public:
  void Raise();
  // Waits for a wake-up (consuming it), the context's end, or `d`; true on a wake-up.
  bool Wait(const Context& ctx, Duration d);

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
  velmor::Addr local;  // this device's overlay address
  Kick kick;

  mutable std::mutex mu;
  std::vector<api::Peer> roster;  // guarded by mu

  uint64_t broadcastsForwarded() const { return fanout ? fanout->Forwarded() : 0; }

  // The overlay addresses of the roster entries that parse and differ from `local`, in roster
  // order: the pinger's targets and the fan-out's. Takes mu.
  std::vector<velmor::Addr> peerIPs() const;
};

}  // namespace tovek::tovekd
