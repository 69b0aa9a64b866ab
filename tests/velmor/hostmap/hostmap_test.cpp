// The host map's tables under adds, deletes and primary changes, relay lookups and teardown, and
// the per-tunnel promotion, roaming and network rules.
#include "velmor/hostmap/hostmap.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "velmor/hostmap/lighthouse_hooks.h"
#include "velmor/hostmap/tunnel_env.h"

namespace tovek::velmor {
namespace {

using namespace std::chrono_literals;

// Default address in host(), so tunnels made without an explicit address list all compete for the
// same peer entry.
const Addr kPeer = Addr::MustParse("10.42.0.8");

// Builds a bare record that no table knows yet; it becomes visible to lookups only through add()
// or unlockedAddHostInfo. Remotes and relay state start untouched, so a test that needs them sets
// them itself. Local and remote index must be distinct between tunnels that live in one map
// together, because each has its own lookup table.
HostInfoPtr host(uint32_t local, uint32_t remote, std::vector<Addr> addrs = {kPeer}) {
  auto h = std::make_shared<HostInfo>();
  h->localIndexId = local;
  h->remoteIndexId = remote;
  h->vpnAddrs = std::move(addrs);
  return h;
}

// Gives fixed answers and keeps just the addresses passed to QueryServer. The lighthouse address
// differs from kPeer, so a peer counts as a lighthouse only when a test gives it that address.
class RecordingLighthouse final : public LighthouseHooks {
 public:
  bool AmLighthouse() const override { return amLighthouse; }
  bool IsLighthouseAddr(const Addr& a) const override { return a == lighthouse; }
  void QueryServer(const Addr& a) override { queries.push_back(a); }
  std::shared_ptr<RemoteList> QueryCache(std::span<const Addr>) override { return nullptr; }
  bool InStaticHostList(const Addr&) const override { return false; }
  bool AddCalculatedRemotes(const Addr&) override { return false; }
  bool AllowUnknownVpnAddr(const Addr&) const override { return true; }
  bool AllowAll(std::span<const Addr>, const Addr&) const override { return true; }
  void TriggerUpdate() override {}

  bool amLighthouse = false;
  Addr lighthouse = Addr::MustParse("10.42.0.1");
  std::vector<Addr> queries;
};

// Stands in for the rest of the node during lookups and adds. Promotion shows up as entries in
// tests, requery as entries in lh.queries and adds as entries in added; the other send calls are
// dropped.
class RecordingEnv final : public TunnelEnv {
 public:
  uint32_t TryPromoteEvery() const override { return tryPromoteEvery; }
  uint32_t ReQueryEvery() const override { return reQueryEvery; }
  // The fake clock is not advanced in the requery test, so repeated requery attempts there all
  // fall inside this one wait.
  std::chrono::nanoseconds ReQueryWait() const override { return 60s; }
  LighthouseHooks* Lighthouse() override { return &lh; }
  void SendTo(header::MessageType t, header::MessageSubType st, HostInfo&, const AddrPort& to,
              std::span<const uint8_t>) override {
    // Checked on each send, so a probe of another type fails the test even where only the number
    // of probes is compared.
    EXPECT_EQ(t, header::kTest);
    EXPECT_EQ(st, header::kTestRequest);
    tests.push_back(to);
  }
  void SendMessageToHostInfo(header::MessageType, header::MessageSubType, HostInfo&, std::span<const uint8_t>) override {}
  void SendMessageToVpnAddr(header::MessageType, header::MessageSubType, const Addr&, std::span<const uint8_t>) override {}
  void SendVia(HostInfo&, const Relay&, std::span<const uint8_t>) override {}
  void OnTunnelAdded(uint32_t idx) override { added.push_back(idx); }

  // High enough that a handful of lookups does not reach them; tests about promotion or requery
  // lower them first.
  uint32_t tryPromoteEvery = 1000;
  uint32_t reQueryEvery = 5000;
  RecordingLighthouse lh;
  std::vector<AddrPort> tests;
  std::vector<uint32_t> added;
};

class HostMapTest : public ::testing::Test {
 protected:
  // Methods with the unlocked prefix expect the caller to hold the lock. It is released on return,
  // so the queries that follow can take their own; do not call this while the test already holds
  // one.
  void add(const HostInfoPtr& h) {
    auto lk = hm.WriteLock();
    hm.unlockedAddHostInfo(h, &env);
  }
  // Counts entries by local index, not by peer address: five tunnels to one address give 5.
  size_t tunnels() {
    size_t n = 0;
    hm.ForEachIndex([&](const HostInfoPtr&) { ++n; });
    return n;
  }

  // The map is constructed with the clock and the registry, so both are declared before it.
  // Members are destroyed in reverse order, which keeps them alive until the map is gone.
  testsupport::FakeClock clock;
  metrics::Registry reg;
  HostMap hm{Logger(), clock, {}, reg};
  RecordingEnv env;
};

// Each add puts the new tunnel at the front of the address's list. After five adds the order is 5,
// 4, 3, 2, 1; the sixth makes it 6, 5, 4, 3, 2 and drops tunnel 1, which must also vanish from
// both index tables.
TEST_F(HostMapTest, SixthTunnelToOneAddressDeletesTheOldest) {
  std::vector<HostInfoPtr> hs;
  for (uint32_t i = 1; i <= 6; ++i) {
    hs.push_back(host(i, 100 + i));
    add(hs.back());
    EXPECT_EQ(hm.QueryVpnAddr(kPeer), hs.back()) << "the newest tunnel is primary";
  }
  EXPECT_EQ(hm.QueryIndex(1), nullptr);
  EXPECT_EQ(hm.QueryReverseIndex(101), nullptr);
  for (uint32_t i = 2; i <= 6; ++i) EXPECT_EQ(hm.QueryIndex(i), hs[i - 1]);
  EXPECT_EQ(tunnels(), 5u);
  // Taken only after the queries above, which do their own locking. It stays held to the end of
  // the test because more points to a list owned by the map.
  auto lk = hm.ReadLock();
  const auto* more = hm.unlockedMoreHosts(kPeer);
  ASSERT_NE(more, nullptr);
  ASSERT_EQ(more->size(), 5u);
  // Vector positions are one below the local index: hs[5] is tunnel 6, the newest, and hs[1] is
  // tunnel 2, the oldest one left.
  EXPECT_EQ(more->front(), hs[5]);
  EXPECT_EQ(more->back(), hs[1]);
  // The hook runs once per add, in order, and also for the add that pushes out an old tunnel.
  EXPECT_EQ(env.added, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
}

// DeleteHostInfo returns true when no tunnel to the peer is left afterwards, which is what tells a
// caller that the peer is gone.
TEST_F(HostMapTest, DeletingThePrimaryPromotesTheNextUntilTheFinalOne) {
  auto h1 = host(1, 11), h2 = host(2, 12), h3 = host(3, 13);
  add(h1);
  add(h2);
  add(h3);
  struct Case {
    HostInfoPtr del;
    bool final;
    HostInfoPtr primaryAfter;
  };
  // The list starts as h3, h2, h1. Deleting h3 promotes h2; deleting h1, which is not primary,
  // leaves h2 in place; deleting h2 empties the list. The repeated delete of h2 finds nothing to
  // remove and still reports true, so deleting twice must be harmless to the tables.
  const Case kCases[] = {{h3, false, h2}, {h1, false, h2}, {h2, true, nullptr}, {h2, true, nullptr}};
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    EXPECT_EQ(hm.DeleteHostInfo(*kCases[i].del), kCases[i].final);
    EXPECT_EQ(hm.QueryVpnAddr(kPeer), kCases[i].primaryAfter);
    EXPECT_EQ(hm.QueryIndex(kCases[i].del->localIndexId), nullptr);
  }
  // The gauges are written by this call, so it has to come after the deletes. Zero in both shows
  // that neither table kept a leftover entry.
  hm.EmitStats();
  EXPECT_EQ(reg.GetGauge("hostmap.main.hosts")->Value(), 0);
  EXPECT_EQ(reg.GetGauge("hostmap.main.indexes")->Value(), 0);
}

// Local indexes can be used again once freed. A delete must therefore check that the entry under
// index 7 is the very record it was given; removing by number alone would tear down the new peer's
// tunnel.
TEST_F(HostMapTest, StaleDeleteLeavesTheReusedIndexAlone) {
  auto old = host(7, 70);
  add(old);
  EXPECT_TRUE(hm.DeleteHostInfo(*old));
  auto reused = host(7, 71, {Addr::MustParse("10.42.0.9")});
  add(reused);
  hm.DeleteHostInfo(*old);  // a close path still holding the old record
  EXPECT_EQ(hm.QueryIndex(7), reused);
}

// Addresses with the same bytes but another family or zone are different peers.
TEST_F(HostMapTest, LookupsTellApartAddressesThatShareTheirBytes) {
  // The pairs to keep apart are IPv4 against its mapped IPv6 form, and one link-local address
  // without a zone, with eth0 and with eth1. A key made from the bytes alone would merge them.
  const char* const kAddrs[] = {"10.0.0.1", "::ffff:10.0.0.1", "::", "fe80::1", "fe80::1%eth0", "fe80::1%eth1"};
  std::vector<HostInfoPtr> hs;
  for (uint32_t i = 0; i < std::size(kAddrs); ++i) {
    hs.push_back(host(i + 1, i + 101, {Addr::MustParse(kAddrs[i])}));
    add(hs.back());
  }
  // Runs after all adds, so an address that overwrote an earlier one would be caught. The
  // addresses are parsed again, which makes the lookup depend on value and not on a shared object.
  for (size_t i = 0; i < std::size(kAddrs); ++i) {
    SCOPED_TRACE(kAddrs[i]);
    EXPECT_EQ(hm.QueryVpnAddr(Addr::MustParse(kAddrs[i])), hs[i]);
  }
  EXPECT_EQ(hm.QueryVpnAddr(Addr()), nullptr) << "the invalid address is not ::";
  EXPECT_EQ(hm.QueryVpnAddr(Addr::MustParse("10.0.0.2")), nullptr);
}

// After the two adds h2 is primary. MakePrimary only reorders the tunnels of the address; it adds
// none.
TEST_F(HostMapTest, MakePrimaryMovesAnOlderTunnelToTheFront) {
  auto h1 = host(1, 11), h2 = host(2, 12);
  add(h1);
  add(h2);
  hm.MakePrimary(h1);
  EXPECT_EQ(hm.QueryVpnAddr(kPeer), h1);
  // Shares kPeer with the tunnels in the map, so the refusal comes from the record not being
  // listed, not from an unknown address.
  auto gone = host(9, 19);
  auto lk = hm.WriteLock();
  EXPECT_FALSE(hm.unlockedMakePrimary(gone)) << "not in the map";
}

// Covers both directions of relay bookkeeping: finding a usable relay tunnel for a target, and
// marking the relay entries as ended once the target's last tunnel is deleted.
TEST_F(HostMapTest, RelayLookupAndTeardownWhenTheLastTunnelGoes) {
  const Addr relayAddr = Addr::MustParse("10.42.0.2");
  const Addr target = Addr::MustParse("10.42.0.9");
  auto relayOld = host(1, 11, {relayAddr});
  auto relayNew = host(2, 12, {relayAddr});
  add(relayOld);
  add(relayNew);
  relayOld->relayState.InsertRelay(target, 50, std::make_shared<Relay>(Relay{kTerminalType, kEstablished, 50, 60, target}));
  // This tunnel was added last and is the primary, but its relay is only requested. The lookup has
  // to go on to the older tunnel instead of stopping at the first entry for the target.
  relayNew->relayState.InsertRelay(target, 51, std::make_shared<Relay>(Relay{kTerminalType, kRequested, 51, 0, target}));
  const Addr targets[] = {target};
  auto found = hm.QueryVpnAddrsRelayFor(targets, relayAddr);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->first, relayOld) << "the primary's relay is not established yet";
  EXPECT_EQ(found->second->LocalIndex, 50u);
  // The two errors separate the failures: no tunnel to the relay host at all, against a known
  // relay host that has no relay for the wanted target.
  EXPECT_TRUE(hm.QueryVpnAddrsRelayFor(targets, Addr::MustParse("10.42.0.3")).error().Is(ErrUnableToFindHost));
  const Addr others[] = {Addr::MustParse("10.42.0.10")};
  EXPECT_TRUE(hm.QueryVpnAddrsRelayFor(others, relayAddr).error().Is(ErrUnableToFindHostWithRelay));

  // The target's only tunnel runs through the relay; when it goes, the relay entries for it are
  // torn down on every tunnel to the relay.
  auto viaRelay = host(3, 13, {target});
  // Records on the target's tunnel which relay it uses. Deletion needs this to find the tunnels to
  // the relay, so it must be set before the delete below.
  viaRelay->relayState.InsertRelayTo(relayAddr);
  add(viaRelay);
  EXPECT_TRUE(hm.DeleteHostInfo(*viaRelay));
  // The entry is still present after the teardown and only its state changes, including the one on
  // relayNew that never got past requested.
  EXPECT_EQ(relayOld->relayState.QueryRelayForByIp(target)->State, kDisestablished);
  EXPECT_EQ(relayNew->relayState.QueryRelayForByIp(target)->State, kDisestablished);
}

// The relay index table maps a relay's local index to the tunnel that serves it. If deletion left
// index 77 there, lookups would keep returning a tunnel that is no longer in the map.
TEST_F(HostMapTest, ServedRelayIndexesGoWithTheirTunnel) {
  auto relayed = host(4, 14);
  relayed->relayState.InsertRelay(Addr::MustParse("10.42.0.9"), 77,
                                  std::make_shared<Relay>(Relay{kForwardingType, kEstablished, 77, 88, Addr::MustParse("10.42.0.9")}));
  add(relayed);
  {
    auto lk = hm.WriteLock();
    // InsertRelay touches the host's own relay state; the map's table is filled by this separate
    // step, under the write lock. The inner block frees the lock before the queries.
    hm.unlockedAddRelayIndex(77, relayed);
  }
  EXPECT_EQ(hm.QueryRelayIndex(77), relayed);
  hm.DeleteHostInfo(*relayed);
  EXPECT_EQ(hm.QueryRelayIndex(77), nullptr);
}

// Both actions are side effects of looking a peer up through queryVpnAddr with an environment.
// Each case counts the probes and lighthouse queries that a given number of lookups causes.
TEST_F(HostMapTest, PromotionAndRequeryRunOnTheirNthLookup) {
  struct Case {
    const char* name;
    uint32_t tryPromote, reQuery;
    const char* remote;  // "" for none
    std::vector<Prefix> preferred;
    bool peerIsLighthouse;
    int lookups;
    size_t tests;
    size_t queries;
  };
  const Case kCases[] = {
      {"zero means never", 0, 0, "", {}, false, 20, 0, 0},
      {"every third lookup tries every candidate", 3, 0, "", {}, false, 7, 4, 0},
      {"with a remote only preferred candidates", 3, 0, "198.51.100.7:1", {Prefix::MustParse("10.0.0.0/8")}, false, 3, 1, 0},
      {"a preferred remote stops promotion and requery", 2, 2, "10.0.0.5:1", {Prefix::MustParse("10.0.0.0/8")}, false, 4, 0, 0},
      {"requery at most once per wait", 0, 2, "", {}, false, 6, 0, 1},
      {"no requery for a lighthouse", 0, 1, "", {}, true, 3, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordingEnv e;
    e.tryPromoteEvery = c.tryPromote;
    e.reQueryEvery = c.reQuery;
    // A new map and host per case, since the ranges are set at construction and the lookup
    // counters must start from zero.
    HostMap m(Logger(), clock, c.preferred, reg);
    auto h = host(1, 2, {c.peerIsLighthouse ? e.lh.lighthouse : kPeer});
    auto rl = std::make_shared<RemoteList>(h->vpnAddrs, nullptr);
    rl->LearnRemote(Addr::MustParse("10.42.0.1"), AddrPort::MustParse("10.0.0.5:1"));
    rl->LearnRemote(Addr::MustParse("10.42.0.2"), AddrPort::MustParse("[2001:db8::1]:1"));
    h->SetRemotes(rl);
    if (*c.remote) h->remote.Store(AddrPort::MustParse(c.remote));
    {
      auto lk = m.WriteLock();
      m.unlockedAddHostInfo(h, &e);
    }
    // The host is returned on each call, whether or not that lookup also triggered a probe or
    // query.
    for (int i = 0; i < c.lookups; ++i) ASSERT_EQ(m.queryVpnAddr(h->vpnAddrs[0], &e), h);
    EXPECT_EQ(e.tests.size(), c.tests);
    EXPECT_EQ(e.lh.queries.size(), c.queries);
  }
}

// With an interval of 1 the first lookup would normally probe. A node that is itself a lighthouse
// leaves before the counter is touched, hence the 0.
TEST_F(HostMapTest, LighthouseNeverPromotes) {
  env.tryPromoteEvery = 1;
  env.lh.amLighthouse = true;
  auto h = host(1, 2);
  auto rl = std::make_shared<RemoteList>(h->vpnAddrs, nullptr);
  // Gives the host something to probe, so an empty result cannot be explained by a lack of
  // candidates.
  rl->LearnRemote(kPeer, AddrPort::MustParse("198.51.100.7:1"));
  h->SetRemotes(rl);
  add(h);
  hm.queryVpnAddr(kPeer, &env);
  EXPECT_TRUE(env.tests.empty());
  EXPECT_EQ(h->promoteCounter.load(), 0u);
}

// Decides whether a packet's sender becomes the tunnel's remote. Relayed senders are refused
// first, even without a current remote; a preferred current remote is kept; otherwise only a
// preferred sender may replace it.
TEST_F(HostMapTest, SetRemoteIfPreferredMovesOnlyTowardsPreferredRanges) {
  struct Case {
    const char* name;
    const char* current;  // "" for none
    const char* sender;
    bool relayed;
    bool changed;
  };
  const Case kCases[] = {
      {"no remote yet takes any sender", "", "198.51.100.9:1", false, true},
      {"relayed sender never", "", "198.51.100.9:1", true, false},
      {"current already preferred", "10.0.0.5:1", "10.0.0.6:1", false, false},
      {"sender not preferred", "198.51.100.7:1", "198.51.100.9:1", false, false},
      {"sender preferred", "198.51.100.7:1", "10.0.0.6:1", false, true},
  };
  hm.SetPreferredRanges({Prefix::MustParse("10.0.0.0/8")});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Not added to the map, which is passed along for its preferred ranges. The remote list starts
    // empty, so whatever it holds later was learned by the call.
    auto h = host(1, 2);
    auto rl = std::make_shared<RemoteList>(h->vpnAddrs, nullptr);
    h->SetRemotes(rl);
    AddrPort cur = *c.current ? AddrPort::MustParse(c.current) : AddrPort();
    h->remote.Store(cur);
    ViaSender via{AddrPort::MustParse(c.sender), nullptr, nullptr, c.relayed};
    // Moves the clock off its start, so that a recorded roam time can be told from the default
    // time point.
    clock.Advance(1s);
    EXPECT_EQ(h->SetRemoteIfPreferred(hm, via), c.changed);
    EXPECT_EQ(h->GetRemote(), c.changed ? via.UdpAddr : cur);
    auto [when, from] = h->LastRoam();
    EXPECT_EQ(when != std::chrono::steady_clock::time_point{}, c.changed && cur.IsValid());
    if (c.changed) {
      EXPECT_EQ(rl->CopyAddrs({}), std::vector<AddrPort>{via.UdpAddr}) << "learned under the peer";
    }
  }
}

// A peer with a single address inside our networks needs no table, so networks stays null.
// Otherwise the table gives 1 for an address within our networks, 2 for one outside them and 3 for
// an unsafe range.
TEST_F(HostMapTest, BuildNetworksClassifiesThePeersAddresses) {
  // Only the certificate's networks matter here, so a hand-made certificate stands in.
  struct Case {
    const char* name;
    std::vector<const char*> networks;
    std::vector<const char*> unsafe;
    bool table;
    std::vector<std::pair<const char*, int>> lookups;  // address, type (0 = none)
  };
  const Case kCases[] = {
      {"one network of ours", {"10.42.0.8/16"}, {}, false, {}},
      {"one network elsewhere", {"10.99.0.8/16"}, {}, true, {{"10.99.0.8", 2}, {"10.99.0.9", 0}}},
      {"two networks", {"10.42.0.8/16", "fd00::8/64"}, {}, true, {{"10.42.0.8", 1}, {"fd00::8", 2}}},
      {"unsafe networks", {"10.42.0.8/16"}, {"192.168.50.0/24"}, true, {{"10.42.0.8", 1}, {"192.168.50.20", 3}}},
  };
  PrefixSet::Builder mine;
  mine.Insert(Prefix::MustParse("10.42.0.0/16"));
  PrefixSet myNets = mine.Build();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    struct fakeCert final : cert::Certificate {
      std::vector<Prefix> nets, unsafe;
      // Several accessors return references, so the values behind them must be members that live
      // as long as the certificate.
      std::vector<std::string> groups;
      std::string s;
      cert::Bytes b;
      bool CheckSignature(std::span<const uint8_t>) const override { return false; }
      std::unique_ptr<Certificate> Copy() const override { return nullptr; }
      cert::Curve Curve() const override { return cert::Curve::CURVE25519; }
      Result<std::string> Fingerprint() const override { return s; }
      const std::vector<std::string>& Groups() const override { return groups; }
      bool IsCA() const override { return false; }
      const std::string& Issuer() const override { return s; }
      Result<cert::Bytes> Marshal() const override { return b; }
      Result<cert::Bytes> MarshalForHandshakes() const override { return b; }
      Result<std::string> MarshalJSON() const override { return s; }
      Result<std::string> MarshalPEM() const override { return s; }
      const std::string& Name() const override { return s; }
      const std::vector<Prefix>& Networks() const override { return nets; }
      cert::Time NotAfter() const override { return {}; }
      cert::Time NotBefore() const override { return {}; }
      const cert::Bytes& PublicKey() const override { return b; }
      const cert::Bytes& Signature() const override { return b; }
      const std::vector<Prefix>& UnsafeNetworks() const override { return unsafe; }
      Error VerifyPrivateKey(cert::Curve, std::span<const uint8_t>) const override { return {}; }
      cert::Version Version() const override { return cert::Version::k2; }
    } fc;
    for (const char* n : c.networks) fc.nets.push_back(Prefix::MustParse(n));
    for (const char* n : c.unsafe) fc.unsafe.push_back(Prefix::MustParse(n));
    HostInfo h;
    h.buildNetworks(myNets, fc);
    // Asserted because the lookups below dereference the table; the case that expects null has no
    // lookups.
    ASSERT_EQ(h.networks != nullptr, c.table);
    for (const auto& [a, type] : c.lookups) {
      const NetworkType* t = h.networks->Lookup(Addr::MustParse(a));
      EXPECT_EQ(t ? static_cast<int>(*t) : 0, type) << a;
    }
  }
}

}  // namespace
}  // namespace tovek::velmor

namespace tovek::velmor {
namespace {

// An entry that does not parse is skipped and the rest of the list still loads. The map also
// follows later reloads of the same config object, without being built again.
TEST(HostMapConfig, PreferredRangesLoadAndReload) {
  config::C c{Logger()};
  ASSERT_FALSE(c.LoadString("preferred_ranges: [\"10.0.0.0/8\", \"not a range\"]\n"));
  testsupport::FakeClock clock;
  metrics::Registry reg;
  auto hm = HostMap::NewHostMapFromConfig(Logger(), c, clock, reg);
  EXPECT_EQ(*hm->GetPreferredRanges(), std::vector<Prefix>{Prefix::MustParse("10.0.0.0/8")});
  ASSERT_FALSE(c.ReloadConfigString("preferred_ranges: [\"192.168.1.7/24\"]\n"));
  EXPECT_EQ(*hm->GetPreferredRanges(), std::vector<Prefix>{Prefix::MustParse("192.168.1.0/24")});
}

}  // namespace
// Both forms use the same address; the relayed flag adds a suffix to the text and switches the
// JSON key from direct to relay.
TEST(ViaSender, TextAndJsonNameTheSenderAndThePath) {
  struct Case {
    bool relayed;
    const char* text;
    const char* json;
  };
  const Case kCases[] = {{false, "192.0.2.7:4242", R"({"direct":"192.0.2.7:4242"})"},
                         {true, "192.0.2.7:4242 (relayed)", R"({"relay":"192.0.2.7:4242"})"}};
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1);
    ViaSender v;
    v.UdpAddr = AddrPort(Addr::V4(192, 0, 2, 7), 4242);
    v.IsRelayed = kCases[i].relayed;
    EXPECT_EQ(v.String(), kCases[i].text);
    EXPECT_EQ(v.MarshalJSON(), kCases[i].json);
  }
}

}  // namespace tovek::velmor
