// Two (or three) handshake managers against each other over an in-memory network and a fake
// clock: the retry schedule and time-out, answers to retransmissions, simultaneous handshakes,
// the wrong peer answering, held packets, and sealed traffic over the finished tunnels.
#include "velmor/handshake_manager/handshake_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include "velmor/handshake_manager/harness.h"

namespace tovek::velmor::hmtest {
namespace {

using namespace std::chrono_literals;

const AddrPort kAddrA = AddrPort::MustParse("192.0.2.7:4242");
const AddrPort kAddrB = AddrPort::MustParse("198.51.100.8:4242");
const AddrPort kAddrB2 = AddrPort::MustParse("[2001:db8::8]:4242");
const AddrPort kAddrC = AddrPort::MustParse("203.0.113.9:4242");

std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

class Tunnels : public ::testing::Test {
 protected:
  Tunnels() : ca(testid::MakeCA(cert::Curve::CURVE25519)), pool(testid::PoolOf({&ca})) {}

  std::unique_ptr<Node> node(const std::string& net, AddrPort underlay, const Clock* c = nullptr) {
    auto n = std::make_unique<Node>(this->net, c ? *c : clock, ca, pool, net, underlay);
    n->mgr.OnTick();  // the engine's ticker has been running: the wheel has its first tick
    return n;
  }
  // One tick of every manager's task.
  void tick(std::initializer_list<Node*> nodes) {
    clock.Advance(100ms);
    for (Node* n : nodes) n->mgr.OnTick();
  }
  // A cache callback holding `payload` for the peer, sent as data once the tunnel exists.
  CacheCallback holdData(Node& n, std::vector<uint8_t> payload) {
    Node* self = &n;
    return [self, payload](HandshakeHostInfo& hh) {
      hh.cachePacket(self->logs.logger(), header::kMessage, header::kMessageNone, payload,
                     [self](header::MessageType t, header::MessageSubType st, HostInfo& h,
                            std::span<const uint8_t> p, std::span<uint8_t, 12>, std::span<uint8_t>) {
                       self->env.SendMessageToHostInfo(t, st, h, p);
                     },
                     self->mgr.CachedPacketsDropped());
    };
  }
  // The first handshake packet `n` (whose datagrams go to `out`) sends to 10.42.0.8 at kAddrB.
  Datagram firstPacket(Node& n, MemNet& out) {
    const Addr peer = Addr::MustParse("10.42.0.8");
    n.lh.Report(peer, {kAddrB});
    n.mgr.StartHandshake(peer, nullptr);
    for (int i = 0; i < 10 && out.Size() == 0; ++i) {
      clock.Advance(100ms);
      n.mgr.OnTick();
    }
    return out.TakeAll().at(0);
  }
  size_t tunnels(Node& n) {
    size_t c = 0;
    n.hm.ForEachIndex([&](const HostInfoPtr&) { ++c; });
    return c;
  }

  testsupport::FakeClock clock;
  MemNet net;
  testid::TestCA ca;
  std::shared_ptr<cert::CAPool> pool;
};

TEST_F(Tunnels, TenFirstPacketsPerAddressThenTimedOut) {
  auto a = node("10.42.0.7/16", kAddrA);
  const Addr peer = Addr::MustParse("10.42.0.8");
  a->lh.Report(peer, {kAddrB, kAddrB2});
  a->mgr.StartHandshake(peer, nullptr);

  // The nominal schedule is tryInterval x 1, 1, 2, ... 10 (0.1, 0.2, 0.4 ... 4.6 s, time-out at
  // 5.6 s) for an ideal timer. The timer wheel rounds each reschedule up by one tick when it is
  // added on a tick, as the manager always does, so on a tick-aligned clock attempt k falls k
  // ticks later than nominal and the time-out at 5.6 s + 11 ticks.
  struct Attempt {
    std::chrono::milliseconds at;
  };
  const Attempt kAttempts[] = {{200ms}, {400ms}, {700ms}, {1100ms}, {1600ms},
                               {2200ms}, {2900ms}, {3700ms}, {4600ms}, {5600ms}};
  std::vector<std::chrono::milliseconds> seen;
  std::map<AddrPort, int> perAddr;
  std::optional<std::chrono::milliseconds> timedOutAt;
  while (clock.elapsed() < 10s) {
    tick({a.get()});
    auto sent = net.TakeAll();
    if (!sent.empty()) seen.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.elapsed()));
    for (const auto& d : sent) {
      perAddr[d.to]++;
      EXPECT_EQ(d.bytes, sent[0].bytes) << "every attempt resends the same first packet";
    }
    if (!timedOutAt && a->logs.Count("Handshake timed out")) {
      timedOutAt = std::chrono::duration_cast<std::chrono::milliseconds>(clock.elapsed());
    }
  }
  ASSERT_EQ(seen.size(), std::size(kAttempts));
  for (size_t i = 0; i < std::size(kAttempts); ++i) {
    SCOPED_TRACE(testing::Message() << "attempt " << i + 1);
    EXPECT_EQ(seen[i], kAttempts[i].at);
  }
  EXPECT_EQ(perAddr[kAddrB], 10);
  EXPECT_EQ(perAddr[kAddrB2], 10);
  ASSERT_TRUE(timedOutAt);
  EXPECT_EQ(*timedOutAt, 6700ms);
  EXPECT_EQ(a->logs.Count("Handshake timed out"), 1u);
  EXPECT_EQ(a->reg.GetCounter("handshake_manager.timed_out")->Count(), 1);
  EXPECT_EQ(a->reg.GetCounter("handshake_manager.initiated")->Count(), 1);
  EXPECT_EQ(a->mgr.QueryVpnAddr(peer), nullptr);
  // The fifth attempt with a single known address asks the lighthouse again; with two it does not.
  EXPECT_EQ(a->lh.Queries(), 1u);
}

TEST_F(Tunnels, LighthouseAnswerWithoutNewAddressCostsAnAttemptButSendsNothing) {
  auto a = node("10.42.0.7/16", kAddrA);
  const Addr peer = Addr::MustParse("10.42.0.8");
  a->lh.Report(peer, {kAddrB});
  auto hi = a->mgr.StartHandshake(peer, nullptr);
  tick({a.get()});
  tick({a.get()});
  ASSERT_EQ(net.TakeAll().size(), 1u);  // attempt 1

  ASSERT_TRUE(a->mgr.Trigger(peer));
  a->mgr.DrainTriggers();
  EXPECT_EQ(net.Size(), 0u) << "same addresses: no send";

  a->lh.Report(peer, {kAddrB, kAddrC});
  ASSERT_TRUE(a->mgr.Trigger(peer));
  a->mgr.DrainTriggers();
  auto sent = net.TakeAll();
  ASSERT_EQ(sent.size(), 2u) << "a new address: sent at once to every address";

  // Attempts 2 and 3 were used by the triggers: seven timed attempts remain.
  size_t timed = 0;
  while (clock.elapsed() < 10s) {
    tick({a.get()});
    if (!net.TakeAll().empty()) ++timed;
  }
  EXPECT_EQ(timed, 7u);
  EXPECT_EQ(a->logs.Count("Handshake timed out"), 1u);
}

TEST_F(Tunnels, CompletesThroughLossDuplicationAndReorderingThenCarriesSealedPackets) {
  auto a = node("10.42.0.7/16", kAddrA);
  auto b = node("10.42.0.8/16", kAddrB);
  Node* nodes[] = {a.get(), b.get()};
  a->lh.Report(b->vpn, {kAddrB});

  auto [pending, ready] = a->mgr.GetOrHandshake(b->vpn, holdData(*a, bytes("held while pending")));
  ASSERT_FALSE(ready);
  ASSERT_NE(pending, nullptr);

  tick({a.get(), b.get()});
  tick({a.get(), b.get()});
  auto first = net.TakeAll();
  ASSERT_EQ(first.size(), 1u);  // attempt 1: lost

  while (net.Size() == 0) tick({a.get(), b.get()});
  auto second = net.TakeAll();  // attempt 2: duplicated on the way
  ASSERT_EQ(second.size(), 1u);
  Deliver(nodes, second[0]);
  Deliver(nodes, second[0]);
  auto answers = net.TakeAll();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].bytes, answers[1].bytes) << "the duplicate gets the stored answer";
  EXPECT_EQ(b->logs.Count("cached=true"), 1u);

  while (net.Size() == 0) tick({a.get(), b.get()});
  auto third = net.TakeAll();  // attempt 3 overtakes the answers
  ASSERT_EQ(third.size(), 1u);
  Deliver(nodes, third[0]);
  auto answers3 = net.TakeAll();
  ASSERT_EQ(answers3.size(), 1u);
  EXPECT_EQ(answers3[0].bytes, answers[0].bytes);

  // The answers arrive late and in reverse order; the first completes the tunnel.
  Deliver(nodes, answers3[0]);
  Deliver(nodes, answers[1]);
  Deliver(nodes, answers[0]);

  auto ab = a->hm.QueryVpnAddr(b->vpn);
  auto ba = b->hm.QueryVpnAddr(a->vpn);
  ASSERT_NE(ab, nullptr);
  ASSERT_NE(ba, nullptr);
  EXPECT_EQ(ab, pending);
  EXPECT_EQ(ab->localIndexId.load(), ba->remoteIndexId.load());
  EXPECT_EQ(ab->remoteIndexId.load(), ba->localIndexId.load());
  EXPECT_EQ(tunnels(*a), 1u);
  EXPECT_EQ(tunnels(*b), 1u);
  EXPECT_EQ(ab->GetRemote(), kAddrB);
  EXPECT_EQ(ba->GetRemote(), kAddrA);
  EXPECT_EQ(a->mgr.QueryVpnAddr(b->vpn), nullptr) << "no longer pending";
  EXPECT_EQ(a->reg.GetCounter("hostinfo.cached_packets.sent")->Count(), 1);

  // The held packet went out when the tunnel came up; then traffic both ways.
  DeliverAll(nodes, net);
  a->env.SendMessageToHostInfo(header::kMessage, 0, *ab, bytes("ping"));
  b->env.SendMessageToHostInfo(header::kMessage, 0, *ba, bytes("pong"));
  EXPECT_EQ(DeliverAll(nodes, net), 2u);
  ASSERT_EQ(b->received.size(), 2u);
  EXPECT_EQ(b->received[0], bytes("held while pending"));
  EXPECT_EQ(b->received[1], bytes("ping"));
  ASSERT_EQ(a->received.size(), 1u);
  EXPECT_EQ(a->received[0], bytes("pong"));

  auto [again, readyNow] = a->mgr.GetOrHandshake(b->vpn, nullptr);
  EXPECT_TRUE(readyNow);
  EXPECT_EQ(again, ab);
}

TEST_F(Tunnels, RetransmittedFirstPacketGetsTheStoredAnswerAndNoSecondTunnel) {
  auto a = node("10.42.0.7/16", kAddrA);
  auto b = node("10.42.0.8/16", kAddrB);
  Node* nodes[] = {a.get(), b.get()};
  a->lh.Report(b->vpn, {kAddrB});
  a->mgr.StartHandshake(b->vpn, nullptr);
  while (net.Size() == 0) tick({a.get()});
  auto firstPacket = net.TakeAll().at(0);

  struct Case {
    const char* name;
    bool cached;
  };
  const Case kCases[] = {{"first copy", false}, {"retransmission", true}, {"another", true}};
  std::vector<uint8_t> firstAnswer;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    Deliver(nodes, firstPacket);
    auto out = net.TakeAll();
    ASSERT_EQ(out.size(), 1u);
    if (i == 0) firstAnswer = out[0].bytes;
    EXPECT_EQ(out[0].bytes, firstAnswer);
    EXPECT_EQ(out[0].to, kAddrA);
    EXPECT_EQ(tunnels(*b), 1u);
    EXPECT_EQ(b->logs.Count("cached=true"), i);
  }
}

TEST_F(Tunnels, SimultaneousHandshakesSettleOnOneTunnel) {
  auto a = node("10.42.0.7/16", kAddrA);
  auto b = node("10.42.0.8/16", kAddrB);
  Node* nodes[] = {a.get(), b.get()};
  a->lh.Report(b->vpn, {kAddrB});
  b->lh.Report(a->vpn, {kAddrA});
  a->mgr.StartHandshake(b->vpn, nullptr);
  b->mgr.StartHandshake(a->vpn, nullptr);
  tick({a.get(), b.get()});
  tick({a.get(), b.get()});
  auto firsts = net.TakeAll();
  ASSERT_EQ(firsts.size(), 2u);
  const Datagram& aToB = firsts[0].from == kAddrA ? firsts[0] : firsts[1];
  const Datagram& bToA = firsts[0].from == kAddrA ? firsts[1] : firsts[0];

  // A's first packet and its answer cross first, so A holds a tunnel it initiated when B's first
  // packet arrives; that one replaces it, and B's own completion makes it primary on B as well.
  Deliver(nodes, aToB);
  DeliverAll(nodes, net);  // B's answer completes A's handshake
  ASSERT_NE(a->hm.QueryVpnAddr(b->vpn), nullptr);
  Deliver(nodes, bToA);
  EXPECT_EQ(a->logs.Count("Taking new handshake"), 1u);
  DeliverAll(nodes, net);  // A's answer completes B's handshake

  auto ab = a->hm.QueryVpnAddr(b->vpn);
  auto ba = b->hm.QueryVpnAddr(a->vpn);
  ASSERT_NE(ab, nullptr);
  ASSERT_NE(ba, nullptr);
  EXPECT_EQ(ab->localIndexId.load(), ba->remoteIndexId.load());
  EXPECT_EQ(ab->remoteIndexId.load(), ba->localIndexId.load());
  EXPECT_FALSE(ab->ConnectionState()->initiator);
  EXPECT_TRUE(ba->ConnectionState()->initiator);
  EXPECT_EQ(a->mgr.QueryVpnAddr(b->vpn), nullptr);
  EXPECT_EQ(b->mgr.QueryVpnAddr(a->vpn), nullptr);

  // The primaries pair up: sealed traffic flows both ways over the same tunnel.
  a->env.SendMessageToVpnAddr(header::kMessage, 0, b->vpn, bytes("one"));
  b->env.SendMessageToVpnAddr(header::kMessage, 0, a->vpn, bytes("two"));
  EXPECT_EQ(DeliverAll(nodes, net), 2u);
}

// An established tunnel meets a new responder-side handshake for the same peer.
TEST_F(Tunnels, ExistingTunnelIsReplacedOnlyByANewerOrCrossingHandshake) {
  struct Case {
    const char* name;
    bool existingInitiatedByResponder;    // the tunnel at B was started by B
    std::chrono::seconds secondInitiatorSkew;  // the second initiator's clock against the first's
    bool replaced;
  };
  const Case kCases[] = {
      {"existing was initiated by this node", true, 0s, true},
      {"existing carries an older handshake", false, 30s, true},
      {"existing carries a newer handshake", false, -30s, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MemNet localNet;
    testsupport::FakeClock clockA, clockB;
    clockA.Advance(60s);
    clockB.Advance(60s);
    Node a(localNet, clockA, ca, pool, "10.42.0.7/16", kAddrA);
    Node b(localNet, clockB, ca, pool, "10.42.0.8/16", kAddrB);
    Node* nodes[] = {&a, &b};
    a.mgr.OnTick();
    b.mgr.OnTick();
    a.lh.Report(b.vpn, {kAddrB});
    b.lh.Report(a.vpn, {kAddrA});
    Node& first = c.existingInitiatedByResponder ? b : a;
    const Addr firstPeer = c.existingInitiatedByResponder ? a.vpn : b.vpn;
    testsupport::FakeClock& firstClock = c.existingInitiatedByResponder ? clockB : clockA;
    first.mgr.StartHandshake(firstPeer, nullptr);
    while (localNet.Size() == 0) {
      firstClock.Advance(100ms);
      first.mgr.OnTick();
    }
    DeliverAll(nodes, localNet);
    DeliverAll(nodes, localNet);
    auto existing = b.hm.QueryVpnAddr(a.vpn);
    ASSERT_NE(existing, nullptr);

    // A second engine with A's identity and a skewed clock starts a new handshake to B.
    testsupport::FakeClock clockA2;
    clockA2.Advance(60s + c.secondInitiatorSkew);
    MemNet net2;
    Node a2(net2, clockA2, ca, pool, "10.42.0.7/16", kAddrA, {}, true, false, a.id);
    a2.mgr.OnTick();
    a2.lh.Report(b.vpn, {kAddrB});
    a2.mgr.StartHandshake(b.vpn, nullptr);
    while (net2.Size() == 0) {
      clockA2.Advance(100ms);
      a2.mgr.OnTick();
    }
    Deliver(nodes, net2.TakeAll().at(0));
    auto now = b.hm.QueryVpnAddr(a.vpn);
    EXPECT_EQ(now != existing, c.replaced);
    EXPECT_EQ(b.logs.Count("Taking new handshake"), c.replaced ? 1u : 0u);
    EXPECT_EQ(b.logs.Count("Handshake too old"), c.replaced ? 0u : 1u);
    auto sent = b.env.Sent();
    bool testRequest = std::any_of(sent.begin(), sent.end(), [&](const SentMessage& m) {
      return m.type == header::kTest && m.subtype == header::kTestRequest && m.vpnAddr == a.vpn;
    });
    EXPECT_EQ(testRequest, !c.replaced) << "a refused handshake probes the existing tunnel";
  }
}

TEST_F(Tunnels, IncorrectHostRespondingIsClosedAndAvoided) {
  auto a = node("10.42.0.7/16", kAddrA);
  auto b = node("10.42.0.8/16", kAddrB);
  Node* nodes[] = {a.get(), b.get()};
  const Addr intended = Addr::MustParse("10.42.0.9");
  a->lh.Report(intended, {kAddrB});  // stale: B now sits at the address C had
  a->mgr.StartHandshake(intended, holdData(*a, bytes("for C")));
  while (net.Size() == 0) tick({a.get()});
  DeliverAll(nodes, net);  // B answers
  DeliverAll(nodes, net);  // the answer reaches A

  EXPECT_EQ(a->logs.Count("Incorrect host responded to handshake"), 1u);
  EXPECT_EQ(a->hm.QueryVpnAddr(b->vpn), nullptr) << "the wrong peer's tunnel is not kept";
  auto sent = a->env.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].type, header::kCloseTunnel);
  EXPECT_EQ(sent[0].vpnAddr, b->vpn) << "the abandoned tunnel names the peer that answered";
  DeliverAll(nodes, net);
  ASSERT_EQ(b->receivedTypes.size(), 1u);
  EXPECT_EQ(b->receivedTypes[0], header::kCloseTunnel);

  // A new attempt for the intended peer, with the held packet, never tries that address again.
  auto pending = a->mgr.queryPending(intended);
  ASSERT_NE(pending, nullptr);
  EXPECT_EQ(pending->heldPackets(), 1u);
  auto blocked = pending->hostinfo->Remotes()->CopyBlockedRemotes();
  ASSERT_EQ(blocked.size(), 1u);
  EXPECT_EQ(blocked[0], kAddrB);
  a->lh.Report(intended, {kAddrB, kAddrC});  // lighthouses keep reporting it
  for (int i = 0; i < 20; ++i) tick({a.get()});
  auto later = net.TakeAll();
  ASSERT_FALSE(later.empty());
  for (const auto& d : later) EXPECT_EQ(d.to, kAddrC);
}

TEST_F(Tunnels, HoldsAHundredPacketsAndSendsThemOnCompletion) {
  auto a = node("10.42.0.7/16", kAddrA);
  auto b = node("10.42.0.8/16", kAddrB);
  Node* nodes[] = {a.get(), b.get()};
  a->lh.Report(b->vpn, {kAddrB});
  for (int i = 0; i < 101; ++i) {
    auto [h, ready] = a->mgr.GetOrHandshake(b->vpn, holdData(*a, bytes("packet " + std::to_string(i))));
    ASSERT_FALSE(ready);
  }
  EXPECT_EQ(a->mgr.CachedPacketsDropped().Count(), 1);
  EXPECT_EQ(a->logs.Count("stored=false"), 1u);
  EXPECT_EQ(a->reg.GetCounter("handshake_manager.initiated")->Count(), 1) << "one handshake joined 101 times";

  while (net.Size() == 0) tick({a.get()});
  DeliverAll(nodes, net);
  DeliverAll(nodes, net);
  EXPECT_EQ(a->logs.Count("sentCachedPackets=100"), 1u);
  EXPECT_EQ(DeliverAll(nodes, net), 100u);
  ASSERT_EQ(b->received.size(), 100u);
  EXPECT_EQ(b->received.front(), bytes("packet 0"));
  EXPECT_EQ(b->received.back(), bytes("packet 99"));
  EXPECT_EQ(a->reg.GetCounter("hostinfo.cached_packets.sent")->Count(), 100);
}

TEST_F(Tunnels, VersionOneIdentityUsesItsVersionTwoCertificateTowardsIPv6) {
  struct Case {
    const char* name;
    bool withV2;
    bool sends;
  };
  const Case kCases[] = {{"v1 and v2 certificates", true, true}, {"v1 certificate only", false, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MemNet localNet;
    Node a(localNet, clock, ca, pool, "10.42.0.7/16", kAddrA, {}, true, c.withV2);
    a.mgr.OnTick();
    const Addr peer = Addr::MustParse("fd00::8");
    a.lh.Report(peer, {kAddrB2});
    a.mgr.StartHandshake(peer, nullptr);
    for (int i = 0; i < 3; ++i) {
      clock.Advance(100ms);
      a.mgr.OnTick();
    }
    EXPECT_EQ(localNet.Size() > 0, c.sends);
    auto lines = a.logs.Matching("Unable to handshake with host because no certificate is available");
    EXPECT_EQ(lines.empty(), c.sends);
    if (!lines.empty()) {
      EXPECT_NE(lines[0].find("certVersion=2"), std::string::npos) << lines[0];
    }
  }
}

// First packets that must not produce an answer or a tunnel, whatever they carry.
TEST_F(Tunnels, RefusedIncomingHandshakesLeaveNoTunnelAndNoAnswer) {
  auto a = node("10.42.0.7/16", kAddrA);
  const Datagram good = firstPacket(*a, net);

  // A first packet from another engine holding B's own address.
  auto firstFrom = [&](const std::string& network) {
    MemNet other;
    Node n(other, clock, ca, pool, network, kAddrC);
    n.mgr.OnTick();
    return firstPacket(n, other);
  };
  auto withHeader = [&](header::MessageSubType st, uint32_t remoteIndex, uint64_t counter) {
    Datagram d = good;
    header::EncodeFields(std::span(d.bytes).first<header::kLen>(), header::kHandshake, st, remoteIndex, counter);
    return d;
  };
  Datagram truncated = good;  // the keys whole, the certificate cut short
  truncated.bytes.resize(header::kLen + 80);
  Datagram headerOnly = good;
  headerOnly.bytes.resize(header::kLen);

  struct Case {
    const char* name;
    std::function<Datagram()> packet;
    bool allowUnknown, allowAll;
    const char* log;  // nullptr: dropped without a word
  };
  const Case kCases[] = {
      {"unsupported subtype", [&] { return withHeader(1, 0, 1); }, true, true,
       "dropping handshake with unsupported subtype"},
      {"sender refused by the allow list", [&] { return good; }, false, true,
       "lighthouse.remote_allow_list denied incoming handshake"},
      {"peer addresses refused by the allow list", [&] { return good; }, true, false,
       "lighthouse.remote_allow_list denied incoming handshake"},
      {"first packet naming a remote index", [&] { return withHeader(0, 5, 1); }, true, true,
       "dropping stage-1 handshake with non-zero RemoteIndex"},
      {"later packet for an index nobody pends", [&] { return withHeader(0, 5, 2); }, true, true, nullptr},
      {"truncated payload", [&] { return truncated; }, true, true, "Failed to process handshake packet"},
      {"header alone", [&] { return headerOnly; }, true, true, "Failed to process handshake packet"},
      {"peer claiming our own address", [&] { return firstFrom("10.42.0.8/16"); }, true, true,
       "Refusing to handshake with myself"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MemNet localNet;
    Node b(localNet, clock, ca, pool, "10.42.0.8/16", kAddrB);
    b.lh.allowUnknown = c.allowUnknown;
    b.lh.allowAll = c.allowAll;
    Datagram d = c.packet();
    d.to = kAddrB;
    Node* nodes[] = {&b};
    Deliver(nodes, d);
    EXPECT_EQ(localNet.Size(), 0u) << "nothing is answered";
    EXPECT_EQ(tunnels(b), 0u);
    if (c.log) {
      EXPECT_EQ(b.logs.Count(c.log), 1u);
    }
  }
}

// A first packet that a relay carried: answered through that relay (the allow lists, which judge
// underlay addresses, do not apply), or not at all when the relay entry is missing.
TEST_F(Tunnels, RelayedFirstPacketIsAnsweredThroughItsRelay) {
  auto a = node("10.42.0.7/16", kAddrA);
  const Datagram first = firstPacket(*a, net);
  const Addr relayAddr = Addr::MustParse("10.42.0.2");

  for (bool withRelay : {true, false}) {
    SCOPED_TRACE(withRelay ? "with its relay entry" : "without a relay entry");
    MemNet localNet;
    Node b(localNet, clock, ca, pool, "10.42.0.8/16", kAddrB);
    b.lh.allowUnknown = false;
    b.lh.allowAll = false;
    auto relayHost = std::make_shared<HostInfo>();
    relayHost->vpnAddrs = {relayAddr};
    auto relay = std::make_shared<Relay>(Relay{kTerminalType, kRequested, 50, 60, a->vpn});
    relayHost->relayState.InsertRelay(a->vpn, 50, relay);
    header::H h;
    ASSERT_FALSE(h.Parse(first.bytes));
    b.mgr.HandleIncoming(ViaSender{kAddrC, relayHost, withRelay ? relay : nullptr, true}, first.bytes, h);

    EXPECT_EQ(localNet.Size(), 0u) << "nothing goes straight to the sender";
    auto tunnel = b.hm.QueryVpnAddr(a->vpn);
    ASSERT_NE(tunnel, nullptr);
    EXPECT_FALSE(tunnel->GetRemote().IsValid()) << "no direct path";
    auto via = b.env.SentVia();
    if (withRelay) {
      ASSERT_EQ(via.size(), 1u);
      EXPECT_EQ(via[0], std::make_pair(relayAddr, uint32_t{50}));
      EXPECT_EQ(relayHost->relayState.QueryRelayForByIdx(50)->State, kEstablished);
      EXPECT_EQ(tunnel->relayState.CopyRelayIps(), std::vector<Addr>{relayAddr});
      EXPECT_EQ(b.logs.Count("relay=10.42.0.2"), 1u);
    } else {
      EXPECT_TRUE(via.empty());
      EXPECT_EQ(b.logs.Count("Handshake send failed: both addr and via.relay are nil."), 1u);
    }
  }
}

// Index collisions on either side: the initiator draws again (32 times at most), the responder
// refuses the tunnel.
TEST_F(Tunnels, LocalIndexCollisions) {
  auto a = node("10.42.0.7/16", kAddrA);
  auto b = node("10.42.0.8/16", kAddrB);
  Node* nodes[] = {a.get(), b.get()};
  const uint32_t kTaken = 77;
  for (Node* n : {a.get(), b.get()}) {
    auto other = std::make_shared<HostInfo>();
    other->localIndexId = kTaken;
    other->remoteIndexId = 1;
    other->vpnAddrs = {Addr::MustParse("10.42.0.99")};
    auto lk = n->hm.WriteLock();
    n->hm.unlockedAddHostInfo(other, nullptr);
  }
  a->lh.Report(b->vpn, {kAddrB});

  // Initiator: every draw collides, so no first packet is built; the next attempt draws again.
  std::vector<uint32_t> draws{kTaken};
  a->mgr.indexSource = [&]() -> Result<uint32_t> { return draws.size() == 1 ? draws[0] : draws.at(1); };
  a->mgr.StartHandshake(b->vpn, nullptr);
  tick({a.get()});
  tick({a.get()});
  EXPECT_EQ(net.Size(), 0u);
  auto failed = a->logs.Matching("Failed to initiate handshake");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("failed to generate unique localIndexId"), std::string::npos) << failed[0];
  draws.push_back(kTaken + 1);
  while (net.Size() == 0 && clock.elapsed() < 2s) tick({a.get()});
  ASSERT_EQ(net.Size(), 1u);
  EXPECT_EQ(a->mgr.QueryIndex(kTaken + 1), a->mgr.QueryVpnAddr(b->vpn));

  // Responder: its index is taken by an established tunnel, so the handshake is refused.
  b->mgr.indexSource = [&]() -> Result<uint32_t> { return kTaken; };
  DeliverAll(nodes, net);
  EXPECT_EQ(net.Size(), 0u) << "no answer";
  EXPECT_EQ(b->logs.Count("Failed to add HostInfo due to localIndex collision"), 1u);
  EXPECT_EQ(b->hm.QueryVpnAddr(a->vpn), nullptr);
}

TEST_F(Tunnels, StartingTriggersStaticHostsAndAsksNoLighthouseAboutALighthouse) {
  struct Case {
    const char* name;
    bool isStatic, isLighthouse;
    bool sentAtOnce;
    size_t queries;
  };
  const Case kCases[] = {
      {"an ordinary peer waits for the first tick and is queried", false, false, false, 1},
      {"a static-map peer is attempted at once", true, false, true, 1},
      {"a lighthouse is never queried for", false, true, false, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    MemNet localNet;
    Node a(localNet, clock, ca, pool, "10.42.0.7/16", kAddrA);
    a.mgr.OnTick();
    const Addr peer = Addr::MustParse("10.42.0.8");
    a.lh.Report(peer, {kAddrB});
    if (c.isStatic) a.lh.staticHosts.insert(peer);
    if (c.isLighthouse) a.lh.lighthouses.insert(peer);
    a.mgr.StartHandshake(peer, nullptr);
    a.mgr.DrainTriggers();
    EXPECT_EQ(localNet.Size() > 0, c.sentAtOnce);
    EXPECT_EQ(a.lh.Queries(), c.queries);
  }
}

TEST_F(Tunnels, CountsHandshakePacketsAndPendingTunnels) {
  HandshakeConfig withMetrics;
  withMetrics.messageMetrics = true;
  Node a(net, clock, ca, pool, "10.42.0.7/16", kAddrA, withMetrics);
  Node b(net, clock, ca, pool, "10.42.0.8/16", kAddrB, withMetrics);
  Node* nodes[] = {&a, &b};
  a.mgr.OnTick();
  a.lh.Report(b.vpn, {kAddrB, kAddrB2});
  b.lh.lighthouses.insert(a.vpn);  // A is B's lighthouse
  a.mgr.StartHandshake(b.vpn, nullptr);
  while (net.Size() == 0) tick({&a});
  EXPECT_EQ(a.reg.GetCounter("messages.tx.handshake_ixpsk0")->Count(), 2) << "one per address";
  a.mgr.EmitStats();
  EXPECT_EQ(a.reg.GetGauge("hostmap.pending.hosts")->Value(), 1);
  EXPECT_EQ(a.reg.GetGauge("hostmap.pending.indexes")->Value(), 1);

  DeliverAll(nodes, net);
  DeliverAll(nodes, net);
  EXPECT_EQ(b.reg.GetCounter("messages.tx.handshake_ixpsk0")->Count(), 1) << "the answer";
  EXPECT_EQ(b.lh.updates.load(), 1) << "a tunnel to a lighthouse wakes the update worker";
  a.mgr.EmitStats();
  EXPECT_EQ(a.reg.GetGauge("hostmap.pending.hosts")->Value(), 0);
  EXPECT_EQ(a.reg.GetGauge("hostmap.main.hosts")->Value(), 1);
  EXPECT_EQ(a.reg.GetHistogram("handshakes")->Snapshot().count, 1);
}

// The retry schedule's wheel holds one slot per tick of its horizon: settings far from the
// defaults must neither overflow nor ask for an unbounded wheel, and attempts still go out.
TEST_F(Tunnels, ExtremeRetrySettingsKeepTheScheduleBounded) {
  struct Case {
    const char* name;
    int64_t retries;
    std::chrono::nanoseconds tryInterval;
    bool sends;
  };
  const Case kCases[] = {
      {"no retries times out at once", 0, 100ms, false},
      {"one retry", 1, 100ms, true},
      {"a hundred thousand retries", 100000, 100ms, true},
      {"the largest retries", std::numeric_limits<int64_t>::max(), 100ms, true},
      {"a very long interval", 100000, std::chrono::hours(1000), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HandshakeConfig cfg;
    cfg.retries = c.retries;
    cfg.tryInterval = c.tryInterval;
    MemNet localNet;
    testsupport::FakeClock localClock;
    Node a(localNet, localClock, ca, pool, "10.42.0.7/16", kAddrA, cfg);
    a.mgr.OnTick();
    const Addr peer = Addr::MustParse("10.42.0.8");
    a.lh.Report(peer, {kAddrB});
    a.mgr.StartHandshake(peer, nullptr);
    for (int i = 0; i < 2; ++i) {
      localClock.Advance(c.tryInterval);
      a.mgr.OnTick();
    }
    EXPECT_EQ(localNet.Size(), c.sends ? 1u : 0u);
    EXPECT_EQ(a.logs.Count("Handshake timed out"), c.sends ? 0u : 1u);
  }
}

TEST_F(Tunnels, RunAttemptsTriggeredAddressesAndStopsWhenCancelled) {
  LogCapture logs;
  metrics::Registry reg;
  FakeLighthouse lh;
  HostMap hm(logs.logger(), SystemClock(), {}, reg);
  auto id = testid::MakeNode(ca, true, false, "aes", {"10.42.0.7/16"});
  NetSink sink(net, kAddrA);
  TestEnv env(id.state, pool, hm, sink, lh);
  HandshakeConfig cfg;
  cfg.tryInterval = 1h;  // only the trigger can cause a send while the test runs
  HandshakeManager mgr(logs.logger(), hm, lh, sink, SystemClock(), cfg, reg);
  mgr.SetInterface(env);
  const Addr peer = Addr::MustParse("10.42.0.8");
  lh.Report(peer, {kAddrB});
  mgr.StartHandshake(peer, nullptr);

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread runner([&, ctx = ctx] { mgr.Run(ctx); });
  ASSERT_TRUE(mgr.Trigger(peer));
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (net.Size() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(net.Size(), 1u);
  cancel();
  runner.join();
}

}  // namespace
}  // namespace tovek::velmor::hmtest
