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

// A relay control message in its version-2 form.
Bytes control(messages::VelmorControl::MessageType t, const std::string& from, const std::string& to,
              uint32_t initiator, uint32_t responder = 0) {
  messages::VelmorControl m;
  m.Type = t;
  m.InitiatorRelayIndex = initiator;
  m.ResponderRelayIndex = responder;
  m.RelayFromAddr = messages::netAddrToProtoAddr(Addr::MustParse(from));
  m.RelayToAddr = messages::netAddrToProtoAddr(Addr::MustParse(to));
  return *m.Marshal();
}

TEST(Relays, RepeatedStrayAndSelfAddressedRelayMessagesAreAnsweredOrRefused) {
  relayedNet n;
  ASSERT_TRUE(n.r && n.b && n.a);
  ASSERT_TRUE(Eventually([&] {
    n.a->Inject(IPv4(kA, kB, 17, 5000, 6000, "up"));
    return n.b->tun->Next(300ms).has_value();
  }));
  // B's entry for A, on its tunnel to the relay: the relay's index r2 is its remote index.
  HostInfoPtr relayAtB = n.b->f().GetHostMap().QueryVpnAddr(Addr::MustParse(kR));
  HostInfoPtr aAtR = n.r->f().GetHostMap().QueryVpnAddr(Addr::MustParse(kA));
  HostInfoPtr relayAtA = n.a->f().GetHostMap().QueryVpnAddr(Addr::MustParse(kR));
  ASSERT_TRUE(relayAtB && aAtR && relayAtA);
  RelayPtr entry = relayAtB->relayState.QueryRelayForByIp(Addr::MustParse(kA));
  ASSERT_TRUE(entry);
  const uint32_t r2 = entry->RemoteIndex;
  using M = messages::VelmorControl;

  struct Case {
    const char* name;
    Node* at;
    HostInfoPtr from;  // the tunnel the message came over
    Bytes msg;
    LogCapture* logs;
    std::string line;  // logged once more than before
  };
  const Case kCases[] = {
      {"a request naming the relay itself as its source", n.r.get(), aAtR, control(M::CreateRelayRequest, kR, kB, 7),
       &n.logsR, "Discarding relay request from myself"},
      {"a repeated request for an established relay", n.b.get(), relayAtB, control(M::CreateRelayRequest, kA, kB, r2),
       &n.logsB, "send CreateRelayResponse"},
      {"a request with another index", n.b.get(), relayAtB, control(M::CreateRelayRequest, kA, kB, r2 + 1), &n.logsB,
       "Existing relay mismatch with CreateRelayRequest"},
      {"a response nobody asked for", n.a.get(), relayAtA, control(M::CreateRelayResponse, kA, kB, 12345, 9), &n.logsA,
       "relayManager failed to update relay"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    size_t before = c.logs->Count(c.line);
    c.at->f().GetRelayManager().HandleControlMsg(c.from, c.msg, c.at->f());
    EXPECT_EQ(c.logs->Count(c.line), before + 1);
  }
  auto again = relayAtB->relayState.QueryRelayForByIp(Addr::MustParse(kA));
  EXPECT_EQ(again->LocalIndex, entry->LocalIndex);
  EXPECT_EQ(again->RemoteIndex, r2);
  EXPECT_EQ(again->State, kEstablished);
}

}  // namespace
}  // namespace tovek::velmor::rttest
