// The lighthouse: where peers are on the underlay. On a lighthouse node it stores what every
// node reports about itself and answers queries (and tells the queried node to punch back); on
// an ordinary node it reports this node's addresses to every lighthouse on a timer, queries
// lighthouses for peers, keeps the answers in per-peer remote lists, and owns the static host
// map, calculated remotes and the allow lists.
//
// Threads: the query worker and the update worker are the lighthouse's own tasks (both end with
// the engine context); HandleRequest runs on outside-reader tasks through one Handler per
// reader; the LighthouseHooks calls come from any task. Lock order: the lighthouse lock, then a
// remote list's lock, the lighthouse lock released as soon as the list is locked. Allow lists,
// advertised addresses, lighthouse list, static set and calculated remotes are replaced whole on
// reload, so readers take no lock for them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/logger.h"
#include "velmor/config/config.h"
#include "velmor/hostmap/lighthouse_hooks.h"
#include "velmor/hostmap/via_sender.h"
#include "velmor/pki/cert_state.h"
#include "velmor/lighthouse/enc_writer.h"
#include "velmor/lighthouse/punch_scheduler.h"
#include "velmor/udp/conn.h"
#include "velmor/util/metrics.h"
#include "velmor/util/netip.h"

namespace tovek::velmor {

class Lighthouse final : public LighthouseHooks {
 public:
  // Reads every lighthouse.* key, static_host_map and static_map, and registers the reload hook
  // on `c`. Start-up configuration errors are returned (for example "lighthouse %s does not have
  // a static_host_map entry"). `outside` supplies the port advertised for local addresses.
  static Result<std::unique_ptr<Lighthouse>> New(const Context& ctx, Logger l, config::C& c,
                                                 pki::CertStatePtr cs, udp::Conn& outside, PunchScheduler& punchy,
                                                 metrics::Registry& reg = metrics::DefaultRegistry());
  ~Lighthouse() override;

  // The engine, once assembled: updates, queries and replies are sent through it.
  void SetSender(EncWriter& f);
  // The handshake manager's trigger queue: answered addresses are handshaken at once.
  void SetHandshakeTrigger(std::function<bool(const Addr&)> trigger);
  // Starts the update worker (not on a lighthouse, not with interval 0).
  void StartUpdateWorker();
  // Reports this node's addresses to every lighthouse now, on the calling task.
  void SendUpdate();
  // The last tunnel to these addresses closed: forget them (static entries are kept).
  void DeleteVpnAddrs(std::span<const Addr> vpnAddrs);
  // The configured lighthouse overlay addresses.
  std::vector<Addr> GetLighthouses() const;
  // Relays this node advertises as able to reach it (relay.relays).
  std::vector<Addr> GetRelaysForMe() const;
  // The certificate state changed (PKI reload): advertised versions follow it.
  void SetCertState(pki::CertStatePtr cs);
  // Replaces the enumeration of this node's local addresses (interfaces and the local allow
  // list by default). Call before StartUpdateWorker.
  void SetLocalAddrsFn(std::function<Result<std::vector<Addr>>()> f);
  // lighthouse.interval in seconds.
  int64_t GetUpdateInterval() const;
  // lighthouse.advertise_addrs as resolved at the last reload.
  std::vector<AddrPort> GetAdvertiseAddrs() const;
  // Queues a query for the peer and returns its remote list when one exists.
  std::shared_ptr<RemoteList> Query(const Addr& vpnAddr);

  // One per outside reader: its own buffers, reused for every lighthouse message.
  class Handler {
   public:
    explicit Handler(Lighthouse& lh);
    ~Handler();
    // A decrypted type-3 payload from the peer with `fromVpnAddrs` that arrived via `from`.
    void HandleRequest(const AddrPort& from, std::span<const Addr> fromVpnAddrs, std::span<const uint8_t> payload,
                       EncWriter& w);

   private:
    struct State;
    std::unique_ptr<State> s;
  };

  // LighthouseHooks
  bool AmLighthouse() const override;
  bool IsLighthouseAddr(const Addr& vpnAddr) const override;
  void QueryServer(const Addr& vpnAddr) override;
  std::shared_ptr<RemoteList> QueryCache(std::span<const Addr> vpnAddrs) override;
  bool InStaticHostList(const Addr& vpnAddr) const override;
  bool AddCalculatedRemotes(const Addr& vpnAddr) override;
  bool AllowUnknownVpnAddr(const Addr& underlay) const override;
  bool AllowAll(std::span<const Addr> vpnAddrs, const Addr& underlay) const override;
  void TriggerUpdate() override;

 private:
  Lighthouse();
  struct Impl;
  std::unique_ptr<Impl> impl;
};

}  // namespace tovek::velmor
