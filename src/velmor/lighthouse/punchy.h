// Punchy: the small datagrams that open and hold NAT mappings. Keep-alive punches (one byte
// 0x01) to a tunnel's current remote or to every candidate, delayed hole punches (one byte 0x00)
// to addresses a lighthouse reported, and delayed punch-backs (a test message over the overlay,
// which starts a handshake towards a peer that is trying to reach this node).
//
// Owned by the engine. Settings (punchy.*) are atomics replaced on reload. Punches are written
// from the calling task through the first socket (a DatagramSink); scheduled jobs wait in a
// DelayScheduler and run on the one worker task `Start` launches, which ends with the context
// given to `Start` (or with the destructor). Must outlive nothing it is given: the sink, writer,
// host map and lighthouse outlive it (the engine owns them all).
#pragma once

#include <atomic>
#include <memory>
#include <thread>

#include "common/context.h"
#include "common/duration.h"
#include "common/logger.h"
#include "velmor/config/config.h"
#include "velmor/hostmap/datagram_sink.h"
#include "velmor/hostmap/host_info.h"
#include "velmor/hostmap/hostmap.h"
#include "velmor/hostmap/lighthouse_hooks.h"
#include "velmor/lighthouse/delay_scheduler.h"
#include "velmor/lighthouse/enc_writer.h"
#include "velmor/lighthouse/punch_scheduler.h"
#include "velmor/lighthouse/reload_guard.h"
#include "velmor/util/metrics.h"

namespace tovek::velmor {

// Keep-alive punch and scheduled hole punch: one byte each, dropped by the receiving engine.
inline constexpr uint8_t kKeepAlivePunch = 0x01;
inline constexpr uint8_t kHolePunch = 0x00;
// Scheduled punches that may wait at once; more are dropped (a lighthouse message may list
// any number of addresses).
inline constexpr size_t kMaxPendingPunches = 4096;

class Punchy final : public PunchScheduler {
 public:
  // Reads punchy.* and registers the reload for them. `punchConn` is the first socket.
  static std::unique_ptr<Punchy> NewPunchyFromConfig(Logger l, config::C& c, DatagramSink& punchConn,
                                                     metrics::Registry& reg = metrics::DefaultRegistry());
  ~Punchy() override;

  // Starts the scheduler's worker; Schedule and ScheduleRespond do nothing before this. Once only.
  void Start(const Context& ctx, EncWriter& ifce, HostMap& hm, LighthouseHooks& lh);

  // Keep-alive towards the host: nothing when punching is off or the host is a lighthouse;
  // every candidate with target_all_remotes, else the current remote when valid.
  void SendPunch(HostInfo& h);
  // Every candidate, only with target_all_remotes and punching on, never to a lighthouse.
  void SendPunchToAll(HostInfo& h);

  // PunchScheduler
  void Schedule(const AddrPort& target, const Addr& vpnAddr) override;
  void ScheduleRespond(const Addr& vpnAddr) override;

  bool GetPunch() const { return punch.load(); }
  bool GetRespond() const { return respond.load(); }
  Duration GetDelay() const { return Duration(delay.load()); }
  Duration GetRespondDelay() const { return Duration(respondDelay.load()); }
  bool GetTargetEverything() const { return punchEverything.load(); }

 private:
  struct holepunchJob {
    AddrPort target;  // invalid for a punch back
    Addr vpnAddr;
  };

  Punchy(Logger l, DatagramSink& punchConn, metrics::Registry& reg);
  void reload(config::C& c, bool initial);
  void punchAll(HostInfo& h);
  bool isLighthouse(const HostInfo& h) const;
  void writePunch(const AddrPort& to);
  void runJob(const holepunchJob& j);

  std::atomic<bool> punch{false};
  std::atomic<bool> respond{false};
  std::atomic<int64_t> delay{0};         // nanoseconds
  std::atomic<int64_t> respondDelay{0};  // nanoseconds
  std::atomic<bool> punchEverything{false};
  DelayScheduler<holepunchJob> sched{kMaxPendingPunches};
  DatagramSink& punchConn;
  std::shared_ptr<metrics::Counter> metricHolepunchTx;  // null unless stats.lighthouse_metrics
  std::shared_ptr<metrics::Counter> metricPunchyTx;
  Context ctx = Context::Background();
  // Set once by Start, before `started` is published.
  EncWriter* ifce = nullptr;
  HostMap* hm = nullptr;
  LighthouseHooks* lh = nullptr;
  std::atomic<bool> started{false};
  Logger l;
  std::shared_ptr<ReloadGuard<Punchy>> reloadGuard;
  std::jthread worker;  // last: stopped and joined first
};

}  // namespace tovek::velmor
