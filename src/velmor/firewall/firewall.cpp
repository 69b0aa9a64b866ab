// Rule tables, filtering and connection tracking.
//
// Drop: 1. remote address against the peer's certificate networks  2. local address against
// the routable networks  3. tracked flow (reader cache, then the locked table)  4. rule tables
// 5. track the new flow. Rule tables are read without locks; the conntrack mutex is held only
// in steps 3 and 5.
#include "velmor/firewall/firewall.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "velmor/cert/crypto.h"

namespace tovek::velmor::firewall {

const Error kErrRemoteNotInCertNetworks = Error::Sentinel("remote address is not in remote certificate networks");
const Error kErrRemoteNotHandled = Error::Sentinel("remote address is not within a network that we handle");
const Error kErrUnknownNetworkType = Error::Sentinel("unknown network type");
const Error kErrLocalNotHandled = Error::Sentinel("local address is not in list of handled local addresses");
const Error kErrNoMatchingRule = Error::Sentinel("no matching rule in firewall table");

namespace {

// The wheel only paces eviction (a lookup also checks Expires), so its tick may be coarser than
// the shortest time-out: never below a millisecond nor below 1/4096 of the span, which bounds
// the slot count whatever the configuration says.
constexpr int64_t kMaxWheelSlots = 4096;
constexpr Duration kMinWheelTick = std::chrono::milliseconds(1);

std::string groupList(const std::vector<std::string>& g) { return fmt::format("[{}]", fmt::join(g, " ")); }

// --- matching -------------------------------------------------------------------------------

bool matchRule(const FirewallRule* r, const Packet& p, const cert::CachedCertificate& c) {
  // The parts of a rule are alternatives: Any, one group set, the host name or one remote network
  // is enough, provided the local networks stored with that part match too. Giving a rule both a
  // group and a host therefore widens it.
  if (r == nullptr) return false;
  if (r->Any && r->Any->match(p.LocalAddr)) return true;
  for (const auto& g : r->Groups) {
    // A group set needs all of its names in the certificate. An empty set would match everyone,
    // but addToRule never stores one.
    bool all = std::all_of(g.Groups.begin(), g.Groups.end(),
                           [&](const std::string& name) { return c.InvertedGroups.contains(name); });
    if (all && g.LocalCIDR.match(p.LocalAddr)) return true;
  }
  if (!r->Hosts.empty()) {
    auto it = r->Hosts.find(c.Certificate->Name());
    if (it != r->Hosts.end() && it->second.match(p.LocalAddr)) return true;
  }
  if (!r->CIDR.Empty()) {
    bool matched = false;
    r->CIDR.VisitContaining(p.RemoteAddr, [&](const Prefix&, const firewallLocalCIDR& lc) {
      matched = lc.match(p.LocalAddr);
      return !matched;
    });
    if (matched) return true;
  }
  return false;
}

// Rules without a CA are tried first, then those keyed by the certificate's issuer, then those
// keyed by CA name. A null entry, which portEntry gives for a port without rules, matches nothing.
bool matchCA(const FirewallCA* fc, const Packet& p, const cert::CachedCertificate& c, const cert::CAPool& pool) {
  if (fc == nullptr) return false;
  if (matchRule(fc->Any.get(), p, c)) return true;
  const std::string& issuer = c.Certificate->Issuer();
  if (!fc->CAShas.empty()) {
    auto it = fc->CAShas.find(issuer);
    if (it != fc->CAShas.end() && matchRule(&it->second, p, c)) return true;
  }
  if (fc->CANames.empty() || issuer.empty()) return false;
  // The issuing CA as the pool knows it (the pool's own lookup, without building an error).
  auto ca = pool.CAs().find(issuer);
  if (ca == pool.CAs().end()) return false;
  auto it = fc->CANames.find(ca->second->Certificate->Name());
  return it != fc->CANames.end() && matchRule(&it->second, p, c);
}

const FirewallCA* portEntry(const firewallPort& fp, int32_t port) {
  auto it = fp.find(port);
  return it == fp.end() ? nullptr : &it->second;
}

bool matchPort(const firewallPort& fp, const Packet& p, bool incoming, const cert::CachedCertificate& c,
               const cert::CAPool& pool) {
  if (fp.empty()) return false;
  // ICMP "ports" are identifiers kept for tracking; rules never filter on them.
  if (p.Protocol != kProtoICMP && p.Protocol != kProtoICMPv6) {
    // An incoming packet is judged by the local port, an outgoing one by the remote port. A
    // fragment is looked up only under kPortFragment and kPortAny, so a rule for one ordinary port
    // does not match it.
    int32_t port = p.Fragment ? kPortFragment : incoming ? p.LocalPort : p.RemotePort;
    if (matchCA(portEntry(fp, port), p, c, pool)) return true;
  }
  return matchCA(portEntry(fp, kPortAny), p, c, pool);
}

}  // namespace

bool FirewallTable::match(const Packet& p, bool incoming, const cert::CachedCertificate& c,
                          const cert::CAPool& pool) const {
  // AnyProto is tried first for every packet. A protocol other than TCP, UDP and the two ICMPs can
  // match nowhere else.
  if (matchPort(AnyProto, p, incoming, c, pool)) return true;
  switch (p.Protocol) {
    case kProtoICMP:
    case kProtoICMPv6:
      return matchPort(ICMP, p, incoming, c, pool);
    case kProtoTCP:
      return matchPort(TCP, p, incoming, c, pool);
    case kProtoUDP:
      return matchPort(UDP, p, incoming, c, pool);
    default:
      return false;
  }
}

// --- construction -----------------------------------------------------------------------------

Firewall::Firewall(Logger l, Duration tcpTimeout, Duration udpTimeout, Duration defaultTimeout,
                   const cert::Certificate& own, metrics::Registry& reg)
    : tcpTimeout_(tcpTimeout), udpTimeout_(udpTimeout), defaultTimeout_(defaultTimeout), reg_(reg), l_(std::move(l)) {
  // With time-outs of 3, 10 and 12 minutes the tick is 3 minutes and the span 12. With 1 ms as the
  // shortest and 1 hour as the longest, 1 h / 4096 is about 879 ms, so that becomes the tick.
  Duration lo = std::min({tcpTimeout, udpTimeout, defaultTimeout});
  Duration hi = std::max({tcpTimeout, udpTimeout, defaultTimeout});
  Duration tick = std::max({lo, hi / kMaxWheelSlots, kMinWheelTick});
  conntrack_ = std::make_shared<FirewallConntrack>(tick, std::max(hi, tick));

  PrefixSet::Builder routable;
  for (const auto& n : own.Networks()) {
    routable.Insert(Prefix(n.addr(), n.addr().BitLen()));
    assignedNetworks_.push_back(n);
  }
  for (const auto& n : own.UnsafeNetworks()) {
    routable.Insert(n);
    unsafeNetworks_.push_back(n);
  }
  routableNetworks_ = routable.Build();

  // The counters are filled by position, so their order must follow the fields of FirewallMetrics.
  incomingMetrics_ = {reg.GetOrRegisterCounter("firewall.incoming.dropped.local_addr"),
                      reg.GetOrRegisterCounter("firewall.incoming.dropped.remote_addr"),
                      reg.GetOrRegisterCounter("firewall.incoming.dropped.no_rule")};
  outgoingMetrics_ = {reg.GetOrRegisterCounter("firewall.outgoing.dropped.local_addr"),
                      reg.GetOrRegisterCounter("firewall.outgoing.dropped.remote_addr"),
                      reg.GetOrRegisterCounter("firewall.outgoing.dropped.no_rule")};
}

std::unique_ptr<Firewall> NewFirewall(Logger l, Duration tcpTimeout, Duration udpTimeout, Duration defaultTimeout,
                                      const cert::Certificate& own, metrics::Registry* reg) {
  return std::make_unique<Firewall>(std::move(l), tcpTimeout, udpTimeout, defaultTimeout, own,
                                    reg != nullptr ? *reg : metrics::DefaultRegistry());
}

Error Firewall::addLocalCIDR(firewallLocalCIDR& lc, std::string_view localCidr) const {
  if (localCidr == "any") {
    lc.Any = true;
    return {};
  }
  PrefixSet::Builder b(lc.LocalCIDR);
  if (!localCidr.empty()) {
    auto p = Prefix::Parse(localCidr);
    if (!p) return p.error();
    b.Insert(*p);
  } else if (unsafeNetworks_.empty() || defaultLocalCIDRAny_) {
    lc.Any = true;
    return {};
  } else {
    // With unsafe networks routed here, a rule without local_cidr covers only the node's own
    // overlay networks, not what it routes.
    for (const auto& n : assignedNetworks_) b.Insert(n);
  }
  lc.LocalCIDR = b.Build();
  return {};
}

Error Firewall::addToRule(FirewallRule& r, const std::vector<std::string>& groups, std::string_view host,
                          std::string_view cidr, std::string_view localCidr) const {
  // A rule that names no group, host or cidr applies to everyone, and so does one with an "any"
  // among them: groups {"ops", "any"} with host "web" is stored as Any, and "ops" and "web" are
  // not kept.
  bool anyGroup = std::find(groups.begin(), groups.end(), "any") != groups.end();
  if ((groups.empty() && host.empty() && cidr.empty()) || anyGroup || host == "any" || cidr == "any") {
    if (!r.Any) r.Any = std::make_unique<firewallLocalCIDR>();
    return addLocalCIDR(*r.Any, localCidr);
  }
  if (!groups.empty()) {
    firewallGroups g{groups, {}};
    if (auto err = addLocalCIDR(g.LocalCIDR, localCidr)) return err;
    r.Groups.push_back(std::move(g));
  }
  if (!host.empty()) {
    if (auto err = addLocalCIDR(r.Hosts[std::string(host)], localCidr)) return err;
  }
  if (!cidr.empty()) {
    auto p = Prefix::Parse(cidr);
    if (!p) return p.error();
    const firewallLocalCIDR* old = r.CIDR.Get(*p);
    firewallLocalCIDR lc = old != nullptr ? *old : firewallLocalCIDR{};
    if (auto err = addLocalCIDR(lc, localCidr)) return err;
    PrefixTable<firewallLocalCIDR>::Builder b(r.CIDR);
    b.Insert(*p, std::move(lc));
    r.CIDR = b.Build();
  }
  return {};
}

// Call this before the firewall filters packets, because Drop reads the tables without a lock.
// Each rule is filed by direction, protocol and port, then by CA.
Error Firewall::AddRule(bool incoming, uint8_t proto, int32_t startPort, int32_t endPort,
                        const std::vector<std::string>& groups, std::string_view host, std::string_view cidr,
                        std::string_view localCidr, std::string_view caName, std::string_view caSha) {
  FirewallTable& table = incoming ? inRules_ : outRules_;
  firewallPort* fp = nullptr;
  switch (proto) {
    case kProtoAny:
      fp = &table.AnyProto;
      break;
    case kProtoTCP:
      fp = &table.TCP;
      break;
    case kProtoUDP:
      fp = &table.UDP;
      break;
    case kProtoICMP:
    case kProtoICMPv6:
      fp = &table.ICMP;
      if (startPort != 0) {
        l_.Warn("ignoring port specification for ICMP firewall rule", {{"startPort", startPort}});
      }
      // Set before the rule text is built, so a port given with an ICMP rule does not change the
      // hashes.
      startPort = endPort = 0;
      break;
    default:
      return Errorf("unknown protocol {}", proto);
  }

  std::string gl = groupList(groups);
  // This text is the sole input of the rule hashes, so its wording and the order of the AddRule
  // calls are part of the result; a new format changes the hash of unchanged rules.
  rules_ += fmt::format(
      "incoming: {}, proto: {}, startPort: {}, endPort: {}, groups: {}, host: {}, ip: {}, localIp: {}, caName: {}, "
      "caSha: {}\n",
      incoming, proto, startPort, endPort, gl, host, cidr, localCidr, caName, caSha);
  if (l_.Enabled(LogLevel::Info)) {
    l_.Info("Firewall rule added",
            {{"firewallRule",
              fmt::format("map[caName:{} caSha:{} cidr:{} direction:{} endPort:{} groups:{} host:{} localCidr:{} "
                          "proto:{} startPort:{}]",
                          caName, caSha, cidr, incoming ? "incoming" : "outgoing", endPort, gl, host, localCidr,
                          proto, startPort)}});
  }

  if (endPort < startPort) return Error::New("start port was lower than end port");
  // A range is expanded: ports 80 to 82 make three entries, each with its own copy of the rule, so
  // matching needs only a lookup by port.
  for (int32_t port = startPort; port <= endPort; ++port) {
    FirewallCA& fc = (*fp)[port];
    if (caName.empty() && caSha.empty()) {
      if (!fc.Any) fc.Any = std::make_unique<FirewallRule>();
      if (auto err = addToRule(*fc.Any, groups, host, cidr, localCidr)) return err;
      continue;
    }
    // With both a hash and a name the rule is stored under each, so a certificate that fits either
    // one matches.
    if (!caSha.empty()) {
      if (auto err = addToRule(fc.CAShas[std::string(caSha)], groups, host, cidr, localCidr)) return err;
    }
    if (!caName.empty()) {
      if (auto err = addToRule(fc.CANames[std::string(caName)], groups, host, cidr, localCidr)) return err;
    }
  }
  return {};
}

// --- filtering --------------------------------------------------------------------------------

Duration Firewall::timeoutFor(uint8_t proto) const {
  switch (proto) {
    case kProtoTCP:
      return tcpTimeout_;
    case kProtoUDP:
      return udpTimeout_;
    default:
      return defaultTimeout_;
  }
}

Error Firewall::Drop(const Packet& fp, bool incoming, const PeerView& peer, const cert::CAPool& caPool,
                     ConntrackCache* cache, TimePoint now) {
  const FirewallMetrics& m = incoming ? incomingMetrics_ : outgoingMetrics_;
  if (peer.networks != nullptr) {
    const NetworkType* t = peer.networks->Lookup(fp.RemoteAddr);
    if (t == nullptr) {
      m.droppedRemoteAddr->Inc();
      return kErrRemoteNotInCertNetworks;
    }
    switch (*t) {
      case NetworkType::kVPN:
      case NetworkType::kUnsafe:
        break;
      case NetworkType::kVPNPeer:
        m.droppedRemoteAddr->Inc();
        return kErrRemoteNotHandled;
      default:
        m.droppedRemoteAddr->Inc();
        return kErrUnknownNetworkType;
    }
  } else if (fp.RemoteAddr != peer.firstVpnAddr) {
    m.droppedRemoteAddr->Inc();
    return kErrRemoteNotInCertNetworks;
  }

  // Checked before the tracked flows, so even a cached flow cannot carry a local address that this
  // node neither owns nor routes.
  if (!routableNetworks_.Contains(fp.LocalAddr)) {
    m.droppedLocalAddr->Inc();
    return kErrLocalNotHandled;
  }

  // A tracked flow passes without a look at the tables for this packet's direction; this is how
  // replies to an allowed packet get through.
  if (inConns(fp, peer, caPool, cache, now)) return {};

  const FirewallTable& table = incoming ? inRules_ : outRules_;
  if (!table.match(fp, incoming, *peer.cert, caPool)) {
    m.droppedNoRule->Inc();
    return kErrNoMatchingRule;
  }
  addConn(fp, incoming, now);
  return {};
}

// Call with the conntrack mutex held. One call handles at most one due key, which spreads the
// eviction work over the packets.
void Firewall::evictOne(TimePoint now) {
  FirewallConntrack& ct = *conntrack_;
  ct.TimerWheel.Advance(now);
  auto key = ct.TimerWheel.Purge();
  if (!key) return;
  auto it = ct.Conns.find(*key);
  // The key can outlive its entry, because inConns erases refused flows without touching the
  // wheel.
  if (it == ct.Conns.end()) return;
  if (it->second.Expires > now) {
    // Moved forward by later packets: wait for the rest of its time.
    ct.TimerWheel.Add(*key, it->second.Expires - now);
    return;
  }
  ct.Conns.erase(it);
}

bool Firewall::inConns(const Packet& fp, const PeerView& peer, const cert::CAPool& caPool, ConntrackCache* cache,
                       TimePoint now) {
  // A hit takes no lock and does not extend Expires. Once the ticker has emptied the cache, the
  // next packet goes through the locked table again and renews the time there.
  if (cache != nullptr && cache->Contains(fp)) return true;

  FirewallConntrack& ct = *conntrack_;
  std::unique_lock lk(ct.Mutex);
  evictOne(now);
  auto it = ct.Conns.find(fp);
  if (it == ct.Conns.end()) return false;
  conn& c = it->second;
  // A flow past its time is over even when eviction has not reached it yet. Its entry stays
  // for the wheel to delete, so each flow keeps exactly one wheel entry (addConn revives it).
  if (c.Expires <= now) return false;

  // Another rule set approved this flow. It is checked once against the current rules, in the
  // direction that created it and not that of this packet; on success the new version is stored
  // and later packets skip the check.
  if (c.rulesVersion != rulesVersion_) {
    const FirewallTable& table = c.incoming ? inRules_ : outRules_;
    bool ok = table.match(fp, c.incoming, *peer.cert, caPool);
    if (l_.Enabled(LogLevel::Debug)) {
      l_.Debug(ok ? "keeping old conntrack entry, does match new ruleset"
                  : "dropping old conntrack entry, does not match new ruleset",
               {{"fwPacket", fp.MarshalJSON()},
                {"incoming", c.incoming},
                {"rulesVersion", rulesVersion_},
                {"oldRulesVersion", c.rulesVersion}});
    }
    if (!ok) {
      // The reference c is dead after the erase. Drop goes on to try the packet as a new flow.
      ct.Conns.erase(it);
      return false;
    }
    c.rulesVersion = rulesVersion_;
  }

  c.Expires = now + timeoutFor(fp.Protocol);
  lk.unlock();
  if (cache != nullptr) cache->Add(fp);
  return true;
}

void Firewall::addConn(const Packet& fp, bool incoming, TimePoint now) {
  Duration timeout = timeoutFor(fp.Protocol);
  FirewallConntrack& ct = *conntrack_;
  std::lock_guard lk(ct.Mutex);
  // The mutex was free since inConns, so another reader may have added the same flow meanwhile;
  // then only its record is refreshed and no second key is added. The cache is filled later, when
  // the next packet finds the flow in inConns.
  auto [it, inserted] = ct.Conns.try_emplace(fp);
  if (inserted) {
    ct.TimerWheel.Advance(now);
    ct.TimerWheel.Add(fp, timeout);
  }
  it->second = conn{now + timeout, incoming, rulesVersion_};
}

// --- reload, hashes and statistics ---------------------------------------------------------------

bool Firewall::HandOverConntrack(const Firewall& old, Firewall& next) {
  // Call before next filters packets, since its version and table pointer are replaced here. The
  // result is true when next keeps its own table instead of taking over the old one.
  std::lock_guard lk(old.conntrack_->Mutex);
  next.rulesVersion_ = static_cast<uint16_t>(old.rulesVersion_ + 1);
  // 65535 + 1 wraps to 0 and version numbers start to repeat: an entry last approved under version
  // 0 would look current without a check. The old entries are therefore left behind.
  if (old.rulesVersion_ == 65535) return true;
  next.conntrack_ = old.conntrack_;
  return false;
}

size_t Firewall::ConntrackCount() const {
  std::lock_guard lk(conntrack_->Mutex);
  return conntrack_->Conns.size();
}

std::string Firewall::GetRuleHash() const {
  auto sum = cert::crypto::Sha256({std::span(reinterpret_cast<const uint8_t*>(rules_.data()), rules_.size())});
  std::string out;
  out.reserve(64);
  for (uint8_t b : sum) fmt::format_to(std::back_inserter(out), "{:02x}", b);
  return out;
}

uint32_t Firewall::GetRuleHashFNV() const {
  // Each byte is xored in before the multiplication, as FNV-1a does, and the product wraps at 32
  // bits. Without rules the result is the start value.
  uint32_t h = 2166136261u;
  for (unsigned char ch : rules_) {
    h ^= ch;
    h *= 16777619u;
  }
  return h;
}

std::string Firewall::GetRuleHashes() const { return fmt::format("SHA:{},FNV:{}", GetRuleHash(), GetRuleHashFNV()); }

void Firewall::EmitStats() {
  // ConntrackCount takes the conntrack mutex, so the caller must not hold it.
  reg_.GetOrRegisterGauge("firewall.conntrack.count")->Update(static_cast<int64_t>(ConntrackCount()));
  reg_.GetOrRegisterGauge("firewall.rules.version")->Update(rulesVersion_);
  reg_.GetOrRegisterGauge("firewall.rules.hash")->Update(GetRuleHashFNV());
}

}  // namespace tovek::velmor::firewall
