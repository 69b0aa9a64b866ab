// The lighthouse's state, shared by its translation units (construction and workers, reload,
// message handling). Private to this folder.
//
// Locking: `mu` (lighthouse lock) guards `addrMap`; a remote list's lock is taken under it and
// `mu` is released at once. `queryMu` guards the query queue, `updateMu` the update worker's
// wake-up token and its handle, `triggerMu` the handshake trigger; each is a leaf. Settings that
// reload replaces are PublishedPtr values stored only on the reloading thread (the
// configuration store runs reload callbacks one at a time).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "velmor/cert/cert.h"
#include "velmor/lighthouse/allow_list.h"
#include "velmor/lighthouse/calculated_remotes.h"
#include "velmor/lighthouse/lighthouse.h"
#include "velmor/lighthouse/reload_guard.h"
#include "velmor/messages/messages.h"
#include "velmor/util/published_ptr.h"

namespace tovek::velmor {

// "[a b c]": addresses or prefixes as log attributes print them.
template <class List>
std::string listText(const List& v) {
  std::string out = "[";
  for (const auto& a : v) {
    if (out.size() > 1) out += ' ';
    a.AppendTo(out);
  }
  return out + "]";
}

// Largest lighthouse message built or read.
inline constexpr size_t kLighthouseBufSize = 9001;

// This node's local underlay addresses that the allow list admits (loopback and link-local
// unicast left out).
Result<std::vector<Addr>> LocalAddrs(const LocalAllowList& al);

// The filters a remote list applies to hostname results, shared with every list the lighthouse
// makes (lists may outlive the lighthouse inside tunnels).
struct lighthouseFilters {
  PublishedPtr<RemoteAllowList> remoteAllowList{std::make_shared<const RemoteAllowList>()};
  PublishedPtr<pki::CertState> certState;

  // The remote allow list admits `a` for every address, and it is not an overlay address.
  bool shouldAdd(std::span<const Addr> vpnAddrs, const Addr& a) const;
  // The per-entry form for reported records.
  bool allowReported(const Addr& vpnAddr, const Addr& a) const;
};

// Message counters by direction and type, or none (stats.lighthouse_metrics off).
struct lighthouseMetrics {
  // Index 0 is "other"; then 1, 2, 3, 5, 10.
  std::array<std::shared_ptr<metrics::Counter>, 6> rx, tx;
  static size_t slot(messages::VelmorMeta::MessageType t);
  void Rx(messages::VelmorMeta::MessageType t, int64_t n = 1) const;
  void Tx(messages::VelmorMeta::MessageType t, int64_t n = 1) const;
};

struct Lighthouse::Impl {
  Impl(const Context& ctx, Logger l, PunchScheduler& punchy) : ctx(ctx), punchy(punchy), l(std::move(l)) {}

  // Construction and workers (lighthouse.cpp).
  void startQueryWorker();
  void queryWorker();
  void innerQueryServer(const Addr& vpnAddr, EncWriter& w);
  void startUpdateWorker();
  void stopUpdateWorker();
  void sendUpdate();
  void stopWorkers();
  cert::Version versionFor(const Addr& vpnAddr, EncWriter& w, const pki::CertState& cs) const;
  // Must hold mu exclusively.
  std::shared_ptr<RemoteList> unlockedGetRemoteList(std::span<const Addr> vpnAddrs);
  // The remote list of `vpnAddr` locked for writing, made when missing.
  std::pair<std::shared_ptr<RemoteList>, std::unique_lock<std::shared_mutex>> lockedRemoteList(
      std::span<const Addr> vpnAddrs);
  // What the node at `vpnAddr` reported about itself (the owner is its list's first address).
  std::optional<CacheCopy> ownCacheEntry(const Addr& vpnAddr) const;
  void triggerHandshake(const Addr& vpnAddr);
  std::vector<Prefix> myVpnNetworks() const;

  // Reload (lighthouse_config.cpp).
  void reload(config::C& c, bool initial);
  Error reloadSteps(config::C& c, bool initial);
  Error loadAdvertiseAddrs(const config::C& c);
  Error loadStaticMap(const config::C& c, const Addr& staticOwner, std::set<Addr>& staticSet);
  Error addStaticRemotes(size_t entry, Duration cadence, const std::string& network, Duration timeout,
                         const std::vector<std::string>& hostPorts, const Addr& vpnAddr, const Addr& staticOwner,
                         std::set<Addr>& staticSet);
  Result<std::vector<Addr>> parseLighthouses(const config::C& c) const;
  void loadRelays(const config::C& c);

  Context ctx;
  bool amLighthouse = false;
  PunchScheduler& punchy;
  Logger l;
  uint16_t velmorPort = 0;
  std::shared_ptr<const lighthouseMetrics> metrics;  // null when off

  mutable std::shared_mutex mu;
  std::unordered_map<Addr, std::shared_ptr<RemoteList>> addrMap;  // guarded by mu

  std::shared_ptr<lighthouseFilters> filters = std::make_shared<lighthouseFilters>();
  PublishedPtr<LocalAllowList> localAllowList{std::make_shared<const LocalAllowList>()};
  PublishedPtr<std::set<Addr>> staticList{std::make_shared<const std::set<Addr>>()};
  PublishedPtr<std::vector<Addr>> lighthouses{std::make_shared<const std::vector<Addr>>()};
  PublishedPtr<std::vector<AddrPort>> advertiseAddrs{std::make_shared<const std::vector<AddrPort>>()};
  PublishedPtr<std::vector<Addr>> relaysForMe{std::make_shared<const std::vector<Addr>>()};
  PublishedPtr<CalculatedRemotes> calculatedRemotes;
  std::atomic<int64_t> interval{0};  // seconds
  std::atomic<EncWriter*> ifce{nullptr};

  // Replaced only before the workers start; null means LocalAddrs with the local allow list.
  std::function<Result<std::vector<Addr>>()> localAddrsFn;
  std::mutex localErrMu;
  std::string lastLocalAddrsErr;  // guarded by localErrMu

  std::mutex triggerMu;
  std::function<bool(const Addr&)> handshakeTrigger;  // guarded by triggerMu

  std::mutex queryMu;
  std::condition_variable queryCv;
  std::deque<Addr> queryChan;  // guarded by queryMu
  size_t queryCap = 64;
  bool queryStopping = false;  // guarded by queryMu
  std::jthread queryThread;

  std::mutex updateMu;
  std::condition_variable updateCv;
  bool updateToken = false;     // guarded by updateMu
  bool updateWanted = false;    // guarded by updateMu; StartUpdateWorker was called
  CancelFunc updateCancel;      // guarded by updateMu
  std::jthread updateThread;    // guarded by updateMu

  std::shared_ptr<ReloadGuard<Impl>> reloadGuard;
};

}  // namespace tovek::velmor
