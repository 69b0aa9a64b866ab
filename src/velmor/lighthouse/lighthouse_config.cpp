// Reload of every lighthouse setting, in a fixed order: advertised addresses, interval, remote
// allow list, local allow list, calculated remotes, static host map, lighthouse list, relays.
// The first run applies all of them and returns the first error (start-up fails); later runs
// apply only what changed and log errors, keeping what was not yet replaced.
#include <fmt/format.h>

#include <charconv>

#include "velmor/hostmap/hostname_results.h"
#include "velmor/lighthouse/lighthouse_impl.h"
#include "velmor/util/contextual_error.h"

namespace tovek::velmor {

namespace {

using namespace std::chrono_literals;

// How long one advertised name may take to resolve.
constexpr Duration kAdvertiseLookupTimeout = 5s;

// The text must be used up entirely: "4242" gives 4242, while "42x" stops early, "70000" passes
// the 32-bit parse but fails the range check, and "-1" is refused because the type is unsigned.
// Port 0 is accepted here; loadAdvertiseAddrs gives it a meaning of its own.
std::optional<uint16_t> parsePort(const std::string& text) {
  uint32_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty() || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

// A key changed since the last reload (always true on the first run).
bool changed(const config::C& c, bool initial, std::initializer_list<std::string_view> keys) {
  if (initial) return true;
  for (auto k : keys) {
    if (c.HasChanged(k)) return true;
  }
  return false;
}

}  // namespace

void Lighthouse::Impl::reload(config::C& c, bool initial) {
  if (auto err = reloadSteps(c, initial)) LogWithContextIfNeeded("failed to reload lighthouse", err, l);
}

// Each step parses first and stores after, and an error returns at once, so settings from earlier
// steps stay in force and later steps do not run. With a bad lighthouse.local_allow_list, for
// instance, a new remote allow list is already active while the static map and the lighthouse list
// are not looked at. The order matters: addStaticRemotes filters through the allow list stored
// before it, and parseLighthouses checks against the static set stored before it.
Error Lighthouse::Impl::reloadSteps(config::C& c, bool initial) {
  if (changed(c, initial, {"lighthouse.advertise_addrs"})) {
    if (auto err = loadAdvertiseAddrs(c)) return err;
    if (!initial) l.Info("lighthouse.advertise_addrs has changed");
  }

  if (changed(c, initial, {"lighthouse.interval"})) {
    // Stored before the restart below, so the new worker starts with the new value. On the first
    // run no worker is touched; StartUpdateWorker does that later.
    interval.store(c.GetInt("lighthouse.interval", 10));
    if (!initial) {
      l.Info("lighthouse.interval changed", {{"interval", interval.load()}});
      stopUpdateWorker();
      startUpdateWorker();
    }
  }

  if (changed(c, initial, {"lighthouse.remote_allow_list", "lighthouse.remote_allow_ranges"})) {
    auto ral = RemoteAllowList::FromConfig(c);
    if (!ral) return NewContextualError("Invalid lighthouse.remote_allow_list", FieldMap{}, ral.error());
    filters->remoteAllowList.Store(*ral);
    if (!initial) l.Info("lighthouse.remote_allow_list and/or lighthouse.remote_allow_ranges has changed");
  }

  if (changed(c, initial, {"lighthouse.local_allow_list"})) {
    auto lal = LocalAllowList::FromConfig(c);
    if (!lal) return NewContextualError("Invalid lighthouse.local_allow_list", FieldMap{}, lal.error());
    localAllowList.Store(*lal);
    if (!initial) l.Info("lighthouse.local_allow_list has changed");
  }

  if (changed(c, initial, {"lighthouse.calculated_remotes"})) {
    auto cr = NewCalculatedRemotesFromConfig(c, "lighthouse.calculated_remotes");
    if (!cr) return NewContextualError("Invalid lighthouse.calculated_remotes", FieldMap{}, cr.error());
    calculatedRemotes.Store(*cr);
    if (!initial) l.Info("lighthouse.calculated_remotes has changed");
  }

  if (changed(c, initial, {"static_host_map", "static_map.cadence", "static_map.network", "static_map.lookup_timeout"})) {
    auto nets = myVpnNetworks();
    // Static addresses are filed in the remote lists under this node's own first overlay address,
    // or a default Addr when it has no networks. The reset below and addStaticRemotes are given
    // the same owner, so the reset targets what the static map put there.
    Addr staticOwner = nets.empty() ? Addr() : nets.front().addr();
    auto old = staticList.Load();
    std::vector<std::shared_ptr<RemoteList>> oldLists;
    {
      // Only pointers are collected under the shared lock; the shared ownership keeps the lists
      // alive once it is released, and no list lock is taken while the lighthouse lock is held.
      std::shared_lock lk(mu);
      for (const auto& a : *old) {
        if (auto it = addrMap.find(a); it != addrMap.end()) oldLists.push_back(it->second);
      }
    }
    // Outside the lighthouse lock: resetting joins nothing, but dropped hostname results do.
    for (const auto& rl : oldLists) rl->ResetForOwner(staticOwner);

    // The new set is built apart from the published one, so readers of staticList see either the
    // complete old set or the complete new one.
    std::set<Addr> next;
    if (auto err = loadStaticMap(c, staticOwner, next)) return err;
    // Hosts that are still configured had their hostname results replaced in loadStaticMap. Those
    // that left the map are not visited there, so their results have to be cleared here. If the
    // old set is {A, B} and the new one {B, C}, only A gets this treatment.
    for (const auto& a : *old) {
      if (next.count(a) != 0) continue;
      std::shared_ptr<RemoteList> rl;
      {
        std::shared_lock lk(mu);
        if (auto it = addrMap.find(a); it != addrMap.end()) rl = it->second;
      }
      if (rl) rl->ClearHostnameResults();
    }
    staticList.Store(std::make_shared<const std::set<Addr>>(std::move(next)));
    if (!initial) {
      for (auto k : {"static_host_map", "static_map.cadence", "static_map.network", "static_map.lookup_timeout"}) {
        if (c.HasChanged(k)) l.Info(fmt::format("{} has changed", k));
      }
    }
  }

  if (changed(c, initial, {"lighthouse.hosts"})) {
    auto lhs = parseLighthouses(c);
    if (!lhs) return lhs.error();
    lighthouses.Store(std::make_shared<const std::vector<Addr>>(std::move(*lhs)));
    if (!initial) {
      l.Info("lighthouse.hosts has changed");
      {
        // The flag is set under the mutex so that a waiter testing it under the same mutex cannot
        // miss the change between its test and its wait. Notifying needs no lock.
        std::lock_guard lk(updateMu);
        updateToken = true;
      }
      updateCv.notify_all();
    }
  }

  // This step cannot fail the reload: unparsable relays are logged and left out.
  if (changed(c, initial, {"relay.relays", "relay.am_relay"})) loadRelays(c);
  return {};
}

// Entries gather in a local vector that is published only after the loop, so one bad entry rejects
// the whole new list and the previous one stays. Log fields count entries from 1.
Error Lighthouse::Impl::loadAdvertiseAddrs(const config::C& c) {
  auto nets = filters->certState.Load();
  std::vector<AddrPort> out;
  auto entries = c.GetStringSlice("lighthouse.advertise_addrs", {});
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& text = entries[i];
    const size_t entry = i + 1;
    auto hp = SplitHostPort(text);
    if (!hp) {
      return NewContextualError("Unable to parse lighthouse.advertise_addrs entry", {{"addr", text}, {"entry", entry}},
                                hp.error());
    }
    Addr ip;
    // A literal address needs no lookup. Otherwise the name is resolved on the calling task, which
    // waits for it: with the 5 s limit per name, three slow names can take up to 15 s.
    if (auto a = Addr::Parse(hp->first)) {
      ip = *a;
    } else {
      auto answers = SystemResolve(hp->first, "ip", kAdvertiseLookupTimeout);
      Error err = answers ? Error() : answers.error();
      // An empty answer is turned into an error so that front() below is never called on an empty
      // list.
      if (answers && answers->empty()) err = Errorf("no such host {}", hp->first);
      if (err) {
        return NewContextualError("Unable to lookup lighthouse.advertise_addrs entry", {{"addr", text}, {"entry", entry}},
                                  err);
      }
      ip = answers->front();
    }
    auto port = parsePort(hp->second);
    if (!port) {
      auto cause = Errorf("strconv.Atoi: parsing {}: invalid syntax", Quote(hp->second));
      return NewContextualError("Unable to parse port in lighthouse.advertise_addrs entry",
                                {{"addr", text}, {"entry", entry}}, cause);
    }
    // An IPv4 address written in IPv6-mapped form becomes plain IPv4, so the network check and the
    // stored value use one form.
    ip = ip.Unmap();
    // An overlay address is no use as an underlay endpoint, since reaching it would already need
    // the tunnel. It is skipped with a warning, not treated as an error; without a certificate
    // state the test is left out.
    if (nets && nets->myVpnNetworksTable.Contains(ip)) {
      l.Warn("Ignoring lighthouse.advertise_addrs report because it is within the velmor network range",
             {{"addr", text}, {"entry", entry}});
      continue;
    }
    // Port 0 stands for this node's own port: with velmorPort 4242, an entry ending in ":0" is
    // advertised with 4242, while one ending in ":5000" keeps 5000.
    out.emplace_back(ip, *port == 0 ? velmorPort : *port);
  }
  advertiseAddrs.Store(std::make_shared<const std::vector<AddrPort>>(std::move(out)));
  return {};
}

// The settings shared by all hosts are checked before any host is touched. `staticSet` fills up
// entry by entry, so after an error it is incomplete and the caller must not publish it.
Error Lighthouse::Impl::loadStaticMap(const config::C& c, const Addr& staticOwner, std::set<Addr>& staticSet) {
  auto cadence = ParseDuration(c.GetString("static_map.cadence", "30s"));
  if (!cadence) return cadence.error();
  std::string network = c.GetString("static_map.network", "ip4");
  if (network != "ip" && network != "ip4" && network != "ip6") {
    return Error::New("static_map.network must be one of ip, ip4, or ip6");
  }
  auto timeout = ParseDuration(c.GetString("static_map.lookup_timeout", "250ms"));
  if (!timeout) return timeout.error();

  auto cs = filters->certState.Load();
  auto shm = c.GetMap("static_host_map", {});
  size_t entry = 0;
  for (const auto& [key, v] : shm) {
    ++entry;
    auto vpnAddr = Addr::Parse(key);
    if (!vpnAddr) {
      return NewContextualError("Unable to parse static_host_map entry", {{"host", key}, {"entry", entry}},
                                vpnAddr.error());
    }
    Addr a = vpnAddr->Unmap();
    // Only a warning: the entry is still added, because the underlay addresses remain usable for a
    // tunnel even if overlay traffic to the host is not routed.
    if (!cs || !cs->myVpnNetworksTable.Contains(a)) {
      l.Warn("static_host_map key is not within our networks, layer 3 network traffic to this host will not work",
             {{"vpnAddr", a.String()},
              {"networks", cs ? listText(cs->myVpnNetworks) : std::string("[]")},
              {"entry", entry}});
    }
    std::vector<std::string> hostPorts;
    // A single value is handled as a list of one.
    if (v.IsList()) {
      for (const auto& e : v.AsList()) hostPorts.push_back(e.String());
    } else {
      hostPorts.push_back(v.String());
    }
    if (auto err = addStaticRemotes(entry, *cadence, network, *timeout, hostPorts, a, staticOwner, staticSet)) {
      return err;
    }
  }
  return {};
}

Error Lighthouse::Impl::addStaticRemotes(size_t entry, Duration cadence, const std::string& network, Duration timeout,
                                         const std::vector<std::string>& hostPorts, const Addr& vpnAddr,
                                         const Addr& staticOwner, std::set<Addr>& staticSet) {
  std::shared_ptr<HostnameResults> dropped;  // released after the list's lock (it joins a thread)
  {
    auto [rl, lk] = lockedRemoteList(std::span<const Addr>(&vpnAddr, 1));
    // The list holds the hostname results, and the results hold this callback. A strong pointer
    // here would close a cycle and neither would be freed; with a weak one, a late callback for a
    // list that is gone does nothing.
    std::weak_ptr<RemoteList> weak = rl;
    auto hr = HostnameResults::NewHostnameResults(
        ctx, l, cadence, network, timeout,
        [weak] {
          if (auto r = weak.lock()) r->MarkForRebuild();
        },
        hostPorts);
    // Returning here leaves the list's previous hostname results in place and the address out of
    // `staticSet`.
    if (!hr) {
      return NewContextualError("Static host address could not be parsed",
                                {{"vpnAddr", vpnAddr.String()}, {"entry", entry}}, hr.error());
    }
    dropped = rl->unlockedSetHostnameResults(*hr);
    // Entries written as addresses are known at once; names follow through the results.
    for (const auto& text : hostPorts) {
      auto ap = AddrPort::Parse(text);
      // Not an error: NewHostnameResults has already accepted the text, so what fails to parse
      // here is a name with a port.
      if (!ap) continue;
      AddrPort a(ap->addr().Unmap(), ap->port());
      if (filters->shouldAdd(std::span<const Addr>(&vpnAddr, 1), a.addr())) {
        rl->unlockedPrependReported(staticOwner, a);
      }
    }
  }
  staticSet.insert(vpnAddr);
  return {};
}

// Returns the list without storing it, so a failure leaves the published lighthouses unchanged.
// Addresses outside the overlay networks are kept with a warning.
Result<std::vector<Addr>> Lighthouse::Impl::parseLighthouses(const config::C& c) const {
  auto hosts = c.GetStringSlice("lighthouse.hosts", {});
  if (amLighthouse && !hosts.empty()) {
    l.Warn("lighthouse.am_lighthouse enabled on node but upstream lighthouses exist in config");
  }
  auto cs = filters->certState.Load();
  std::vector<Addr> out;
  for (size_t i = 0; i < hosts.size(); ++i) {
    auto a = Addr::Parse(hosts[i]);
    if (!a) {
      return NewContextualError("Unable to parse lighthouse host entry", {{"host", hosts[i]}, {"entry", i + 1}},
                                a.error());
    }
    Addr vpnAddr = a->Unmap();
    if (!cs || !cs->myVpnNetworksTable.Contains(vpnAddr)) {
      l.Warn("lighthouse host is not within our networks, lighthouse functionality will work but layer 3 network "
             "traffic to the lighthouse will not",
             {{"vpnAddr", vpnAddr.String()}, {"networks", cs ? listText(cs->myVpnNetworks) : std::string("[]")}});
    }
    out.push_back(vpnAddr);
  }
  if (!amLighthouse && out.empty()) {
    l.Warn("No lighthouse.hosts configured, this host will only be able to initiate tunnels with static_host_map "
           "entries");
  }
  // A lighthouse cannot be located by asking a lighthouse, so each one needs a static entry. The
  // set read here is the one reloadSteps stored just before, which is why the static map is loaded
  // first.
  auto statics = staticList.Load();
  for (const auto& a : out) {
    if (statics->count(a) == 0) return Errorf("lighthouse {} does not have a static_host_map entry", a);
  }
  return out;
}

void Lighthouse::Impl::loadRelays(const config::C& c) {
  auto relays = c.GetStringSlice("relay.relays", {});
  std::vector<Addr> out;
  // A relay advertises no relays of its own. The empty list is still stored below, so switching
  // am_relay on during a reload also withdraws relays advertised before.
  if (c.GetBool("relay.am_relay", false)) {
    if (!relays.empty()) l.Info("Ignoring relays from config because am_relay is true");
  } else {
    for (const auto& r : relays) {
      auto a = Addr::Parse(r);
      if (!a) {
        l.Warn("Parse relay from config failed", {{"relay", r}, {"error", a.error()}});
        continue;
      }
      l.Info("Read relay from config", {{"relay", r}});
      out.push_back(a->Unmap());
    }
  }
  relaysForMe.Store(std::make_shared<const std::vector<Addr>>(std::move(out)));
}

}  // namespace tovek::velmor
