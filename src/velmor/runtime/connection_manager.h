// Connection upkeep: every tunnel is checked at a fixed cadence. A check notes whether traffic
// flowed in each direction since the last one, tests quiet tunnels with a test request, tears
// down dead, inactive, exhausted or no-longer-trusted ones, re-handshakes tunnels whose
// certificate or counters call for it, and settles duplicate tunnels to one peer.
//
// Owned by the engine. The packet path sets the traffic flags (`In`, `Out`, `RelayUsed`) from
// every reader task; the checks run on the one task `Start` runs (and on a test's `Tick`, which
// is serialised with it by `tickMu`). A tunnel enters the traffic wheel when the host map adds
// it (`AddTrafficWatch`, called under the host map's write lock, so it takes only the wheel's
// own lock) and is re-armed by every check that keeps it.
//
// Timer table (defaults): check interval 5 s (timers.connection_alive_interval), then a tunnel
// without inbound traffic waits the pending-deletion interval 10 s
// (timers.pending_deletion_interval) for an answer to its test before it is deleted; with
// tunnels.drop_inactive a tunnel idle for tunnels.inactivity_timeout (10 min) is closed.
//
// Lock order: tickMu, then the host map's lock, then the wheel's; `relayUsedLock` is a leaf.
// No host-map lock is held across a send: decisions are made under the read lock, acted on
// after it is released.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <vector>

#include "common/context.h"
#include "common/duration.h"
#include "common/logger.h"
#include "velmor/config/config.h"
#include "velmor/hostmap/clock.h"
#include "velmor/hostmap/host_info.h"
#include "velmor/hostmap/hostmap.h"
#include "velmor/lighthouse/reload_guard.h"
#include "velmor/util/timer_wheel.h"

namespace tovek::velmor {

class Interface;
class Punchy;

// What a traffic check decided, numbered as the upkeep protocol numbers them.
enum class trafficDecision : int {
  doNothing = 0,
  deleteTunnel = 1,
  closeTunnel = 2,
  swapPrimary = 3,
  migrateRelays = 4,
  tryRehandshake = 5,
  sendTestPacket = 6,
};

// A message counter at which a tunnel is re-keyed (and never swapped to primary): 2^34.
inline constexpr uint64_t kRehandshakeCounter = uint64_t{1} << 34;

class ConnectionManager {
 public:
  // `checkInterval` and `pendingDeletionInterval` must be positive.
  ConnectionManager(Logger l, HostMap& hm, Punchy& punchy, const Clock& clock, Duration checkInterval,
                    Duration pendingDeletionInterval);
  ~ConnectionManager();
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Reads timers.connection_alive_interval and timers.pending_deletion_interval (whole seconds;
  // 0 or below falls back to the default with a warning) once, and tunnels.inactivity_timeout
  // and tunnels.drop_inactive now and on every reload. Time comes from the host map's clock.
  static std::unique_ptr<ConnectionManager> newConnectionManagerFromConfig(Logger l, config::C& c, HostMap& hm,
                                                                           Punchy& punchy);

  // The interface, once built (before packets flow).
  void SetInterface(Interface& f) { intf = &f; }
  // The upkeep task: a tick every wheel tick of real time until `ctx` ends.
  void Start(const Context& ctx);
  // One tick: advances the wheel to the clock's now and checks every tunnel that is due. Any
  // thread; ticks never overlap, so once it returns every check due at the clock's now is done.
  void Tick();

  // Called after a tunnel was added to the host map (its write lock held): first check after
  // the check interval.
  void AddTrafficWatch(uint32_t localIndex) { trafficTimer.Add(localIndex, checkInterval); }

  void In(HostInfo& h) { h.in.store(true, std::memory_order_relaxed); }
  void Out(HostInfo& h) { h.out.store(true, std::memory_order_relaxed); }
  // A relay index that carried traffic; cheap when already noted (shared lock only).
  void RelayUsed(uint32_t relayIndex);
  bool WasRelayUsed(uint32_t relayIndex) const;

  Duration CheckInterval() const { return checkInterval; }
  Duration PendingDeletionInterval() const { return pendingDeletionInterval; }
  Duration InactivityTimeout() const { return Duration(inactivityTimeout.load()); }
  bool DropInactive() const { return dropInactive.load(); }

 private:
  // Keep-alive work decided under the host map's lock, done after it.
  enum class punchKind { none, one, all };
  struct decision {
    trafficDecision d = trafficDecision::doNothing;
    HostInfoPtr h;
    HostInfoPtr primary;
    punchKind punch = punchKind::none;
  };

  void reload(config::C& c, bool initial);
  decision makeTrafficDecision(uint32_t localIndex, std::chrono::steady_clock::time_point now);
  // Must hold tickMu.
  void doTrafficCheck(uint32_t localIndex, std::chrono::steady_clock::time_point now);
  bool isInvalidCertificate(std::chrono::system_clock::time_point now, const HostInfo& h) const;
  // Whether the tunnel has been unused for the inactivity timeout, and for how long.
  std::pair<bool, Duration> isInactive(const HostInfo& h, std::chrono::steady_clock::time_point now) const;
  bool shouldSwapPrimary(const HostInfo& h) const;
  void tryRehandshake(const HostInfoPtr& h);
  void migrateRelayUsed(const HostInfoPtr& oldhh, const HostInfoPtr& newhh);

  // Declared in this order: `relayUsed` is read by the packet path through the whole life.
  mutable std::shared_mutex relayUsedLock;
  std::unordered_set<uint32_t> relayUsed;  // guarded by relayUsedLock
  HostMap& hostMap;
  const Clock& clock;
  LockingTimerWheel<uint32_t> trafficTimer;
  Interface* intf = nullptr;
  Punchy& punchy;
  const Duration checkInterval;
  const Duration pendingDeletionInterval;
  std::atomic<int64_t> inactivityTimeout{std::chrono::nanoseconds(std::chrono::minutes(10)).count()};
  std::atomic<bool> dropInactive{false};
  Logger l;

  std::mutex tickMu;
  std::array<uint8_t, 12> nb{};  // guarded by tickMu
  std::vector<uint8_t> out;      // guarded by tickMu; kOutSize bytes
  std::shared_ptr<ReloadGuard<ConnectionManager>> reloadGuard;
};

}  // namespace tovek::velmor
