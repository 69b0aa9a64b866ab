// Turns a request for a tunnel to an overlay address into a finished tunnel in the host map.
//
// It keeps pending tunnels apart from established ones, retries the first handshake packet on a
// growing schedule to every known underlay address of the peer, asks the lighthouse where the
// peer is, answers first packets as responder, completes tunnels on both sides and settles
// simultaneous handshakes. Packets for a peer whose handshake is pending are held and sent once
// the tunnel is up. One manager per engine.
//
// Seams (so that two managers run against each other in memory, with a fake clock):
//   - `Clock`: every time read (retry schedule, time-outs, handshake time stamps, certificate
//     checks) goes through it;
//   - `DatagramSink`: handshake packets are written there (the engine's first UDP socket);
//   - `LighthouseHooks`: remote lists, queries, allow lists, update trigger;
//   - `HandshakeEnv` (set once with SetInterface before packets flow): identity, CA pool, relay
//     manager, and sending over established tunnels (test requests, close-tunnel messages).
// `Run` is the real driver: it waits on a ticker of `tryInterval` and on the trigger queue and
// calls `OnTick` and `handleOutbound`; tests call `OnTick` and `DrainTriggers` themselves.
//
// Threads: the manager's task runs attempts; packet-path tasks call HandleIncoming,
// GetOrHandshake and StartHandshake concurrently. Lock order: a pending entry's `mu`, then the
// host map's lock, then the manager's `mu`. No lock is held across a DatagramSink write except a
// pending entry's own `mu` (its attempts are serialised by design). Queries take `mu` shared only
// for the lookup.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/logger.h"
#include "velmor/header/header.h"
#include "velmor/hostmap/clock.h"
#include "velmor/hostmap/datagram_sink.h"
#include "velmor/hostmap/hostmap.h"
#include "velmor/hostmap/lighthouse_hooks.h"
#include "velmor/hostmap/via_sender.h"
#include "velmor/handshake_manager/handshake_config.h"
#include "velmor/handshake_manager/handshake_env.h"
#include "velmor/handshake_manager/handshake_host_info.h"
#include "velmor/util/metrics.h"
#include "velmor/util/timer_wheel.h"

namespace tovek::velmor {

// Responder-side completion outcomes, compared by identity.
extern const Error ErrExistingHostInfo;    // "existing hostinfo"
extern const Error ErrAlreadySeen;         // "already seen"
extern const Error ErrLocalIndexCollision; // "local index collision"

// Called with the pending entry so the caller can hold its packet there (cachePacket). Runs
// under the manager's lock: it must only hold packets.
using CacheCallback = std::function<void(HandshakeHostInfo&)>;

class HandshakeManager {
 public:
  HandshakeManager(Logger l, HostMap& mainHostMap, LighthouseHooks& lightHouse, DatagramSink& outside,
                   const Clock& clock, HandshakeConfig config, metrics::Registry& reg = metrics::DefaultRegistry());
  HandshakeManager(const HandshakeManager&) = delete;
  HandshakeManager& operator=(const HandshakeManager&) = delete;

  // The engine, once assembled. Must be called before packets flow; `f` must outlive the manager.
  void SetInterface(HandshakeEnv& f) { this->f = &f; }

  // The manager's task: until `ctx` ends, attempts triggered addresses at once and runs OnTick
  // every tryInterval of real time. Stopped by cancelling `ctx`.
  void Run(const Context& ctx);
  // One tick: advances the retry schedule to the clock's now and attempts every address due.
  void OnTick();
  // For the lighthouse: attempt `vpnAddr` at once. Never waits; false when the queue is full.
  bool Trigger(const Addr& vpnAddr);
  // Attempts every queued trigger (what Run does when woken by one).
  void DrainTriggers();

  // The established tunnel and true (after a promotion check, except on a lighthouse), or the
  // pending one (started or joined, `cacheCallback` holding the caller's packet) and false.
  std::pair<HostInfoPtr, bool> GetOrHandshake(const Addr& vpnAddr, const CacheCallback& cacheCallback);
  // The pending tunnel to `vpnAddr`, started if there is none. `cacheCallback` may be null.
  HostInfoPtr StartHandshake(const Addr& vpnAddr, const CacheCallback& cacheCallback);
  // Every received handshake datagram (the packet path has parsed its header into `h`).
  void HandleIncoming(const ViaSender& via, std::span<const uint8_t> packet, const header::H& h);

  // Responder-side completion: adds `hi` unless an established tunnel wins (see the .cpp). On
  // an error the tunnel it concerns is returned with it.
  std::pair<HostInfoPtr, Error> CheckAndComplete(const HostInfoPtr& hi, uint8_t handshakePacket);
  // Initiator-side completion: moves `hi` from the pending tables into the host map.
  void Complete(const HostInfoPtr& hi);

  HostInfoPtr QueryVpnAddr(const Addr& vpnAddr) const;
  HostInfoPtr QueryIndex(uint32_t index) const;
  HandshakeHostInfoPtr queryPending(const Addr& vpnAddr) const;
  void ForEachVpnAddr(const std::function<void(const HostInfoPtr&)>& f) const;
  void ForEachIndex(const std::function<void(const HostInfoPtr&)>& f) const;
  // Drops a pending tunnel (its held packets go with it).
  void DeleteHostInfo(const HostInfo& h);
  HostMap::PreferredRanges GetPreferredRanges() const { return mainHostMap.GetPreferredRanges(); }
  // Gauges hostmap.pending.hosts and .indexes, then the host map's own.
  void EmitStats();
  // The counter held packets are dropped under ("hostinfo.cached_packets.dropped").
  metrics::Counter& CachedPacketsDropped() { return *cachedDropped; }

  // A random non-zero index from the system's secure random source.
  static Result<uint32_t> generateIndex(const Logger& l);
  // Test hook: where indexes come from (defaults to generateIndex).
  std::function<Result<uint32_t>()> indexSource;

 private:
  void handleOutbound(const Addr& vpnAddr, bool lighthouseTriggered);
  // Must hold hh->mu. False when the first packet could not be built.
  bool buildStage0Packet(const HandshakeHostInfoPtr& hh);
  // Under the host map's read lock and our write lock: an index no pending or established
  // tunnel uses, registered for `hh`.
  Result<uint32_t> allocateIndex(const HandshakeHostInfoPtr& hh);
  Result<uint32_t> nextIndex();
  void beginHandshake(const ViaSender& via, std::span<const uint8_t> packet, const header::H& h);
  void continueHandshake(const ViaSender& via, const HandshakeHostInfoPtr& hh, std::span<const uint8_t> packet);
  void handleCheckAndCompleteError(const Error& err, const HostInfoPtr& existing, const HostInfoPtr& hi,
                                   const ViaSender& via);
  void sendHandshakeResponse(const ViaSender& via, const HostInfoPtr& hi, std::span<const uint8_t> packet,
                             bool cached);
  // Must hold mu exclusively.
  void unlockedDeletePending(const HostInfo& h);
  void countTx();
  handshake::VerifierFunc verifier(std::shared_ptr<const cert::CAPool> pool) const;

  Logger l;
  HostMap& mainHostMap;
  LighthouseHooks& lightHouse;
  DatagramSink& outside;
  const Clock& clock;
  const HandshakeConfig config;
  HandshakeEnv* f = nullptr;

  mutable std::shared_mutex mu;
  std::unordered_map<Addr, HandshakeHostInfoPtr> vpnIps;      // guarded by mu
  std::unordered_map<uint32_t, HandshakeHostInfoPtr> indexes;  // guarded by mu

  LockingTimerWheel<Addr> OutboundHandshakeTimer;

  std::mutex triggerMu;
  std::condition_variable triggerCv;
  std::deque<Addr> trigger;  // guarded by triggerMu; at most config.triggerBuffer
  bool stopping = false;     // guarded by triggerMu

  std::shared_ptr<metrics::Counter> metricInitiated, metricTimedOut;
  std::shared_ptr<metrics::Counter> txHandshake;  // null without message metrics
  std::shared_ptr<metrics::Counter> cachedSent, cachedDropped;
  std::shared_ptr<metrics::Histogram> metricHandshakes;
  std::shared_ptr<metrics::Gauge> gPendingHosts, gPendingIndexes;
};

}  // namespace tovek::velmor
