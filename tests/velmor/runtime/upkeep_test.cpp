// Connection upkeep on two whole engines, A's checks driven by a fake clock (B's clock never
// moves, so B never checks and never speaks unless a test makes it): silent peers, idle tunnels,
// certificate changes and duplicate tunnels.
#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "velmor/runtime/harness.h"

namespace tovek::velmor::rttest {
namespace {

using testsupport::FakeClock;

// A and B with a tunnel up (A's first packet reached B), A's upkeep on `clockA`.
struct upkeepPair {
  explicit upkeepPair(const std::string& extraA = "") {
    Options oa, ob;
    oa.clock = &clockA;
    oa.log = logs.logger();
    oa.extra = extraA;
    ob.clock = &clockB;
    optsA = oa;
    p = makePair(net, true, oa, ob);
    if (p.a && p.b) tunnel = tunnelTo(*p.a, kB);
  }
  bool ok() const { return tunnel != nullptr; }
  Node& a() { return *p.a; }
  Node& b() { return *p.b; }

  // Moves A's clock on and runs every check that came due.
  void advanceA(Duration d) {
    clockA.Advance(d);
    a().f().GetConnectionManager().Tick();
  }
  void advanceBoth(Duration d) {
    clockB.Advance(d);
    b().f().GetConnectionManager().Tick();
    advanceA(d);
  }
  // B answers, so A's tunnel has seen inbound traffic.
  void answer() {
    b().Inject(IPv4(kB, kA, 17, 6000, 5000, "back"));
    EXPECT_TRUE(a().tun->Next());
  }
  // A's tunnel now points at the sink: nothing A sends reaches B, and nothing comes back.
  void silence() { tunnel->SetRemote(sink.Addr_()); }
  // The next datagram A wrote to the sink.
  std::optional<Bytes> atSink(std::chrono::milliseconds d = 2s) { return sink.Recv(d); }
  size_t tunnelsAt(Node& n) {
    size_t count = 0;
    n.f().GetHostMap().ForEachIndex([&](const HostInfoPtr&) { ++count; });
    return count;
  }

  FakeClock clockA, clockB;
  LogCapture logs;
  Net net;
  Options optsA;
  RawSocket sink;
  Pair p;
  HostInfoPtr tunnel;  // A's first tunnel to B
};

// "Tunnel status" lines naming `state`.
size_t statusLines(const LogCapture& logs, std::string_view state) {
  size_t n = 0;
  for (const auto& line : logs.Matching("Tunnel status")) n += line.find(state) != std::string::npos;
  return n;
}

header::H parsed(const Bytes& d) {
  header::H h;
  EXPECT_FALSE(h.Parse(d));
  return h;
}

TEST(Upkeep, AQuietTunnelIsTestedAndThenDeletedUnlessItsPeerAnswers) {
  struct Case {
    const char* name;
    bool silent;   // the peer never hears A
    bool deleted;  // after the pending-deletion interval
  };
  const Case kCases[] = {{"silent peer", true, true}, {"peer answers the test", false, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    upkeepPair u;
    ASSERT_TRUE(u.ok());
    if (c.silent) u.silence();
    int64_t replies = CounterValue("messages.rx.test_response");

    // Sending but hearing nothing: the first check (within the 5 s interval) sends a test request.
    u.a().Inject(IPv4(kA, kB, 17, 5000, 6000, "unanswered"));
    if (c.silent) {
      auto data = u.atSink();
      ASSERT_TRUE(data);
      EXPECT_EQ(parsed(*data).Type, header::kMessage);
    } else {
      ASSERT_TRUE(u.b().tun->Next());
    }
    u.advanceA(6s);
    EXPECT_TRUE(u.tunnel->pendingDeletion.load());
    if (c.silent) {
      auto test = u.atSink();
      ASSERT_TRUE(test);
      EXPECT_EQ(parsed(*test).Type, header::kTest);
      EXPECT_EQ(parsed(*test).Subtype, header::kTestRequest);
    } else {
      ASSERT_TRUE(Eventually([&] { return CounterValue("messages.rx.test_response") > replies; }));
      ASSERT_TRUE(Eventually([&] { return u.tunnel->in.load(); })) << "the answer counts as inbound traffic";
    }

    // The check after the pending-deletion interval (10 s).
    u.advanceA(11s);
    HostInfoPtr now = u.a().f().GetHostMap().QueryVpnAddr(Addr::MustParse(kB));
    EXPECT_EQ(now == nullptr, c.deleted);
    if (c.deleted) {
      EXPECT_FALSE(u.atSink(200ms)) << "a dead tunnel goes without a close-tunnel message";
      EXPECT_EQ(statusLines(u.logs, "dead"), 1u);
    } else {
      EXPECT_FALSE(u.tunnel->pendingDeletion.load());
      EXPECT_EQ(statusLines(u.logs, "alive"), 1u);
    }
  }
}

TEST(Upkeep, AnIdleTunnelIsPunchedAndKeptOrClosedWhenInactiveTunnelsAreDropped) {
  struct Case {
    bool dropInactive;
  };
  for (const Case c : {Case{false}, Case{true}}) {
    SCOPED_TRACE(c.dropInactive ? "drop_inactive" : "keep inactive");
    upkeepPair u(std::string("punchy:\n  punch: true\ntunnels:\n  inactivity_timeout: 10m\n  drop_inactive: ") +
                 (c.dropInactive ? "true\n" : "false\n"));
    ASSERT_TRUE(u.ok());
    u.answer();
    u.silence();
    int64_t punches = CounterValue("messages.tx.punchy");

    // Traffic both ways since the last look: alive, nothing sent.
    u.advanceA(6s);
    EXPECT_FALSE(u.atSink(150ms));

    // Then nothing either way for ten minutes.
    u.advanceA(10min);
    auto d = u.atSink();
    ASSERT_TRUE(d);
    if (c.dropInactive) {
      EXPECT_EQ(parsed(*d).Type, header::kCloseTunnel);
      EXPECT_FALSE(u.a().f().GetHostMap().QueryVpnAddr(Addr::MustParse(kB)));
      EXPECT_EQ(u.logs.Count("Dropping tunnel due to inactivity"), 1u);
    } else {
      EXPECT_EQ(*d, Bytes{0x01}) << "a keep-alive punch";
      EXPECT_EQ(CounterValue("messages.tx.punchy") - punches, 1);
      EXPECT_EQ(u.a().f().GetHostMap().QueryVpnAddr(Addr::MustParse(kB)), u.tunnel);
      EXPECT_FALSE(u.tunnel->pendingDeletion.load());
    }
  }
}

TEST(Upkeep, APeerCertificateThatExpiredOrWasBlockedClosesTheTunnelAtTheNextCheck) {
  struct Case {
    const char* name;
    bool disconnectInvalid;  // pki.disconnect_invalid
    bool expire;             // the clock passes the peer certificate's end (12 h)
    bool block;              // the peer's fingerprint joins pki.blocklist
    const char* line;        // logged when the tunnel is closed; null when it is kept
  };
  const Case kCases[] = {
      {"expired", true, true, false, "Remote certificate is no longer valid, tearing down the tunnel"},
      {"expired, invalid certificates kept", false, true, false, nullptr},
      {"blocked, invalid certificates kept", false, false, true, "Remote certificate is blocked, tearing down the tunnel"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    upkeepPair u;
    ASSERT_TRUE(u.ok());
    u.answer();
    std::string pki = std::string("pki:\n  disconnect_invalid: ") + (c.disconnectInvalid ? "true\n" : "false\n");
    if (c.block) pki += "  blocklist: [\"" + u.tunnel->GetCert()->Fingerprint + "\"]\n";
    std::string yaml = u.a().yaml;
    yaml.replace(yaml.find("pki:\n"), 5, pki);
    ASSERT_FALSE(u.a().cfg->ReloadConfigString(yaml));

    u.advanceA(c.expire ? Duration(13h) : Duration(6s));
    const bool closed = c.line != nullptr;
    EXPECT_EQ(u.a().f().GetHostMap().QueryVpnAddr(Addr::MustParse(kB)) == nullptr, closed);
    if (closed) {
      EXPECT_EQ(u.logs.Count(c.line), 1u);
      EXPECT_TRUE(Eventually([&] { return !u.b().f().GetHostMap().QueryVpnAddr(Addr::MustParse(kA)); }))
          << "told with a close-tunnel message";
    }
  }
}

TEST(Upkeep, ANewCertificateMakesTheTunnelHandshakeAgainAndTheOldTunnelGoes) {
  upkeepPair u;
  ASSERT_TRUE(u.ok());
  const uint32_t oldIndex = u.tunnel->localIndexId.load();
  u.answer();

  // A reloads with a new certificate (and key) for the same address.
  Options o = u.optsA;
  o.staticHosts[kB] = u.b().udp;
  ASSERT_FALSE(u.a().cfg->ReloadConfigString(u.net.Yaml(kA, o)));
  auto mine = u.a().f().GetCertState()->v1Cert;
  ASSERT_NE(mine->Signature(), u.tunnel->ConnectionState()->myCert->Signature());

  u.advanceA(6s);
  EXPECT_EQ(u.logs.Count("local certificate is not current"), 1u);
  HostInfoPtr fresh;
  ASSERT_TRUE(Eventually([&] {
    fresh = u.a().f().GetHostMap().QueryVpnAddr(Addr::MustParse(kB));
    return fresh && fresh->localIndexId.load() != oldIndex;
  }));
  EXPECT_EQ(fresh->ConnectionState()->myCert->Signature(), mine->Signature());
  ASSERT_TRUE(Eventually([&] {
    auto atB = u.b().f().GetHostMap().QueryVpnAddr(Addr::MustParse(kA));
    return atB && atB->GetCert()->Certificate->Signature() == mine->Signature();
  })) << "B took the new handshake as its primary";
  u.a().Inject(IPv4(kA, kB, 17, 5000, 6000, "renewed"));
  auto got = u.b().tun->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(PayloadOf(*got), "renewed");
  u.answer();

  // The old tunnel sees no traffic any more and is removed by its checks.
  u.advanceA(6s);
  u.advanceA(11s);
  EXPECT_EQ(u.tunnelsAt(u.a()), 1u);
  EXPECT_FALSE(u.a().f().GetHostMap().QueryIndex(oldIndex));
}

TEST(Upkeep, DuplicateTunnelsToOnePeerSettleOnOne) {
  upkeepPair u;
  ASSERT_TRUE(u.ok());
  const uint32_t oldIndex = u.tunnel->localIndexId.load();

  // A second handshake while the first tunnel is up (a later one: the responder keeps the
  // tunnel with the newer handshake time): both ends keep both, the new one primary.
  u.clockA.Advance(1s);
  u.a().f().GetHandshakeManager().StartHandshake(Addr::MustParse(kB), nullptr);
  HostInfoPtr fresh;
  ASSERT_TRUE(Eventually([&] {
    fresh = u.a().f().GetHostMap().QueryVpnAddr(Addr::MustParse(kB));
    return fresh && fresh->localIndexId.load() != oldIndex && u.tunnelsAt(u.b()) == 2;
  }));
  EXPECT_EQ(u.tunnelsAt(u.a()), 2u);
  u.a().Inject(IPv4(kA, kB, 17, 5000, 6000, "new"));
  ASSERT_TRUE(u.b().tun->Next());
  u.answer();

  // The checks at both ends, past the check and pending-deletion intervals.
  for (Duration d : {Duration(6s), Duration(11s), Duration(11s)}) u.advanceBoth(d);
  EXPECT_EQ(u.tunnelsAt(u.a()), 1u);
  EXPECT_EQ(u.tunnelsAt(u.b()), 1u);
  EXPECT_EQ(u.a().f().GetHostMap().QueryVpnAddr(Addr::MustParse(kB)), fresh);
  EXPECT_FALSE(u.a().f().GetHostMap().QueryIndex(oldIndex));
  u.a().Inject(IPv4(kA, kB, 17, 5000, 6000, "still"));
  auto got = u.b().tun->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(PayloadOf(*got), "still");
  u.answer();
}

TEST(Upkeep, OnlyTheLowerAddressSwapsItsPrimaryToTheDuplicateThatSeesTraffic) {
  upkeepPair u;
  ASSERT_TRUE(u.ok());
  HostInfoPtr oldAtA = u.tunnel;
  HostInfoPtr oldAtB = u.b().f().GetHostMap().QueryVpnAddr(Addr::MustParse(kA));
  ASSERT_TRUE(oldAtB);
  u.clockA.Advance(1s);
  u.a().f().GetHandshakeManager().StartHandshake(Addr::MustParse(kB), nullptr);
  HostInfoPtr newAtB;
  ASSERT_TRUE(Eventually([&] {
    newAtB = u.b().f().GetHostMap().QueryVpnAddr(Addr::MustParse(kA));
    return newAtB != oldAtB && u.a().f().GetHostMap().QueryVpnAddr(Addr::MustParse(kB)) != oldAtA;
  }));

  // Traffic on the old tunnels only: B tests it, A answers on it.
  int64_t replies = CounterValue("messages.rx.test_response");
  u.b().f().SendMessageToHostInfo(header::kTest, header::kTestRequest, *oldAtB, {});
  ASSERT_TRUE(Eventually([&] { return CounterValue("messages.rx.test_response") > replies; }));
  ASSERT_TRUE(Eventually([&] { return oldAtA->in.load() && oldAtB->in.load(); }));

  // One end at a time: B's check tests its quiet new tunnel, and the answer would be traffic on
  // A's new tunnel too.
  u.advanceA(6s);
  EXPECT_EQ(u.a().f().GetHostMap().QueryVpnAddr(Addr::MustParse(kB)), oldAtA) << "10.42.0.1 swaps";
  u.clockB.Advance(6s);
  u.b().f().GetConnectionManager().Tick();
  EXPECT_EQ(u.b().f().GetHostMap().QueryVpnAddr(Addr::MustParse(kA)), newAtB) << "10.42.0.2 keeps its primary";
}

}  // namespace
}  // namespace tovek::velmor::rttest
