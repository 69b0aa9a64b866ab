// Relays: the relay manager's settings, and three whole engines where two nodes that may not
// reach each other directly (each refuses the other's underlay address) carry their tunnel
// through a lighthouse that relays.
#include <gtest/gtest.h>

#include "velmor/runtime/harness.h"
#include "velmor/runtime/relay_manager.h"

namespace tovek::velmor::rttest {
namespace {

const std::string kR = "10.42.0.100";

TEST(Relays, ARelayNeverUsesRelaysItselfAndReloadsApply) {
  struct Case {
    const char* yaml;
    bool amRelay, useRelays;
  };
  const Case kCases[] = {
      {"{}", false, true},
      {"relay: {use_relays: false}", false, false},
      {"relay: {am_relay: true}", true, false},
      {"relay: {am_relay: true, use_relays: true}", true, false},
  };
  HostMap hm(Logger(), SystemClock(), {});
  config::C c{Logger()};
  ASSERT_FALSE(c.LoadString("{}"));
  auto rm = RelayManager::NewRelayManager(Context::Background(), Logger(), hm, c);
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1 << ": " << kCases[i].yaml);
    ASSERT_FALSE(c.ReloadConfigString(kCases[i].yaml));
    EXPECT_EQ(rm->GetAmRelay(), kCases[i].amRelay);
    EXPECT_EQ(rm->GetUseRelays(), kCases[i].useRelays);
  }
}

struct relayedNet {
  relayedNet() {
    Options ro;
    ro.extra = "lighthouse:\n  am_lighthouse: true\nrelay:\n  am_relay: true\n";
    ro.log = logsR.logger();
    ro.listenPort = FreePort();
    r = net.Make(kR, ro);
    if (!r) return;
    // B first, so that its lighthouse update (and with it its relay) is known when A asks.
    b = net.Make(kB, peer("127.0.0.3", logsB));
    if (!b || !Eventually([&] { return r->f().GetHostMap().QueryVpnAddr(Addr::MustParse(kB)) != nullptr; })) return;
    a = net.Make(kA, peer("127.0.0.2", logsA));
  }

  // A node on its own loopback address that reaches only the relay's address directly.
  Options peer(const std::string& host, LogCapture& logs) {
    Options o;
    o.listenHost = host;
    o.lighthouses = {kR};
    o.staticHosts[kR] = r->udp;
    o.lighthouseExtra = "  remote_allow_list:\n    \"0.0.0.0/0\": false\n    \"127.0.0.1/32\": true\n"
                        "    \"::/0\": false\n";
    o.extra = "relay:\n  relays:\n    - \"" + kR + "\"\n";
    o.log = logs.logger();
    return o;
  }

  LogCapture logsR, logsA, logsB;
  Net net;
  std::unique_ptr<Node> r, b, a;
};

TEST(Relays, NodesThatCannotReachEachOtherTalkThroughARelayAndReportIt) {
  relayedNet n;
  ASSERT_TRUE(n.r && n.b && n.a);

  // The first packet waits for the relay to be set up and the handshake to go through it (a
  // handshake that timed out meanwhile drops what it held: send again).
  ASSERT_TRUE(Eventually([&] {
    n.a->Inject(IPv4(kA, kB, 17, 5000, 6000, "via relay"));
    auto got = n.b->tun->Next(300ms);
    return got && PayloadOf(*got) == "via relay";
  }));
  while (n.b->tun->Next(200ms)) {
  }  // copies held by a repeated attempt

  // Both ends report the relay path and no direct remote; the relay carries the pair.
  auto atA = n.a->ctl->GetHostInfoByVpnAddr(Addr::MustParse(kB), false);
  ASSERT_TRUE(atA);
  EXPECT_FALSE(atA->CurrentRemote.IsValid());
  EXPECT_EQ(atA->CurrentRelaysToMe, std::vector<Addr>{Addr::MustParse(kR)});
  std::optional<ControlHostInfo> atB;
  ASSERT_TRUE(Eventually([&] { return (atB = n.b->ctl->GetHostInfoByVpnAddr(Addr::MustParse(kA), false)).has_value(); }));
  EXPECT_FALSE(atB->CurrentRemote.IsValid());
  EXPECT_EQ(atB->CurrentRelaysToMe, std::vector<Addr>{Addr::MustParse(kR)});
  EXPECT_NE(atB->MarshalJSON().find("\"currentRelaysToMe\":[\"" + kR + "\"]"), std::string::npos);
  auto rToA = n.r->ctl->GetHostInfoByVpnAddr(Addr::MustParse(kA), false);
  auto rToB = n.r->ctl->GetHostInfoByVpnAddr(Addr::MustParse(kB), false);
  ASSERT_TRUE(rToA && rToB);
  EXPECT_EQ(rToA->CurrentRelaysThroughMe, std::vector<Addr>{Addr::MustParse(kB)});
  EXPECT_EQ(rToB->CurrentRelaysThroughMe, std::vector<Addr>{Addr::MustParse(kA)});
  EXPECT_GE(n.logsA.Count("handleCreateRelayResponse"), 1u);
  EXPECT_GE(n.logsB.Count("handleCreateRelayRequest"), 1u);
  EXPECT_EQ(n.logsR.Count("Discarding relay request from myself"), 0u);

  // Traffic both ways through the relay, in order.
  for (int i = 0; i < 5; ++i) {
    n.a->Inject(IPv4(kA, kB, 17, 5000, 6000, "ab" + std::to_string(i)));
    n.b->Inject(IPv4(kB, kA, 17, 6000, 5000, "ba" + std::to_string(i)));
  }
  for (int i = 0; i < 5; ++i) {
    auto atBTun = n.b->tun->Next();
    auto atATun = n.a->tun->Next();
    ASSERT_TRUE(atBTun && atATun) << "packet " << i;
    EXPECT_EQ(PayloadOf(*atBTun), "ab" + std::to_string(i));
    EXPECT_EQ(PayloadOf(*atATun), "ba" + std::to_string(i));
  }
  EXPECT_FALSE(n.a->ctl->GetHostInfoByVpnAddr(Addr::MustParse(kB), false)->CurrentRemote.IsValid())
      << "still relayed: the direct path stays refused";
}

}  // namespace
}  // namespace tovek::velmor::rttest
