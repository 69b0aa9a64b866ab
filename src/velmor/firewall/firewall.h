// The engine's stateful firewall: rule tables for incoming and outgoing packets, judged by
// protocol, port, the peer certificate's name, groups, networks and issuing CA, and the local
// address; plus connection tracking, so the answers of an accepted flow pass the other way.
//
// A `Firewall` is built once (NewFirewall + AddRule, or NewFirewallFromConfig) and then only
// read: its rule tables need no lock, and any number of reader tasks call Drop at once. A reload
// builds a new firewall, hands the tracked flows over (HandOverConntrack) and swaps it in whole.
// The only shared mutable state is the `FirewallConntrack`, under its one mutex, which Drop
// holds only for a flow lookup or a flow creation. Lock order: the conntrack mutex is a leaf.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/duration.h"
#include "common/error.h"
#include "common/logger.h"
#include "velmor/cert/ca_pool.h"
#include "velmor/config/config.h"
#include "velmor/firewall/conntrack.h"
#include "velmor/firewall/packet.h"
#include "velmor/pki/cert_state.h"
#include "velmor/util/metrics.h"
#include "velmor/util/network_type.h"
#include "velmor/util/prefix_table.h"

namespace tovek::velmor::firewall {

using NetworkType = ::tovek::velmor::NetworkType;

// What Drop needs to know about the tunnel a packet uses; the caller fills it from its tunnel
// record. Everything is borrowed for the duration of the call.
struct PeerView {
  // The peer's verified certificate; must not be null.
  const cert::CachedCertificate* cert = nullptr;
  // The peer's first overlay address (checked when there is no networks table).
  Addr firstVpnAddr;
  // The peer's address table, or null when its certificate has one overlay network inside this
  // node's networks and no unsafe networks.
  const PrefixTable<NetworkType>* networks = nullptr;
};

// Drop reasons, compared by identity.
extern const Error kErrRemoteNotInCertNetworks;  // "remote address is not in remote certificate networks"
extern const Error kErrRemoteNotHandled;         // "remote address is not within a network that we handle"
extern const Error kErrUnknownNetworkType;       // "unknown network type"
extern const Error kErrLocalNotHandled;          // "local address is not in list of handled local addresses"
extern const Error kErrNoMatchingRule;           // "no matching rule in firewall table"

inline constexpr Duration kDefaultTCPTimeout = std::chrono::minutes(12);
inline constexpr Duration kDefaultUDPTimeout = std::chrono::minutes(3);
inline constexpr Duration kDefaultTimeout = std::chrono::minutes(10);

// --- The rule tree (read-only once built) ---------------------------------------------------

struct firewallLocalCIDR {
  bool Any = false;
  PrefixSet LocalCIDR;
  bool match(const Addr& local) const { return Any || LocalCIDR.Contains(local); }
};

struct firewallGroups {
  std::vector<std::string> Groups;  // the peer must carry all of them
  firewallLocalCIDR LocalCIDR;
};

struct FirewallRule {
  std::unique_ptr<firewallLocalCIDR> Any;
  std::unordered_map<std::string, firewallLocalCIDR> Hosts;
  std::vector<firewallGroups> Groups;
  PrefixTable<firewallLocalCIDR> CIDR;
};

struct FirewallCA {
  std::unique_ptr<FirewallRule> Any;
  std::unordered_map<std::string, FirewallRule> CANames;
  std::unordered_map<std::string, FirewallRule> CAShas;
};

// TODO: a port range gets one entry per port, each with its own copy of the rule; fine for the
// rule lists this system writes, costly for wide ranges over many rules.
using firewallPort = std::unordered_map<int32_t, FirewallCA>;

struct FirewallTable {
  firewallPort TCP;
  firewallPort UDP;
  firewallPort ICMP;
  firewallPort AnyProto;

  // Whether a rule admits `p`; `incoming` picks the port the rule names (local when incoming).
  bool match(const Packet& p, bool incoming, const cert::CachedCertificate& c, const cert::CAPool& pool) const;
};

// The one operation rule loading needs, so loading can be checked without a firewall.
class FirewallInterface {
 public:
  virtual ~FirewallInterface() = default;
  virtual Error AddRule(bool incoming, uint8_t proto, int32_t startPort, int32_t endPort,
                        const std::vector<std::string>& groups, std::string_view host, std::string_view cidr,
                        std::string_view localCidr, std::string_view caName, std::string_view caSha) = 0;
};

struct FirewallMetrics {
  std::shared_ptr<metrics::Counter> droppedLocalAddr;
  std::shared_ptr<metrics::Counter> droppedRemoteAddr;
  std::shared_ptr<metrics::Counter> droppedNoRule;
};

class Firewall final : public FirewallInterface {
 public:
  // Use NewFirewall.
  Firewall(Logger l, Duration tcpTimeout, Duration udpTimeout, Duration defaultTimeout,
           const cert::Certificate& own, metrics::Registry& reg);

  // Adds one rule to the incoming or outgoing table. Protocols: 0 any, 1 and 58 ICMP (ports
  // ignored), 6 TCP, 17 UDP; ports 0 any, -1 fragment. Errors: "unknown protocol %v", "start
  // port was lower than end port", a cidr or local cidr that does not parse. Only while the
  // firewall is being built (not thread-safe with Drop).
  Error AddRule(bool incoming, uint8_t proto, int32_t startPort, int32_t endPort, const std::vector<std::string>& groups,
                std::string_view host, std::string_view cidr, std::string_view localCidr, std::string_view caName,
                std::string_view caSha) override;

  // Nil to let the packet pass, else one of the five drop reasons (counted here, not logged).
  // `cache` is the calling reader's cache or null; `now` is the caller's clock. Any thread; no
  // allocation except when a new flow is tracked.
  Error Drop(const Packet& fp, bool incoming, const PeerView& peer, const cert::CAPool& caPool,
             ConntrackCache* cache, TimePoint now);

  // Sets "firewall.conntrack.count", "firewall.rules.version" and "firewall.rules.hash".
  void EmitStats();
  // SHA-256 of the rule lines, 64 lower-case hex digits.
  std::string GetRuleHash() const;
  // 32-bit FNV-1a of the rule lines.
  uint32_t GetRuleHashFNV() const;
  // "SHA:<sha>,FNV:<fnv>".
  std::string GetRuleHashes() const;
  void Destroy() {}

  // The reload hand-over, before `next` is published: under the old table's lock `next` gets
  // the old rulesVersion + 1 and takes over the old tracked flows. When the old version was
  // 65535 the version wraps to 0 and `next` keeps its own empty table; returns true then (the
  // caller logs "firewall rulesVersion has overflowed, resetting conntrack").
  static bool HandOverConntrack(const Firewall& old, Firewall& next);

  // Number of tracked flows (takes the lock).
  size_t ConntrackCount() const;

  bool InboundSendReject = false;
  bool OutboundSendReject = false;

  const FirewallTable& InRules() const { return inRules_; }
  const FirewallTable& OutRules() const { return outRules_; }
  const std::string& rules() const { return rules_; }
  uint16_t rulesVersion() const { return rulesVersion_; }
  bool defaultLocalCIDRAny() const { return defaultLocalCIDRAny_; }
  void setDefaultLocalCIDRAny(bool v) { defaultLocalCIDRAny_ = v; }
  Duration TCPTimeout() const { return tcpTimeout_; }
  Duration UDPTimeout() const { return udpTimeout_; }
  Duration DefaultTimeout() const { return defaultTimeout_; }
  const std::vector<Prefix>& unsafeNetworks() const { return unsafeNetworks_; }

 private:
  Error addLocalCIDR(firewallLocalCIDR& lc, std::string_view localCidr) const;
  Error addToRule(FirewallRule& r, const std::vector<std::string>& groups, std::string_view host,
                  std::string_view cidr, std::string_view localCidr) const;
  Duration timeoutFor(uint8_t proto) const;
  bool inConns(const Packet& fp, const PeerView& peer, const cert::CAPool& caPool, ConntrackCache* cache,
               TimePoint now);
  void addConn(const Packet& fp, bool incoming, TimePoint now);
  // Must hold Conntrack->Mutex.
  void evictOne(TimePoint now);

  // Shared by successive firewalls across reloads: a reload hands the table to the new
  // firewall while readers may still be finishing a packet with the old one.
  std::shared_ptr<FirewallConntrack> conntrack_;
  FirewallTable inRules_;
  FirewallTable outRules_;
  Duration tcpTimeout_;
  Duration udpTimeout_;
  Duration defaultTimeout_;
  PrefixSet routableNetworks_;
  std::vector<Prefix> assignedNetworks_;
  std::vector<Prefix> unsafeNetworks_;
  std::string rules_;
  uint16_t rulesVersion_ = 0;
  bool defaultLocalCIDRAny_ = false;
  FirewallMetrics incomingMetrics_;
  FirewallMetrics outgoingMetrics_;
  metrics::Registry& reg_;
  Logger l_;
};

// A firewall with empty rule tables. `reg` defaults to the engine's registry.
std::unique_ptr<Firewall> NewFirewall(Logger l, Duration tcpTimeout, Duration udpTimeout, Duration defaultTimeout,
                                      const cert::Certificate& own, metrics::Registry* reg = nullptr);

// Builds the firewall the configuration describes, for the node's own certificate (version 2
// when the state has one). Errors are the rule loading errors of AddFirewallRulesFromConfig.
Result<std::unique_ptr<Firewall>> NewFirewallFromConfig(Logger l, const pki::CertState& cs, const config::C& c,
                                                        metrics::Registry* reg = nullptr);

// Reads "firewall.inbound" or "firewall.outbound" and adds each rule through `fw`. The first
// failing rule ends the load with its error ("firewall.inbound rule #2; proto was not
// understood; `TCP`"); an absent key adds nothing.
Error AddFirewallRulesFromConfig(const Logger& l, bool inbound, const config::C& c, FirewallInterface& fw);

// A rule's port text: "any" (0,0), "fragment" (-1,-1), "22", or "1000-2000" (a start of 0 makes
// the whole range any). Errors as the rule messages quote them.
struct PortRange {
  int32_t start = 0;
  int32_t end = 0;
};
Result<PortRange> parsePort(std::string_view s);

}  // namespace tovek::velmor::firewall
