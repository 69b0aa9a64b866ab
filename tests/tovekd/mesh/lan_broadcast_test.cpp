// The real LAN sender, in network namespaces of its own: which interface it picks, and a game's
// limited broadcast reaching a neighbour on the LAN and a player over the overlay at once.
#include "tovekd/mesh/lan_broadcast.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "support/netns/netns.h"
#include "tovekd/mesh/fanout.h"
#include "tovekd/mesh/fanout_ns.h"
#include "tovekd/mesh/fanout_packets.h"

namespace tovek::tovekd::mesh {
namespace {

using fanouttest::checksumsValid;
using fanouttest::reassemble;
using fanouttest::udp;
namespace tun = velmor::tun;
using Cmds = std::vector<std::vector<std::string>>;

void runAll(const tovek::testing::NetNs& ns, const Cmds& cmds) {
  for (const auto& c : cmds) {
    auto r = ns.Run(c);
    ASSERT_EQ(r.status, 0) << c[0] << " " << c[1] << ": " << r.out;
  }
}

TEST(LanBroadcastNs, FindsTheDefaultRouteInterface) {
  if (!tovek::testing::HaveRoot()) GTEST_SKIP() << "needs root (network namespaces)";
  const Cmds kLinks = {{"ip", "link", "add", "d0", "type", "veth", "peer", "name", "d0p"},
                       {"ip", "link", "add", "d1", "type", "veth", "peer", "name", "d1p"},
                       {"ip", "link", "add", "tvk9", "type", "veth", "peer", "name", "tvk9p"},
                       {"ip", "addr", "add", "192.168.5.2/24", "dev", "d0"},
                       {"ip", "addr", "add", "192.168.5.9/24", "dev", "d0"},  // secondary
                       {"ip", "addr", "add", "192.168.6.2/24", "dev", "d1"},
                       {"ip", "addr", "add", "10.9.0.1/16", "dev", "tvk9"},
                       {"ip", "link", "set", "d0", "up"},
                       {"ip", "link", "set", "d1", "up"},
                       {"ip", "link", "set", "tvk9", "up"},
                       {"ip", "link", "set", "d0p", "up"},
                       {"ip", "link", "set", "d1p", "up"},
                       {"ip", "link", "set", "tvk9p", "up"}};
  struct Case {
    const char* name;
    Cmds routes;
    const char* dev;  // "" : none
    const char* addr;
  };
  const Case kCases[] = {
      {"no default route", {}, "", ""},
      {"the primary address of the default route's interface",
       {{"ip", "route", "add", "default", "via", "192.168.5.1", "dev", "d0"}},
       "d0",
       "192.168.5.2/24"},
      {"the lowest metric wins",
       {{"ip", "route", "add", "default", "via", "192.168.5.1", "dev", "d0", "metric", "200"},
        {"ip", "route", "add", "default", "via", "192.168.6.1", "dev", "d1", "metric", "100"}},
       "d1",
       "192.168.6.2/24"},
      {"a default route through the overlay is no LAN", {{"ip", "route", "add", "default", "dev", "tvk9"}}, "", ""},
      {"another table does not count",
       {{"ip", "route", "add", "default", "via", "192.168.5.1", "dev", "d0", "table", "7"}},
       "",
       ""},
  };
  auto bcast = udp("10.9.0.1", "255.255.255.255", 7777, "probe");
  const std::span<const uint8_t> one[] = {bcast};
  UdpDatagram d;
  ASSERT_TRUE(describeDatagram(one, d));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& tc = kCases[i];
    SCOPED_TRACE(::testing::Message() << "case " << i + 1 << ": " << tc.name);
    tovek::testing::NetNs ns;
    ASSERT_TRUE(ns.ok());
    runAll(ns, kLinks);
    runAll(ns, tc.routes);
    tovek::testing::NetNs::Enter in(ns);
    ASSERT_TRUE(in.ok());
    LanInterface got = findLanInterface("tvk9");
    EXPECT_EQ(got.name, tc.dev);
    EXPECT_EQ(got.ifindex != 0, *tc.dev != '\0');
    if (*tc.dev != '\0') {
      EXPECT_EQ(got.addr, Prefix::MustParse(tc.addr));
    }
    // The real sender sends where there is a LAN and quietly does nothing where there is none.
    auto sender = NewLanSender(Logger());
    sender->SetOverlayDevice("tvk9");
    auto net = sender->Send(d);
    EXPECT_EQ(net.has_value(), *tc.dev != '\0');
    if (net) {
      EXPECT_EQ(*net, got.addr.Masked());
    }
  }
}

// A player's game broadcasts to 255.255.255.255: the friend over the overlay gets a unicast copy
// through the fan-out device, and a second machine on the player's LAN gets the broadcast from
// the player's LAN address, small and fragmented alike. The overlay's own subnet broadcast stays
// off the LAN.
TEST(LanBroadcastNs, LimitedBroadcastReachesTheLanAndTheOverlay) {
  if (!tovek::testing::HaveRoot()) GTEST_SKIP() << "needs root (network namespaces)";
  tovek::testing::NetNs player, neighbour;
  ASSERT_TRUE(player.ok() && neighbour.ok());
  runAll(player, {{"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
                  {"ip", "link", "set", "lan1", "netns", std::to_string(neighbour.pid())},
                  {"ip", "addr", "add", "192.168.77.1/24", "dev", "lan0"},
                  {"ip", "link", "set", "lan0", "up"},
                  {"ip", "route", "add", "default", "via", "192.168.77.254", "dev", "lan0"}});
  runAll(neighbour, {{"ip", "addr", "add", "192.168.77.2/24", "dev", "lan1"}, {"ip", "link", "set", "lan1", "up"}});

  const Prefix kNet = Prefix::MustParse("10.9.0.0/16");
  const Addr kLocal = Addr::MustParse("10.9.0.1");
  const Addr kFriend = Addr::MustParse("10.9.0.2");
  Fanout fan(kNet, kLocal, Logger(), NewLanSender(Logger()));
  const Addr targets[] = {kFriend};
  fan.SetPeers(targets);

  int rx = -1;
  {
    tovek::testing::NetNs::Enter in(neighbour);
    rx = fanouttest::wildcardUdpSocket(7777);
    ASSERT_GE(rx, 0);
  }
  std::unique_ptr<tun::Device> dev;
  {
    tovek::testing::NetNs::Enter in(player);
    velmor::config::C c{Logger()};
    ASSERT_FALSE(c.LoadString("tun: {dev: tvk0, mtu: 1300}"));
    auto d = fan.Wrap({})(c, Logger(), {Prefix::MustParse("10.9.0.1/16")}, 1);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    dev = std::move(*d);
    ASSERT_FALSE(dev->Activate());
  }

  const std::string big(3000, 'B');
  const char* kGame =
      "import socket\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "s.setsockopt(socket.SOL_SOCKET,socket.SO_BROADCAST,1)\n"
      "s.setsockopt(socket.IPPROTO_IP,10,0)\n"  // IP_MTU_DISCOVER: IP_PMTUDISC_DONT, let it fragment
      "s.sendto(b'overlay-only',('10.9.255.255',7777))\n"
      "s.sendto(b'lan-limited',('255.255.255.255',7777))\n"
      "s.sendto(b'B'*3000,('255.255.255.255',7777))\n";
  auto sent = player.Run({"python3", "-c", kGame});
  ASSERT_EQ(sent.status, 0) << sent.out;

  // The friend's copies: one each for the small broadcasts, three fragments for the big one.
  // The engine's reader task lives in the player's namespace; so does the LAN socket it opens.
  tovek::testing::NetNs::Enter reader(player);
  auto copies = fanouttest::readMatching(*dev, 5, [&](std::span<const uint8_t> p) {
    return p.size() >= 20 && p[9] == 17 && destinationOf(p) == kFriend;  // other traffic passes
  });
  ASSERT_EQ(copies.size(), 5u);
  EXPECT_EQ(fan.Forwarded(), 3u);
  EXPECT_EQ(fan.LanForwarded(), 2u);
  std::vector<std::vector<uint8_t>> frags(copies.begin() + 2, copies.end());
  auto whole = reassemble(frags);
  ASSERT_EQ(whole.size(), 28 + big.size());
  EXPECT_TRUE(checksumsValid(whole));

  // The neighbour hears the limited broadcasts, from the player's LAN address, and only them.
  for (const std::string& want : {std::string("lan-limited"), big}) {
    auto got = fanouttest::receiveDatagram(rx, 5000);
    ASSERT_TRUE(got.ok) << "waiting for " << want.substr(0, 16);
    EXPECT_EQ(got.body, want);
    EXPECT_EQ(got.from, "192.168.77.1");
  }
  // Fragments that carry identification 0 still arrive as one datagram.
  auto zeroId = fanouttest::fragment(udp("10.9.0.1", "255.255.255.255", 7777, std::string(2500, 'Z'), 0), 1300);
  std::vector<std::span<const uint8_t>> views(zeroId.begin(), zeroId.end());
  UdpDatagram d;
  ASSERT_TRUE(describeDatagram(views, d));
  ASSERT_TRUE(NewLanSender(Logger())->Send(d).has_value());
  auto got = fanouttest::receiveDatagram(rx, 5000);
  ASSERT_TRUE(got.ok);
  EXPECT_EQ(got.body, std::string(2500, 'Z'));
  EXPECT_EQ(fanouttest::udpChecksumErrors(neighbour), 0u);
  ::close(rx);
  dev->Close();
}

}  // namespace
}  // namespace tovek::tovekd::mesh
