// Rule loading, matching and connection tracking, driven with a hand-made clock.
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <unordered_set>
#include <string>
#include <vector>

#include "velmor/cert/ca_pool.h"
#include "velmor/cert/cert_test_util.h"
#include "velmor/config/config.h"
#include "velmor/firewall/firewall.h"

namespace tovek::velmor::firewall {
namespace {

using namespace std::chrono_literals;
using cert::certtest::Issued;

// Log lines of one test, for the warning texts.
struct LogCapture {
  // Held through shared pointers because the sink made by logger() copies them: a firewall that
  // still holds the logger can write to the buffer even after this object is gone. Copies of a
  // LogCapture share one buffer.
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  // The lambda captures local copies of the two pointers, not `this`, so the logger does not
  // depend on where the LogCapture lives. The Debug level keeps low-level lines in the capture
  // too, so that Has() can find them.
  Logger logger() {
    auto l = lines;
    auto m = mu;
    return Logger({[l, m](std::string_view line) {
                    std::lock_guard lk(*m);
                    l->emplace_back(line);
                  }},
                  LogLevel::Debug);
  }
  // Looks for the text within a single line, so a text split over two lines is not found. Nothing
  // clears the buffer: in a test that builds several firewalls with the same log, a hit may come
  // from an earlier one.
  bool Has(std::string_view text) const {
    std::lock_guard lk(*mu);
    for (const auto& s : *lines) {
      if (s.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// Two CAs, this node, and peers with different names, groups and issuers.
struct World {
  Issued ca1 = cert::certtest::NewCA(cert::Version::k1, cert::Curve::CURVE25519,
                                     [](cert::Details& d) { d.name = "ca one"; });
  // A second issuer, so that the ca_name and ca_sha rules have a peer to refuse. Both CAs go into
  // the pool, so a refusal in those cases is about which CA signed, not about an unknown one.
  Issued ca2 = cert::certtest::NewCA(cert::Version::k1, cert::Curve::CURVE25519,
                                     [](cert::Details& d) { d.name = "ca two"; });
  cert::CAPool pool;
  // One registry serves the firewalls that a test builds on this World, so the counters read at
  // the end of a test add up over them.
  metrics::Registry reg;

  World() {
    // An Error is true when it holds a failure. The same reading applies to Drop() throughout:
    // EXPECT_FALSE(fw->Drop(...)) means that the packet passed.
    EXPECT_FALSE(pool.AddCA(ca1.cert));
    EXPECT_FALSE(pool.AddCA(ca2.cert));
  }

  // Issues a node certificate signed by `ca`. The lambda captures the parameters by reference,
  // which is enough as long as it runs before NewNode returns. `unsafe` lists the networks routed
  // behind the node, beyond its own overlay addresses.
  Issued Node(const Issued& ca, std::string name, std::vector<std::string> nets, std::vector<std::string> groups,
              std::vector<std::string> unsafe = {}) {
    return cert::certtest::NewNode(cert::Version::k1, ca, [&](cert::Details& d) {
      d.name = name;
      // Drops whatever networks the details already hold, so that the certificate carries exactly
      // `nets`. A leftover network would change which addresses the firewall accepts.
      d.networks.clear();
      for (const auto& n : nets) d.networks.push_back(Prefix::MustParse(n));
      for (const auto& n : unsafe) d.unsafeNetworks.push_back(Prefix::MustParse(n));
      d.groups = groups;
    });
  }
};

// A tunnel's view of its peer; fixed in memory because the view points at the certificate.
struct Peer {
  // Fills the cached certificate by hand, as no verification against the pool runs here. `addr` is
  // the bare overlay address without a prefix length, and it should match the first network in the
  // certificate.
  Peer(const Issued& c, const std::string& addr) : issued(c) {
    cached.Certificate = c.cert;
    // Group rules are matched against this set, so a peer built without it would fail them even
    // with the groups in its certificate.
    for (const auto& g : c.cert->Groups()) cached.InvertedGroups.insert(g);
    cached.Fingerprint = c.fingerprint;
    // Ties the peer to the CA that issued it. Without it the ca_name and ca_sha rules could not
    // tell a peer signed by ca1 from one signed by ca2.
    cached.signerFingerprint = c.cert->Issuer();
    view.cert = &cached;
    view.firstVpnAddr = Addr::MustParse(addr);
  }
  // A copied view would still point at the `cached` of the source object. Deleting the copy also
  // removes the implicit move. `auto alice = Peer(...)` still compiles, because since C++17 the
  // object is built directly in its variable.
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  Issued issued;
  cert::CachedCertificate cached;
  PeerView view;
};

// Takes the remote end first, as an incoming packet reads from sender to receiver, and swaps the
// ends, since Packet stores the local one first. The result holds no direction: the same value
// stands for the reply when Drop() is called with incoming = false.
Packet In(const char* remote, uint16_t rport, const char* local, uint16_t lport, uint8_t proto, bool frag = false) {
  return Packet{Addr::MustParse(local), Addr::MustParse(remote), lport, rport, proto, frag};
}

// Uses EXPECT rather than ASSERT because ASSERT needs a function that returns void. After a failed
// load the object is still returned, with the failure recorded along with the YAML text.
std::unique_ptr<config::C> Config(const std::string& yaml) {
  auto c = std::make_unique<config::C>(Logger());
  EXPECT_FALSE(c->LoadString(yaml)) << yaml;
  return c;
}

// Sets only the v1 certificate and leaves the other fields at their defaults. Callers dereference
// the returned pointer inside the call that builds the firewall and keep no reference to the state
// afterwards.
pki::CertStatePtr StateFor(const Issued& own) {
  pki::CertState cs;
  cs.v1Cert = own.cert;
  return std::make_shared<pki::CertState>(std::move(cs));
}

// --- loading rules --------------------------------------------------------------------------------

TEST(FirewallConfig, RefusesBadRulesWithTheirTexts) {
  World w;
  auto own = w.Node(w.ca1, "me", {"10.42.0.7/16"}, {});
  struct Case {
    std::string yaml;
    std::string err;
  };
  // The texts are compared whole, so a change of wording in the parser shows up here. Rule numbers
  // start at zero: in the third case the first rule is valid and the second, which names no host,
  // group, cidr or CA, is reported as #1. Each bad rule breaks one requirement and is otherwise
  // complete, so that no other check answers first.
  const std::vector<Case> cases = {
      {"firewall: {inbound: {proto: any}}", "firewall.inbound failed to parse, should be an array of rules"},
      {"firewall: {inbound: [7]}", "firewall.inbound rule #0; could not parse rule"},
      {"firewall: {outbound: [{proto: any, port: any, host: any}, {proto: tcp, port: 22}]}",
       "firewall.outbound rule #1; at least one of host, group, cidr, local_cidr, ca_name, or ca_sha must be provided"},
      {"firewall: {inbound: [{proto: TCP, port: 22, host: any}]}",
       "firewall.inbound rule #0; proto was not understood; `TCP`"},
      {"firewall: {inbound: [{port: 22, host: any}]}", "firewall.inbound rule #0; proto was not understood; ``"},
      {"firewall: {inbound: [{proto: tcp, port: 22, code: 1, host: any}]}",
       "firewall.inbound rule #0; only one of port or code should be provided"},
      {"firewall: {inbound: [{proto: tcp, port: 100-0, host: any}]}",
       "firewall.inbound rule #0; `start port was lower than end port`"},
      {"firewall: {inbound: [{proto: tcp, port: 70000, host: any}]}",
       "firewall.inbound rule #0; port out of range [0,65535]; `70000`"},
      {"firewall: {inbound: [{proto: tcp, port: ssh, host: any}]}",
       "firewall.inbound rule #0; port was not a number; `ssh`"},
      {"firewall: {inbound: [{proto: tcp, port: '-5', host: any}]}",
       "firewall.inbound rule #0; port appears to be a range but could not be parsed; `-5`"},
      {"firewall: {inbound: [{proto: tcp, port: 'x-5', host: any}]}",
       "firewall.inbound rule #0; port beginning range was not a number; `x`"},
      {"firewall: {inbound: [{proto: tcp, port: '5-99999', host: any}]}",
       "firewall.inbound rule #0; port ending range out of range [0,65535]; `99999`"},
      {"firewall: {inbound: [{proto: udp, code: abc, host: any}]}",
       "firewall.inbound rule #0; code was not a number; `abc`"},
      {"firewall: {inbound: [{proto: any, port: any, group: [a, b]}]}",
       "firewall.inbound rule #0; group should contain a single value, an array with more than one entry was provided"},
      {"firewall: {inbound: [{proto: any, port: any, group: a, groups: [b]}]}",
       "firewall.inbound rule #0; only one of group or groups should be defined, both provided"},
      {"firewall: {inbound: [{proto: any, port: any, group: []}]}",
       "firewall.inbound rule #0; group should contain a single value, an empty array was provided"},
      {"firewall: {inbound: [{proto: any, port: any, groups: [a, 5]}]}",
       "firewall.inbound rule #0; groups should be a list of text values"},
      {"firewall: {inbound: [{proto: any, port: any, cidr: 10.0.0.0}]}",
       "firewall.inbound rule #0; cidr did not parse; netip.ParsePrefix(\"10.0.0.0\"): no '/'"},
      {"firewall: {inbound: [{proto: any, port: any, local_cidr: 10.0.0.0/33}]}",
       "firewall.inbound rule #0; local_cidr did not parse; netip.ParsePrefix(\"10.0.0.0/33\"): prefix length out of range"},
  };
  // The trace counts cases from one, while the `rule #` in the messages counts from zero; the two
  // numbers are unrelated.
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1 << ": " << cases[i].yaml);
    auto c = Config(cases[i].yaml);
    auto fw = NewFirewallFromConfig(Logger(), *StateFor(own), *c, &w.reg);
    // ASSERT, since error() below is meaningful only when the build was refused.
    ASSERT_FALSE(fw.ok());
    EXPECT_EQ(fw.error().Message(), cases[i].err);
  }
}

TEST(FirewallConfig, WarningsLeaveTheRuleInForce) {
  World w;
  auto own = w.Node(w.ca1, "me", {"10.42.0.7/16"}, {});
  LogCapture log;
  // The rules use different ports or protocols, so each warning can be traced to one rule. The
  // last has `code: 27` and no port, and the two actions cover an unknown value (`bounce`) and a
  // valid one (`reject`).
  auto c = Config(R"(
firewall:
  inbound_action: bounce
  outbound_action: reject
  conntrack: {tcp_timeout: 1m, udp_timeout: 30s, default_timeout: 5m}
  inbound:
    - {proto: icmp, port: 8, host: any}
    - {proto: udp, port: 53, group: [dns]}
    - {proto: tcp, port: 22, groups: [any, admins]}
    - {proto: tcp, port: 23, host: any, groups: [admins]}
    - {proto: tcp, port: 24, host: any, cidr: 10.42.0.0/16}
    - {proto: tcp, port: 25, groups: [any], host: bob}
    - {proto: tcp, port: 26, groups: [any], cidr: 10.42.0.0/16}
    - {proto: tcp, code: 27, host: bob}
)");
  auto fw = NewFirewallFromConfig(log.logger(), *StateFor(own), *c, &w.reg);
  ASSERT_TRUE(fw.ok()) << fw.error().Message();
  // `bounce` is not understood and falls back to drop, which means no reject packet is sent; the
  // valid `reject` on the outbound side sets its flag. The bad value does not refuse the whole
  // configuration.
  EXPECT_FALSE((*fw)->InboundSendReject);
  EXPECT_TRUE((*fw)->OutboundSendReject);
  EXPECT_EQ((*fw)->TCPTimeout(), 1min);
  EXPECT_EQ((*fw)->UDPTimeout(), 30s);
  EXPECT_EQ((*fw)->DefaultTimeout(), 5min);
  // These are searched for as they stand in the log line, where the message is itself quoted. That
  // is why the quotes around `any` appear with a backslash before them.
  for (const char* text : {
           "invalid firewall.inbound_action, defaulting to `drop`",
           "ignoring port specification for ICMP firewall rule",
           "group was an array with a single value, converting to simple value",
           "groups spec [[any admins]] contains the group '\\\"any\\\". This rule will ignore the other groups specified",
           "groups specified as [admins], but host=any will match any host, regardless of groups",
           "cidr specified as 10.42.0.0/16, but host=any will match any host, regardless of cidr",
           "This rule will ignore the specified host bob",
           "This rule will ignore the specified cidr 10.42.0.0/16",
           "code specified as [27]. Support for 'code' will be dropped in a future release, as it has never been "
           "functional",
           "msg=\"Firewall rule added\"",
       }) {
    EXPECT_TRUE(log.Has(text)) << text;
  }
  // The counterpart of the first text: a valid action must load without the warning.
  EXPECT_FALSE(log.Has("invalid firewall.outbound_action"));
  // The code takes the place of the port, so the rule is filed in the TCP table under 27 in spite
  // of the warning that it gives.
  EXPECT_NE((*fw)->InRules().TCP.find(27), (*fw)->InRules().TCP.end());
}

TEST(FirewallConfig, PortTexts) {
  struct Case {
    const char* text;
    int32_t start, end;
  };
  // Port 0 stands for any port and -1 for fragments. A range that starts at 0 collapses to any, so
  // `0-100` yields 0,0 and the 100 is lost. Spaces around the dash are ignored. `100-0` comes
  // through as 100,0, because the order of the ends is not checked at this stage; the refusal
  // comes when the rule is loaded, as in RefusesBadRulesWithTheirTexts.
  constexpr Case kCases[] = {{"any", 0, 0},       {"fragment", -1, -1}, {"22", 22, 22},
                             {"0-100", 0, 0},     {"10 - 20", 10, 20},  {"65535", 65535, 65535},
                             {"100-0", 100, 0}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto r = parsePort(c.text);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(r->start, c.start);
    EXPECT_EQ(r->end, c.end);
  }
}

TEST(FirewallConfig, RuleLinesAndHashes) {
  World w;
  auto own = w.Node(w.ca1, "me", {"10.42.0.7/16"}, {});
  // The time-outs are passed in the order TCP, UDP, default.
  auto fw = NewFirewall(Logger(), 12min, 3min, 10min, *own.cert, &w.reg);
  // No rule has been added yet; both hashes already have fixed values, so an empty rule set can be
  // compared like any other.
  EXPECT_EQ(fw->GetRuleHash(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(fw->GetRuleHashFNV(), 2166136261u);
  // Gives each text argument its own value, so that a swap of two arguments would show in the line
  // that rules() returns. The order is groups, host, cidr, local cidr, CA name, CA fingerprint.
  ASSERT_FALSE(fw->AddRule(true, kProtoTCP, 1, 2, {"a", "b"}, "h", "10.0.0.0/8", "10.42.0.7/32", "ca", "sha"));
  EXPECT_EQ(fw->rules(),
            "incoming: true, proto: 6, startPort: 1, endPort: 2, groups: [a b], host: h, ip: 10.0.0.0/8, "
            "localIp: 10.42.0.7/32, caName: ca, caSha: sha\n");
  EXPECT_EQ(fw->GetRuleHashes(), "SHA:" + fw->GetRuleHash() + ",FNV:" + std::to_string(fw->GetRuleHashFNV()));
  // The protocol is checked by AddRule itself, so a caller that skips the config parser still gets
  // an error for a number without a rule table.
  EXPECT_EQ(fw->AddRule(true, 47, 0, 0, {}, "any", "", "", "", "").Message(), "unknown protocol 47");

  // The gauges are read only after this call, which publishes the current hash, rules version and
  // flow count.
  fw->EmitStats();
  // The cast widens the hash to the gauge's signed type. A value such as 2166136261 is above the
  // signed 32-bit maximum of 2147483647 and has to stay positive.
  EXPECT_EQ(w.reg.GetGauge("firewall.rules.hash")->Value(), static_cast<int64_t>(fw->GetRuleHashFNV()));
  EXPECT_EQ(w.reg.GetGauge("firewall.rules.version")->Value(), 0);
  EXPECT_EQ(w.reg.GetGauge("firewall.conntrack.count")->Value(), 0);
}

// --- matching --------------------------------------------------------------------------------

TEST(FirewallDrop, RuleTable) {
  World w;
  // The unsafe network gives this node a second local range for the local_cidr cases.
  auto own = w.Node(w.ca1, "me", {"10.42.0.7/16"}, {}, {"192.168.50.0/24"});
  auto alice = Peer(w.Node(w.ca1, "alice", {"10.42.0.9/16"}, {"room-A", "admin"}), "10.42.0.9");
  auto bob = Peer(w.Node(w.ca2, "bob", {"10.42.0.10/16"}, {"room-B"}), "10.42.0.10");
  auto carol = Peer(w.Node(w.ca1, "carol", {"10.42.5.5/16"}, {}), "10.42.5.5");
  auto dave = Peer(w.Node(w.ca1, "dave", {"10.42.0.11/16"}, {}), "10.42.0.11");
  // The string is cut in the middle to splice in the fingerprint of ca1, which is known only once
  // the World has been built. The rules have no overlap that would let a refused case pass through
  // another rule; keep that so when adding one.
  auto c = Config(R"(
firewall:
  inbound:
    - {proto: tcp, port: 22, group: room-A}
    - {proto: udp, port: 1000-1010, host: bob}
    - {proto: any, port: any, cidr: 10.42.5.0/24}
    - {proto: udp, port: 53, local_cidr: 10.42.0.7/32}
    - {proto: tcp, port: 443, ca_name: ca two}
    - {proto: udp, port: 9000, ca_sha: )" + w.ca1.fingerprint + R"(}
    - {proto: udp, port: fragment, group: room-A}
    - {proto: tcp, port: 8080, groups: [room-A, admin]}
    - {proto: tcp, port: 8081, groups: [room-A, room-B]}
    - {proto: icmp, host: alice}
    - {proto: tcp, port: 0-100, host: dave}
    - {proto: udp, port: 54, local_cidr: 192.168.50.0/24}
    - {proto: tcp, port: 8082, groups: admin}
)");
  auto fw = NewFirewallFromConfig(Logger(), *StateFor(own), *c, &w.reg);
  ASSERT_TRUE(fw.ok()) << fw.error().Message();

  struct Case {
    Packet p;
    const Peer* peer;
    Error want;
  };
  const char* me = "10.42.0.7";
  // The cases run in order against one firewall at one instant, so an accepted flow stays tracked
  // for the rest of the table. A case that expects a refusal must therefore not repeat the
  // addresses, ports, protocol and fragment flag of an accepted one, or it would pass as a known
  // flow. Cases 3 and 5 share both ports but differ in the remote address.
  const std::vector<Case> cases = {
      {In("10.42.0.9", 40000, me, 22, kProtoTCP), &alice, {}},                       // 1 group
      {In("10.42.0.10", 40000, me, 22, kProtoTCP), &bob, kErrNoMatchingRule},        // 2 group miss
      {In("10.42.0.10", 5, me, 1005, kProtoUDP), &bob, {}},                          // 3 host, in range
      {In("10.42.0.10", 5, me, 1011, kProtoUDP), &bob, kErrNoMatchingRule},          // 4 past the range
      {In("10.42.0.9", 5, me, 1005, kProtoUDP), &alice, kErrNoMatchingRule},         // 5 host miss
      {In("10.42.5.5", 5, me, 31337, kProtoUDP), &carol, {}},                        // 6 cidr
      {In("10.42.0.9", 5, me, 53, kProtoUDP), &alice, {}},                           // 7 local_cidr only
      {In("10.42.0.10", 5, "10.42.0.8", 53, kProtoUDP), &bob, kErrLocalNotHandled},  // 8 not our address
      {In("10.42.0.10", 5, me, 443, kProtoTCP), &bob, {}},                           // 9 ca_name
      {In("10.42.0.9", 5, me, 443, kProtoTCP), &alice, kErrNoMatchingRule},          // 10 other CA
      {In("10.42.0.9", 5, me, 9000, kProtoUDP), &alice, {}},                         // 11 ca_sha
      {In("10.42.0.10", 5, me, 9000, kProtoUDP), &bob, kErrNoMatchingRule},          // 12 ca_sha miss
      {In("10.42.0.9", 0, me, 0, kProtoUDP, true), &alice, {}},                      // 13 fragment rule
      {In("10.42.0.10", 0, me, 0, kProtoUDP, true), &bob, kErrNoMatchingRule},       // 14 fragment, no rule
      {In("10.42.0.10", 0, me, 0, kProtoTCP, true), &bob, kErrNoMatchingRule},       // 15 tcp fragment
      {In("10.42.0.9", 5, me, 8080, kProtoTCP), &alice, {}},                         // 16 all groups
      {In("10.42.0.9", 5, me, 8081, kProtoTCP), &alice, kErrNoMatchingRule},         // 17 one group missing
      {In("10.42.0.9", 77, me, 0, kProtoICMP), &alice, {}},                          // 18 icmp any id
      {In("10.42.0.10", 77, me, 0, kProtoICMP), &bob, kErrNoMatchingRule},           // 19 icmp host miss
      {In("10.42.0.11", 5, me, 4000, kProtoTCP), &dave, {}},                         // 20 0-100 is any port
      {In("10.42.0.9", 5, me, 5, 47), &alice, kErrNoMatchingRule},                   // 21 gre, no rule
      {In("10.42.0.99", 5, me, 22, kProtoTCP), &alice, kErrRemoteNotInCertNetworks}, // 22 spoofed source
      {In("10.42.0.9", 5, "192.168.50.3", 54, kProtoUDP), &alice, {}},              // 23 local_cidr, routed
      {In("10.42.0.9", 5, me, 54, kProtoUDP), &alice, kErrNoMatchingRule},          // 24 local_cidr miss
      {In("10.42.0.9", 5, "192.168.50.3", 53, kProtoUDP), &alice, kErrNoMatchingRule}, // 25 /32 miss
      {In("10.42.0.9", 5, "192.168.50.3", 22, kProtoTCP), &alice, kErrNoMatchingRule}, // 26 own nets only
      {In("10.42.5.5", 0, me, 0, kProtoTCP, true), &carol, {}},                     // 27 fragment, any port
      {In("10.42.0.9", 5, me, 8082, kProtoTCP), &alice, {}},                        // 28 groups as one text
      {In("10.42.0.10", 5, me, 8082, kProtoTCP), &bob, kErrNoMatchingRule},         // 29 and its miss
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1 << " " << cases[i].p.MarshalJSON());
    // No reader cache is passed, so each verdict comes from the conntrack table and the rules. A
    // default Error equals a pass, which is what `{}` in the table stands for.
    Error got = (*fw)->Drop(cases[i].p, true, cases[i].peer->view, w.pool, nullptr, TimePoint{} + 1h);
    EXPECT_EQ(got, cases[i].want) << got.Message();
  }
  // Of the 29 cases, 13 pass. The refusals are 14 without a rule (2, 4, 5, 10, 12, 14, 15, 17, 19,
  // 21, 24, 25, 26 and 29), one for the local address (8) and one for the remote address (22). A
  // new refused case must raise the matching count.
  EXPECT_EQ(w.reg.GetCounter("firewall.incoming.dropped.no_rule")->Count(), 14);
  EXPECT_EQ(w.reg.GetCounter("firewall.incoming.dropped.local_addr")->Count(), 1);
  EXPECT_EQ(w.reg.GetCounter("firewall.incoming.dropped.remote_addr")->Count(), 1);
}

TEST(FirewallDrop, PeerNetworksTable) {
  World w;
  auto own = w.Node(w.ca1, "me", {"10.42.0.7/16"}, {});
  auto peer = Peer(w.Node(w.ca1, "gw", {"10.42.0.9/16", "10.50.0.9/16"}, {}, {"192.168.1.0/24"}), "10.42.0.9");
  PrefixTable<NetworkType>::Builder b;
  b.Insert(Prefix::MustParse("10.42.0.9/32"), NetworkType::kVPN);
  b.Insert(Prefix::MustParse("10.50.0.9/32"), NetworkType::kVPNPeer);
  b.Insert(Prefix::MustParse("192.168.1.0/24"), NetworkType::kUnsafe);
  // A value outside the types used above, made by a cast to reach the branch for an unknown type.
  b.Insert(Prefix::MustParse("172.16.0.1/32"), static_cast<NetworkType>(9));
  auto nets = b.Build();
  // The view keeps only a pointer, so `nets` has to stay alive until the last Drop() below.
  peer.view.networks = &nets;

  auto fw = NewFirewall(Logger(), 12min, 3min, 10min, *own.cert, &w.reg);
  // Admits any protocol, port and host, so that a refusal below can come only from the check of
  // the remote address and not from the rules.
  ASSERT_FALSE(fw->AddRule(true, kProtoAny, 0, 0, {}, "any", "", "", "", ""));
  struct Case {
    const char* remote;
    Error want;
  };
  const std::vector<Case> cases = {
      {"10.42.0.9", {}},
      {"192.168.1.44", {}},
      {"10.50.0.9", kErrRemoteNotHandled},
      {"172.16.0.1", kErrUnknownNetworkType},
      {"10.42.0.10", kErrRemoteNotInCertNetworks},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remote);
    EXPECT_EQ(fw->Drop(In(c.remote, 1, "10.42.0.7", 2, kProtoUDP), true, peer.view, w.pool, nullptr, TimePoint{}),
              c.want);
  }
  // The comparisons above use the constants themselves and would not notice a changed wording, so
  // the texts are pinned separately.
  EXPECT_EQ(kErrRemoteNotHandled.Message(), "remote address is not within a network that we handle");
  EXPECT_EQ(kErrUnknownNetworkType.Message(), "unknown network type");
  EXPECT_EQ(kErrRemoteNotInCertNetworks.Message(), "remote address is not in remote certificate networks");
  EXPECT_EQ(kErrLocalNotHandled.Message(), "local address is not in list of handled local addresses");
  EXPECT_EQ(kErrNoMatchingRule.Message(), "no matching rule in firewall table");
}

TEST(FirewallDrop, LocalCIDRDefaultWithUnsafeNetworks) {
  World w;
  auto own = w.Node(w.ca1, "gw", {"10.42.0.7/16"}, {}, {"192.168.50.0/24"});
  auto alice = Peer(w.Node(w.ca1, "alice", {"10.42.0.9/16"}, {}), "10.42.0.9");
  for (bool anyDefault : {false, true}) {
    SCOPED_TRACE(anyDefault);
    auto c = Config(std::string("firewall: {default_local_cidr_any: ") + (anyDefault ? "true" : "false") +
                    ", inbound: [{proto: any, port: any, host: any}]}");
    auto fw = NewFirewallFromConfig(Logger(), *StateFor(own), *c, &w.reg);
    ASSERT_TRUE(fw.ok());
    EXPECT_FALSE((*fw)->Drop(In("10.42.0.9", 1, "10.42.0.7", 2, kProtoUDP), true, alice.view, w.pool, nullptr, {}));
    Error routed = (*fw)->Drop(In("10.42.0.9", 1, "192.168.50.3", 2, kProtoUDP), true, alice.view, w.pool, nullptr, {});
    EXPECT_EQ(routed, anyDefault ? Error() : kErrNoMatchingRule);
    // Outside both the overlay address and the unsafe networks: never ours.
    EXPECT_EQ((*fw)->Drop(In("10.42.0.9", 1, "10.42.0.8", 2, kProtoUDP), true, alice.view, w.pool, nullptr, {}),
              kErrLocalNotHandled);
  }
}

// --- connection tracking ---------------------------------------------------------------------------

struct Tracked : testing::Test {
  // Has to stay the first member: own, alice and bob are issued by it in their initialisers, and
  // members are initialised in the order of declaration.
  World w;
  Issued own = w.Node(w.ca1, "me", {"10.42.0.7/16"}, {});
  Peer alice = Peer(w.Node(w.ca1, "alice", {"10.42.0.9/16"}, {"room-A"}), "10.42.0.9");
  Peer bob = Peer(w.Node(w.ca1, "bob", {"10.42.0.10/16"}, {"room-B"}), "10.42.0.10");
  TimePoint t0 = TimePoint{} + 1000h;
  LogCapture log;

  // Builds a firewall with short time-outs (TCP 60 s, UDP 10 s, default 30 s) that the tests step
  // across by passing t0 plus an offset. The firewalls of one test share the log and the registry.
  // The config is destroyed on return, so the firewall has to work without it.
  std::unique_ptr<Firewall> Build(const std::string& inbound) {
    auto c = Config("firewall: {conntrack: {tcp_timeout: 60s, udp_timeout: 10s, default_timeout: 30s}, inbound: " +
                    inbound + "}");
    auto fw = NewFirewallFromConfig(log.logger(), *StateFor(own), *c, &w.reg);
    EXPECT_TRUE(fw.ok()) << fw.error().Message();
    return fw ? std::move(*fw) : nullptr;
  }
  // alice's ssh session: in to port 22, the reply out from port 22.
  Packet sshIn = In("10.42.0.9", 40000, "10.42.0.7", 22, kProtoTCP);
};

TEST_F(Tracked, ReplyToAnAcceptedFlowPassesTheOtherWay) {
  auto fw = Build("[{proto: tcp, port: 22, group: room-A}]");
  EXPECT_FALSE(fw->Drop(sshIn, true, alice.view, w.pool, nullptr, t0));
  EXPECT_EQ(fw->ConntrackCount(), 1u);
  // The outbound table is empty, yet the reply (same key, this node's side) passes.
  EXPECT_FALSE(fw->Drop(sshIn, false, alice.view, w.pool, nullptr, t0 + 1s));
  // An unsolicited outgoing packet to another port has no flow and no rule.
  Packet other = sshIn;
  // A different remote port makes a different key, so the tracked ssh flow does not cover this
  // packet.
  other.RemotePort = 40001;
  EXPECT_EQ(fw->Drop(other, false, alice.view, w.pool, nullptr, t0 + 1s), kErrNoMatchingRule);
  // Refusals are counted by direction: the one above was outgoing, and the incoming counter stays
  // untouched.
  EXPECT_EQ(w.reg.GetCounter("firewall.outgoing.dropped.no_rule")->Count(), 1);
  EXPECT_EQ(w.reg.GetCounter("firewall.incoming.dropped.no_rule")->Count(), 0);
  // Every packet moves the expiry forward: 50 s idle twice stays within the 60 s time-out.
  EXPECT_FALSE(fw->Drop(sshIn, false, alice.view, w.pool, nullptr, t0 + 51s));
  // Counted from t0, 101 s is well past the 60 s time-out. It passes because the packet at 51 s
  // moved the expiry to 111 s.
  EXPECT_FALSE(fw->Drop(sshIn, false, alice.view, w.pool, nullptr, t0 + 101s));
}

TEST_F(Tracked, ExpiredFlowIsDroppedAndEvicted) {
  auto fw = Build("[{proto: udp, port: 53, group: room-A}]");
  // Built with In() although the question goes out: remote port 53, local port 5353. The one value
  // serves as question and answer, told apart by the incoming flag.
  Packet dnsOut = In("10.42.0.9", 53, "10.42.0.7", 5353, kProtoUDP);
  ASSERT_FALSE(fw->AddRule(false, kProtoUDP, 53, 53, {}, "any", "", "", "", ""));
  // The answer before the question is unsolicited.
  EXPECT_EQ(fw->Drop(dnsOut, true, alice.view, w.pool, nullptr, t0), kErrNoMatchingRule);
  // The outbound rule admits the question, and this creates the flow on which the answer then
  // comes in.
  EXPECT_FALSE(fw->Drop(dnsOut, false, alice.view, w.pool, nullptr, t0));
  // Within the 10 s, and it moves the expiry to 19 s. The next answer, at 20 s, is therefore one
  // second late.
  EXPECT_FALSE(fw->Drop(dnsOut, true, alice.view, w.pool, nullptr, t0 + 9s));
  // 10 s of silence on UDP: the answer that comes late finds no flow; the inbound rules admit
  // only port 53, not 5353.
  EXPECT_EQ(fw->Drop(dnsOut, true, alice.view, w.pool, nullptr, t0 + 20s), kErrNoMatchingRule);
  // The wheel removes it once its slot comes round.
  Packet unrelated = In("10.42.0.9", 1, "10.42.0.7", 2, kProtoUDP);
  // The packets are there to drive the wheel, one second of test time apart, as eviction happens
  // during lookups. They match no inbound rule and are not tracked themselves, so the count can
  // reach zero; their verdict is of no interest.
  for (int i = 0; i < 8; ++i) (void)fw->Drop(unrelated, true, alice.view, w.pool, nullptr, t0 + 60s + i * 1s);
  EXPECT_EQ(fw->ConntrackCount(), 0u);
}

TEST_F(Tracked, ExpiredFlowIsDroppedBeforeEvictionReachesIt) {
  // With no inbound rules, an answer can pass only on a tracked flow.
  auto fw = Build("[]");
  ASSERT_FALSE(fw->AddRule(false, kProtoUDP, 53, 53, {}, "any", "", "", "", ""));
  // Five questions at once; their flows lapse together, and each lookup evicts only one.
  std::vector<Packet> flows;
  // Five local ports give five separate flows that start, and so lapse, at the same time.
  for (uint16_t port = 5001; port <= 5005; ++port) {
    flows.push_back(In("10.42.0.9", 53, "10.42.0.7", port, kProtoUDP));
    ASSERT_FALSE(fw->Drop(flows.back(), false, alice.view, w.pool, nullptr, t0));
  }
  // 15 s is past the 10 s time-out, so the flow must count as dead even if its entry is still in
  // the table. The last question is used because its entry is the least likely to be evicted
  // first.
  EXPECT_EQ(fw->Drop(flows.back(), true, alice.view, w.pool, nullptr, t0 + 15s), kErrNoMatchingRule);
  // Guards the test itself. If fewer than two entries were left, the wheel could have removed this
  // flow before the lookup, and the refusal would say nothing about the expiry check.
  EXPECT_GE(fw->ConntrackCount(), 2u) << "the late answer's flow was evicted first; the check is not exercised";
}

TEST_F(Tracked, ReloadKeepsFlowsThatTheNewRulesAllow) {
  auto v0 = Build("[{proto: tcp, port: 22, group: room-A}, {proto: udp, port: 9, host: any}]");
  Packet echo = In("10.42.0.10", 7, "10.42.0.7", 9, kProtoUDP);
  ASSERT_FALSE(v0->Drop(sshIn, true, alice.view, w.pool, nullptr, t0));
  ASSERT_FALSE(v0->Drop(echo, true, bob.view, w.pool, nullptr, t0));

  // The new rules keep ssh and remove the udp rule.
  auto v1 = Build("[{proto: tcp, port: 22, group: room-A}]");
  // Passes the table to the new firewall and returns false when the flows were kept. The new
  // version is the old one plus one, which marks the entries as judged under earlier rules.
  EXPECT_FALSE(Firewall::HandOverConntrack(*v0, *v1));
  EXPECT_EQ(v1->rulesVersion(), 1);
  // Both flows are carried over, including the one that the new rules refuse. Each is judged again
  // only when its next packet arrives.
  EXPECT_EQ(v1->ConntrackCount(), 2u);

  // The packet is outgoing and v1 has no outbound rules. It passes because the flow is judged
  // again in the direction it was opened, inbound to port 22.
  EXPECT_FALSE(v1->Drop(sshIn, false, alice.view, w.pool, nullptr, t0 + 1s));
  EXPECT_TRUE(log.Has("keeping old conntrack entry, does match new ruleset"));
  EXPECT_EQ(v1->Drop(echo, false, bob.view, w.pool, nullptr, t0 + 1s), kErrNoMatchingRule);
  EXPECT_TRUE(log.Has("dropping old conntrack entry, does not match new ruleset"));
  // The refused flow was removed on its packet, and the ssh flow stays.
  EXPECT_EQ(v1->ConntrackCount(), 1u);
}

TEST_F(Tracked, RefusedReloadLeavesTheRunningFirewallInForce) {
  config::C c{Logger()};
  // Kept as a local, unlike in Build(), because the same object is reloaded below.
  ASSERT_FALSE(c.LoadString("firewall: {inbound: [{proto: tcp, port: 22, group: room-A}]}"));
  auto running = NewFirewallFromConfig(log.logger(), *StateFor(own), c, &w.reg);
  ASSERT_TRUE(running.ok());
  ASSERT_FALSE((*running)->Drop(sshIn, true, alice.view, w.pool, nullptr, t0));

  // The reload itself succeeds, since the text is valid YAML; the upper-case `TCP` is refused only
  // when a firewall is built from it.
  ASSERT_FALSE(c.ReloadConfigString("firewall: {inbound: [{proto: TCP, port: 22, group: room-A}]}"));
  auto refused = NewFirewallFromConfig(log.logger(), *StateFor(own), c, &w.reg);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Message(), "firewall.inbound rule #0; proto was not understood; `TCP`");
  // The caller keeps the firewall it has: rules and tracked flows as before.
  EXPECT_FALSE((*running)->Drop(sshIn, false, alice.view, w.pool, nullptr, t0 + 1s));
  Packet other = sshIn;
  other.RemotePort = 40002;
  // A new remote port means no tracked flow, so this packet shows that the old rules still admit
  // new flows, where the check before it covered a tracked one.
  EXPECT_FALSE((*running)->Drop(other, true, alice.view, w.pool, nullptr, t0 + 1s));
  EXPECT_EQ((*running)->rulesVersion(), 0);
}

TEST_F(Tracked, VersionWrapStartsAnEmptyTable) {
  auto fw = Build("[{proto: tcp, port: 22, group: room-A}]");
  ASSERT_FALSE(fw->Drop(sshIn, true, alice.view, w.pool, nullptr, t0));
  // Takes the version from 0 to 65535, the highest 16-bit value, one handover at a time. The
  // firewalls in between need no rules, because no packet is judged until the end.
  for (int i = 0; i < 65535; ++i) {
    auto next = NewFirewall(Logger(), 60s, 10s, 30s, *own.cert, &w.reg);
    ASSERT_FALSE(Firewall::HandOverConntrack(*fw, *next));
    // Destroys the previous firewall after its table has been handed over, so the flow must not
    // depend on the firewall that created it.
    fw = std::move(next);
  }
  EXPECT_EQ(fw->rulesVersion(), 65535);
  EXPECT_EQ(fw->ConntrackCount(), 1u);
  auto wrapped = Build("[{proto: tcp, port: 22, group: room-A}]");
  // True means that the flows were not kept. The next version wraps to 0, under which the ssh flow
  // was first accepted; if carried over, it would look as if the new rules had already judged it.
  EXPECT_TRUE(Firewall::HandOverConntrack(*fw, *wrapped));
  EXPECT_EQ(wrapped->rulesVersion(), 0);
  EXPECT_EQ(wrapped->ConntrackCount(), 0u);
}

TEST_F(Tracked, ReaderCacheAnswersUntilTheNextTick) {
  auto fw = Build("[{proto: tcp, port: 22, group: room-A}]");
  ConntrackCacheTicker ticker(log.logger());
  // A plain pointer; the cache belongs to the ticker, which must outlive its use here.
  ConntrackCache* cache = ticker.Get();
  ASSERT_FALSE(fw->Drop(sshIn, true, alice.view, w.pool, cache, t0));
  EXPECT_FALSE(cache->Contains(sshIn));  // a new flow goes to the table only
  // The second packet finds the flow in the table, and that is what puts it into the cache.
  ASSERT_FALSE(fw->Drop(sshIn, false, alice.view, w.pool, cache, t0 + 1s));
  EXPECT_TRUE(cache->Contains(sshIn));
  // Without a tick, Get() returns the same cache with its contents intact.
  EXPECT_EQ(ticker.Get(), cache);
  EXPECT_TRUE(ticker.Get()->Contains(sshIn));
  ticker.Tick();
  // Read through Get(), as a reader does before judging packets, so the test holds wherever the
  // emptying takes place.
  EXPECT_FALSE(ticker.Get()->Contains(sshIn));
  EXPECT_TRUE(log.Has("resetting conntrack cache"));
  EXPECT_TRUE(log.Has("len=1"));
}

TEST(ConntrackCacheTicker, ThreadTicksUntilStopped) {
  // A zero interval yields no ticker, and GetCache() turns that into a null cache. Drop() accepts
  // a null cache, so callers need no special case when caching is switched off.
  EXPECT_EQ(ConntrackCacheTicker::New(Context::Background(), Logger(), Duration(0)), nullptr);
  EXPECT_EQ(GetCache(nullptr), nullptr);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto t = ConntrackCacheTicker::New(ctx, Logger(), std::chrono::milliseconds(1));
  ASSERT_NE(t, nullptr);
  ConntrackCache* c = GetCache(t.get());
  Packet p = In("10.42.0.9", 1, "10.42.0.7", 2, kProtoUDP);
  c->Add(p);
  // Wait (bounded) for a tick to empty the cache.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // The limit turns a ticker that never fires into a failed expectation instead of a hang. Get()
  // is called on each pass so that a tick is noticed.
  while (t->Get()->Contains(p) && std::chrono::steady_clock::now() < deadline) {
    ctx.WaitFor(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(t->Get()->Contains(p));
  // Cancelled before the ticker is destroyed, so that its thread has been told to end by then.
  cancel();
  t.reset();
}

TEST(ConntrackCache, MatchesASetOnRandomFlows) {
  ConntrackCache cache;
  std::unordered_set<Packet, PacketHash> ref;
  // A fixed seed, so that a failure comes back with the same flows.
  std::mt19937 rng(7);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 3000; ++i) {
      // The flows come from 2^24 combinations (two address bytes, 64 ports, 4 ports), so 3000
      // draws seldom repeat and the lookups mostly test for false hits. Braces evaluate their
      // contents from left to right, which fixes the order of the four rng() calls and so the
      // flows for a given seed.
      Packet p{Addr::FromV4Uint32(0x0a2a0000 | (rng() & 0xff)), Addr::FromV4Uint32(0x0a2a0100 | (rng() & 0xff)),
               static_cast<uint16_t>(rng() & 0x3f), static_cast<uint16_t>(rng() & 3), kProtoUDP, false};
      // Asked before the insertion, so a repeated flow must be found and a new one must not.
      ASSERT_EQ(cache.Contains(p), ref.contains(p));
      cache.Add(p);
      ref.insert(p);
    }
    // The set counts distinct flows, so a flow added twice must count once in the cache as well.
    EXPECT_EQ(cache.Size(), ref.size());
    // The later rounds show that after a reset the cache has forgotten the old flows and fills
    // again correctly.
    cache.Reset(cache.Size());
    ref.clear();
    EXPECT_TRUE(cache.Empty());
  }
}

}  // namespace
}  // namespace tovek::velmor::firewall
