// One running membership of the overlay: the engine started from the current enrollment, its
// broadcast fan-out, the latency pinger and the roster and renewal loops. Owned by the `Daemon`
// (published in its `session` field under `mu`); the status builder and the loops borrow it.
//
// Lock order: the daemon's `mu` and `Session::mu` are never held together.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/api.h"
#include "common/context.h"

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

// TODO: the engine `node`, the `fanout` and the `pinger` join this record with the mesh adapter;
// until then no session can be started and the status reports none of their data.
struct Session {
  CancelFunc cancel;  // ends the session context (derived from the background context)
  Context ctx;
  std::string local;  // this device's overlay address, canonical text
  Kick kick;

  mutable std::mutex mu;
  std::vector<api::Peer> roster;  // guarded by mu

  // The broadcast fan-out counter; 0 until a fan-out device is attached.
  uint64_t broadcastsForwarded() const { return 0; }

  // The overlay addresses of the roster entries that parse and differ from `local`, in roster
  // order. Takes mu.
  std::vector<std::string> peerIPs() const;
};

// The canonical text of an IPv4 or IPv6 address, or "" when `s` is no address.
std::string canonicalIP(std::string_view s);

}  // namespace tovek::tovekd
