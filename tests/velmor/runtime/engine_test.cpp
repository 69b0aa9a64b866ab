// Two or three whole engines on loopback: packets through tunnels made on demand, the firewall,
// hostile datagrams, and tunnel teardown.
#include <gtest/gtest.h>

#include <array>

#include "velmor/runtime/harness.h"

namespace tovek::velmor::rttest {
namespace {


// Seals an IP packet over `h` as A would, for sending from A's own socket.
Bytes seal(HostInfo& h, const Bytes& payload) {
  auto* cs = h.ConnectionState();
  auto [c, ok] = cs->NextMessageCounter();
  EXPECT_TRUE(ok);
  Bytes pkt(header::kLen + payload.size() + 16);
  header::EncodeFields(std::span(pkt).first<header::kLen>(), header::kMessage, header::kMessageNone,
                       h.remoteIndexId.load(), c);
  std::array<uint8_t, 12> nb{};
  auto r = cs->eKey->EncryptDanger(std::span(pkt).subspan(header::kLen), std::span(pkt).first(header::kLen), c,
                                   payload, nb);
  EXPECT_TRUE(r);
  return pkt;
}

void sendFrom(Node& n, std::span<const uint8_t> b, const AddrPort& to) {
  ASSERT_FALSE(n.f().Outside().WriteTo(b, to));
}

TEST(Engine, PacketsCrossATunnelMadeOnDemandIncludingThoseHeldDuringTheHandshake) {
  Net net;
  auto [a, b] = makePair(net, false);
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(a->ctl->GetHostInfoByVpnAddr(Addr::MustParse(kB), false));
  int64_t cachedSent = CounterValue("hostinfo.cached_packets.sent");

  // Written before any tunnel exists: held by the handshake and delivered in order.
  for (int i = 0; i < 3; ++i) a->Inject(IPv4(kA, kB, 17, 5000, 6000, "p" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) {
    auto got = b->tun->Next();
    ASSERT_TRUE(got) << "packet " << i;
    EXPECT_EQ(PayloadOf(*got), "p" + std::to_string(i));
  }
  // At least the first was held (the others may find the tunnel already up); counted by the
  // handshake once it has sent what it held.
  EXPECT_TRUE(Eventually([&] { return CounterValue("hostinfo.cached_packets.sent") - cachedSent >= 1; }));

  // And back over the tunnel the responder holds.
  b->Inject(IPv4(kB, kA, 17, 6000, 5000, "pong"));
  auto back = a->tun->Next();
  ASSERT_TRUE(back);
  EXPECT_EQ(PayloadOf(*back), "pong");

  auto info = a->ctl->GetHostInfoByVpnAddr(Addr::MustParse(kB), false);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->CurrentRemote, b->udp);
  EXPECT_EQ(info->VpnAddrs, std::vector<Addr>{Addr::MustParse(kB)});
  EXPECT_NE(info->LocalIndex, 0u);
  ASSERT_TRUE(info->Cert);
  EXPECT_GE(info->MessageCounter, 3u);
  EXPECT_NE(info->MarshalJSON().find("\"currentRemote\":\"" + b->udp.String() + "\""), std::string::npos);
  EXPECT_FALSE(a->ctl->GetHostInfoByVpnAddr(Addr::MustParse(kB), true)) << "no handshake is pending any more";
  EXPECT_FALSE(a->ctl->GetHostInfoByVpnAddr(Addr::MustParse("10.42.0.77"), false));

  // A test request is answered with the same payload.
  int64_t replies = CounterValue("messages.rx.test_response");
  const std::array<uint8_t, 3> ping{1, 2, 3};
  a->f().SendMessageToVpnAddr(header::kTest, header::kTestRequest, Addr::MustParse(kB), ping);
  EXPECT_TRUE(Eventually([&] { return CounterValue("messages.rx.test_response") > replies; }));
}

// busy_poll on a device that can only be read by waiting (as this fake one): the engine says so
// and keeps a reader per direction.
TEST(Engine, BusyPollOnADeviceThatCannotBePolledKeepsAReaderPerDirection) {
  Net net;
  LogCapture logs;
  Options o;
  o.extra = "busy_poll: 100us\n";
  o.log = logs.logger();
  auto [a, b] = makePair(net, true, o);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(logs.Count("busy_poll is not supported by this device, using one reader per direction"), 1u);
  EXPECT_EQ(logs.Count("Using busy polling"), 0u);
  b->Inject(IPv4(kB, kA, 17, 6000, 5000, "back"));
  auto got = a->tun->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(PayloadOf(*got), "back");
}

TEST(Engine, FirewallDropsWhatTheRulesRefuseAndRejectsWhenAsked) {
  Net net;
  Options ob;
  ob.firewall = "  inbound_action: reject\n"
                "  outbound:\n    - {port: any, proto: any, host: any}\n"
                "  inbound:\n    - {port: 7000, proto: udp, host: any}\n";
  Options oa;
  oa.firewall = "  outbound_action: reject\n"
                "  outbound:\n    - {port: any, proto: udp, host: any}\n    - {port: any, proto: icmp, host: any}\n"
                "  inbound:\n    - {port: any, proto: any, host: any}\n";
  auto [a, b] = makePair(net, false, oa, ob);
  ASSERT_TRUE(a && b);

  struct Case {
    uint8_t proto;
    uint16_t dport;
    bool delivered;          // reaches B's tun
    uint8_t rejectProtoAtA;  // protocol of the reject A's tun receives; 0 for none
  };
  const Case kCases[] = {
      {17, 7000, true, 0},   // allowed both ways
      {17, 7001, false, 1},  // refused by B's inbound rules: ICMP back over the tunnel
      {6, 80, false, 6},     // refused by A's outbound rules: a TCP reset straight into A's tun
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    const Case& c = kCases[i];
    a->Inject(IPv4(kA, kB, c.proto, 5000, c.dport, "case" + std::to_string(i)));
    if (c.rejectProtoAtA != 0) {
      auto rej = a->tun->Next();
      ASSERT_TRUE(rej);
      EXPECT_EQ((*rej)[9], c.rejectProtoAtA);
      EXPECT_EQ(Addr::FromSlice(std::span(*rej).subspan(16, 4)), Addr::MustParse(kA)) << "the reject goes to A";
    }
    // The next packet B sees tells whether this one got through.
    a->Inject(IPv4(kA, kB, 17, 5000, 7000, "marker" + std::to_string(i)));
    if (c.delivered) {
      auto got = b->tun->Next();
      ASSERT_TRUE(got);
      EXPECT_EQ(PayloadOf(*got), "case" + std::to_string(i));
    }
    auto marker = b->tun->Next();
    ASSERT_TRUE(marker);
    EXPECT_EQ(PayloadOf(*marker), "marker" + std::to_string(i));
  }
  EXPECT_EQ(a->tun->Pending(), 0u);
}

TEST(Engine, HostileDatagramsAreDroppedAndCountedAndTheNodeKeepsWorking) {
  Net net;
  auto [a, b] = makePair(net, true);
  ASSERT_TRUE(a && b);
  HostInfoPtr ab = tunnelTo(*a, kB);
  ASSERT_TRUE(ab);
  const uint32_t bIndex = ab->remoteIndexId.load();
  const uint32_t unknownIndex = bIndex ^ 0x5a5a5a5a;

  auto hdr = [](header::MessageType t, header::MessageSubType st, uint32_t idx, uint64_t ctr, size_t total,
                uint8_t version = 1) {
    Bytes b(total, 0xab);
    header::EncodeFields(std::span(b).first<header::kLen>(), t, st, idx, ctr);
    b[0] = static_cast<uint8_t>(version << 4 | t);
    return b;
  };
  const Bytes valid = IPv4(kA, kB, 17, 5000, 6000, "once");
  const Bytes sealed = seal(*ab, valid);

  RawSocket raw;
  struct Case {
    const char* name;
    Bytes datagram;
    bool fromA;       // sent from A's own socket (no roaming), else from a stranger
    int sends;        // how many times
    int64_t invalid;  // added to messages.rx.invalid
    bool recvError;   // the stranger gets a receive error for the index
    bool delivered;   // the packet reaches B's tun (once)
  };
  const std::vector<Case> kCases = {
      {"punch byte", Bytes{0x01}, false, 1, 0, false, false},
      {"ten bytes", Bytes(10, 0x11), false, 1, 1, false, false},
      {"wrong version", hdr(header::kMessage, 0, bIndex, 5, 48, 2), false, 1, 1, false, false},
      {"no such subtype", hdr(header::kMessage, 9, bIndex, 5, 48), false, 1, 1, false, false},
      {"unknown index", hdr(header::kMessage, 0, unknownIndex, 5, 48), false, 1, 0, true, false},
      {"truncated", hdr(header::kMessage, 0, bIndex, 5, 20), false, 1, 1, false, false},
      {"forged", hdr(header::kMessage, 0, bIndex, 1u << 20, 64), false, 1, 1, false, false},
      {"replayed", sealed, true, 2, 1, false, true},
  };
  for (size_t i = 0; i < kCases.size(); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(testing::Message() << "case " << i + 1 << " " << c.name);
    int64_t invalid = CounterValue("messages.rx.invalid");
    int64_t recvErrors = CounterValue("messages.tx.recv_error");
    for (int k = 0; k < c.sends; ++k) {
      if (c.fromA) {
        sendFrom(*a, c.datagram, b->udp);
      } else {
        raw.SendTo(c.datagram, b->udp);
      }
    }
    if (c.recvError) {
      auto re = raw.Recv();
      ASSERT_TRUE(re);
      header::H h;
      ASSERT_FALSE(h.Parse(*re));
      EXPECT_EQ(re->size(), header::kLen);
      EXPECT_EQ(h.Type, header::kRecvError);
      EXPECT_EQ(h.RemoteIndex, unknownIndex);
      EXPECT_EQ(CounterValue("messages.tx.recv_error") - recvErrors, 1);
    }
    // A marker through the tunnel: B has handled everything above once it shows up.
    a->Inject(IPv4(kA, kB, 17, 5000, 6000, "marker" + std::to_string(i)));
    if (c.delivered) {
      auto got = b->tun->Next();
      ASSERT_TRUE(got);
      EXPECT_EQ(PayloadOf(*got), "once");
    }
    auto marker = b->tun->Next();
    ASSERT_TRUE(marker);
    EXPECT_EQ(PayloadOf(*marker), "marker" + std::to_string(i));
    EXPECT_EQ(CounterValue("messages.rx.invalid") - invalid, c.invalid);
  }
  // B still answers over the tunnel.
  b->Inject(IPv4(kB, kA, 17, 6000, 5000, "still here"));
  auto back = a->tun->Next();
  ASSERT_TRUE(back);
  EXPECT_EQ(PayloadOf(*back), "still here");
}

TEST(Engine, AReloadReplacesTheFirewallAndTheReceiveErrorPolicy) {
  Net net;
  auto [a, b] = makePair(net, true);
  ASSERT_TRUE(a && b);
  const std::string open = Options().firewall;
  const std::string narrow = "  outbound:\n    - {port: any, proto: any, host: any}\n"
                             "  inbound:\n    - {port: 7000, proto: udp, host: any}\n";
  std::string yaml = b->yaml;
  yaml.replace(yaml.find(open), open.size(), narrow);
  yaml.replace(yaml.find("  port: 0\n"), 10, "  port: 0\n  send_recv_error: never\n");
  auto before = b->f().GetFirewall();
  ASSERT_FALSE(b->cfg->ReloadConfigString(yaml));
  auto after = b->f().GetFirewall();
  ASSERT_NE(before, after);
  EXPECT_EQ(after->rulesVersion(), static_cast<uint16_t>(before->rulesVersion() + 1));
  EXPECT_EQ(b->f().SendRecvErrorConfig(), RecvErrorConfig::kNever);

  // Port 6000 is refused now, 7000 still passes.
  a->Inject(IPv4(kA, kB, 17, 5000, 6000, "refused"));
  a->Inject(IPv4(kA, kB, 17, 5000, 7000, "allowed"));
  auto got = b->tun->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(PayloadOf(*got), "allowed");

  // An unknown index gets no receive error any more.
  RawSocket raw;
  Bytes d(48, 0);
  header::EncodeFields(std::span(d).first<header::kLen>(), header::kMessage, 0, 0xdeadbeef, 1);
  raw.SendTo(d, b->udp);
  a->Inject(IPv4(kA, kB, 17, 5000, 7000, "marker"));  // B has handled the datagram once this shows
  auto marker = b->tun->Next();
  ASSERT_TRUE(marker);
  EXPECT_EQ(PayloadOf(*marker), "marker");
  EXPECT_FALSE(raw.Recv(std::chrono::milliseconds(50)));
}

TEST(Engine, AReceiveErrorClosesTheTunnelOnlyWhenItComesFromThePeersAddress) {
  Net net;
  auto [a, b] = makePair(net, true);
  ASSERT_TRUE(a && b);
  HostInfoPtr ab = tunnelTo(*a, kB);
  ASSERT_TRUE(ab);
  std::array<uint8_t, header::kLen> re{};
  header::EncodeFields(re, header::kRecvError, 0, ab->remoteIndexId.load(), 0);

  RawSocket stranger;
  stranger.SendTo(re, a->udp);
  // A has handled it once B's answer to a test request is back.
  int64_t replies = CounterValue("messages.rx.test_response");
  a->f().SendMessageToVpnAddr(header::kTest, header::kTestRequest, Addr::MustParse(kB), {});
  ASSERT_TRUE(Eventually([&] { return CounterValue("messages.rx.test_response") > replies; }));
  EXPECT_TRUE(a->ctl->GetHostInfoByVpnAddr(Addr::MustParse(kB), false)) << "a spoofed error changes nothing";

  sendFrom(*b, re, a->udp);
  EXPECT_TRUE(Eventually([&] { return !a->ctl->GetHostInfoByVpnAddr(Addr::MustParse(kB), false); }));
}

TEST(Engine, CloseTunnelMessageTearsDownBothSides) {
  Net net;
  auto [a, b] = makePair(net, true);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(tunnelTo(*b, kA));

  EXPECT_EQ(a->ctl->CloseAllTunnels(false), 1);
  EXPECT_FALSE(a->ctl->GetHostInfoByVpnAddr(Addr::MustParse(kB), false));
  EXPECT_TRUE(Eventually([&] { return !b->ctl->GetHostInfoByVpnAddr(Addr::MustParse(kA), false); }));

  // A new packet builds a new tunnel.
  a->Inject(IPv4(kA, kB, 17, 5000, 6000, "again"));
  auto got = b->tun->Next();
  ASSERT_TRUE(got);
  EXPECT_EQ(PayloadOf(*got), "again");
}

TEST(Engine, CloseAllTunnelsCanKeepTheTunnelsToLighthouses) {
  Net net;
  const std::string kL = "10.42.0.3";
  auto lh = net.Make(kL);
  auto b = net.Make(kB);
  ASSERT_TRUE(lh && b);
  Options o;
  o.staticHosts[kB] = b->udp;
  o.staticHosts[kL] = lh->udp;
  o.lighthouses = {kL};
  auto a = net.Make(kA, o);
  ASSERT_TRUE(a);
  a->Inject(IPv4(kA, kB, 17, 5000, 6000, "to b"));
  ASSERT_TRUE(b->tun->Next());
  a->Inject(IPv4(kA, kL, 17, 5000, 6000, "to lighthouse"));
  ASSERT_TRUE(lh->tun->Next());

  EXPECT_EQ(a->ctl->CloseAllTunnels(true), 1);
  EXPECT_TRUE(a->ctl->GetHostInfoByVpnAddr(Addr::MustParse(kL), false));
  EXPECT_FALSE(a->ctl->GetHostInfoByVpnAddr(Addr::MustParse(kB), false));
}

}  // namespace
}  // namespace tovek::velmor::rttest
