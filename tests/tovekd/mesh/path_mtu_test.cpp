// The path MTU check: what a tunnel costs on IPv4 and IPv6, the warning per player from the
// device's MTU, the fan-out's recent copies and the path's MTU (fake kernel, fake clock), and the
// kernel's answer in namespaces of our own when a link narrows, a route caps it, or a router on
// the way answers "fragmentation needed".
#include "tovekd/mesh/path_mtu.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"
#include "support/netns/netns.h"
#include "tovekd/mesh/fanout.h"
#include "tovekd/mesh/fanout_packets.h"

namespace tovek::tovekd::mesh {
namespace {

using namespace std::chrono_literals;
using tovek::testing::NetNs;
using velmor::Addr;
using velmor::AddrPort;

TEST(PathMTU, TheOverlayGetsThePathLessTheTunnelsOverhead) {
  struct Case {
    int pathMTU;
    const char* remote;
    int want;
  };
  const Case cases[] = {
      {1500, "203.0.113.9", 1440},         // 20 IPv4 + 8 UDP + 16 header + 16 tag
      {1500, "2001:db8::9", 1420},         // 40 IPv6 + 8 + 16 + 16
      {1500, "::ffff:203.0.113.9", 1440},  // an IPv4-mapped peer is reached over IPv4
      {1280, "2001:db8::9", 1200},         // the IPv6 minimum
      {1492, "198.51.100.1", 1432},        // PPPoE
      {576, "198.51.100.1", 516},
      {60, "198.51.100.1", 0},  // nothing fits
      {0, "2001:db8::9", 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1);
    EXPECT_EQ(OverlayMTU(cases[i].pathMTU, Addr::MustParse(cases[i].remote)), cases[i].want);
  }
}

TEST(PathMTU, APlayerIsWarnedAboutWhenTheBiggestPacketForThemDoesNotCrossWhole) {
  const Addr bo = Addr::MustParse("100.64.0.8"), cy = Addr::MustParse("100.64.0.9");
  const AddrPort v4 = AddrPort::MustParse("203.0.113.8:4242");
  const AddrPort v6 = AddrPort::MustParse("[2001:db8::8]:4242");
  using W = ipc::MTUWarning;
  struct Case {
    int pathMTU;  // the kernel's answer; 0: it has none
    AddrPort remote;
    Addr copyTo;                // who got the fan-out copy
    uint32_t copy;              // its size, 0: no copy
    std::chrono::seconds age;   // how long ago
    std::optional<W> want;      // for bo
  };
  const Case cases[] = {
      {1500, v4, bo, 0, 0s, std::nullopt},  // 1440 carries the device's 1300
      {1360, v4, bo, 0, 0s, std::nullopt},  // 1300: exactly
      {1359, v4, bo, 0, 0s, W{1299, 1300}},  // the device's MTU alone is too much
      {1200, v4, bo, 0, 0s, W{1140, 1300}},
      {1380, v6, bo, 0, 0s, std::nullopt},  // 1300 over IPv6
      {1379, v6, bo, 0, 0s, W{1299, 1300}},
      {1380, v4, bo, 1320, 0s, std::nullopt},  // a wrapped multicast copy of 1320 fits 1320
      {1379, v4, bo, 1320, 0s, W{1319, 1320}},
      {1379, v4, bo, 1320, 59s, W{1319, 1320}},  // still recent
      {1379, v4, bo, 1320, 60s, std::nullopt},   // forgotten
      {1379, v4, bo, 1200, 0s, std::nullopt},    // smaller than the device's MTU: changes nothing
      {1379, v4, cy, 1400, 0s, std::nullopt},    // another player's copy
      {0, v4, bo, 1400, 0s, std::nullopt},       // the path's MTU cannot be read
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1);
    const Case& c = cases[i];
    testsupport::FakeClock clock;
    std::vector<AddrPort> asked;
    PathMtuWatch w(
        1300,
        [&](const AddrPort& r) -> Result<int> {
          asked.push_back(r);
          if (c.pathMTU == 0) return Error::New("path mtu: connect: Network is unreachable");
          return c.pathMTU;
        },
        clock);
    const std::pair<Addr, uint32_t> taken[] = {{c.copyTo, c.copy}, {c.copyTo == bo ? cy : bo, 0}};
    w.NoteSent(taken);
    clock.Advance(c.age);
    EXPECT_EQ(w.Check(bo, c.remote), c.want);
    EXPECT_EQ(asked, std::vector<AddrPort>{c.remote}) << "the kernel is asked about the player's current address";
  }
}

TEST(PathMTU, BigCopiesKeepTheWarningUpWhileTheyComeAndAreForgottenAMinuteAfterTheLast) {
  const Addr bo = Addr::MustParse("100.64.0.8");
  const AddrPort remote = AddrPort::MustParse("203.0.113.8:4242");
  testsupport::FakeClock clock;
  PathMtuWatch w(1300, [](const AddrPort&) -> Result<int> { return 1370; }, clock);  // carries 1310
  auto note = [&](uint32_t size) {
    const std::pair<Addr, uint32_t> taken[] = {{bo, size}};
    w.NoteSent(taken);
  };
  note(1400);
  EXPECT_EQ(w.Check(bo, remote), (ipc::MTUWarning{1310, 1400}));
  clock.Advance(40s);
  note(1320);  // a smaller big copy: the biggest of the last minute still counts
  note(0);     // nothing since the last look
  EXPECT_EQ(w.Check(bo, remote), (ipc::MTUWarning{1310, 1400}));
  clock.Advance(59s);
  EXPECT_EQ(w.Check(bo, remote), (ipc::MTUWarning{1310, 1400}));
  clock.Advance(1s);
  EXPECT_EQ(w.Check(bo, remote), std::nullopt) << "a minute after the last big copy";
}

// What the check learns from the fan-out: per target the biggest copy made for it since the last
// look, whole, fragmented or wrapped.
TEST(PathMTU, TheFanoutHandsOverTheBiggestCopyPerTargetOnce) {
  const Addr a = Addr::MustParse("10.9.0.2"), b = Addr::MustParse("10.9.0.3"), c = Addr::MustParse("10.9.0.4");
  using Sizes = std::vector<std::pair<Addr, uint32_t>>;
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> packets;  // sent in this order
    Sizes want;
  };
  auto whole = [](const char* dst, size_t n) { return fanouttest::udp("10.9.0.1", dst, 7777, std::string(n, 'x')); };
  auto frags = [&](size_t n) { return fanouttest::fragment(whole("10.9.255.255", n), 1300); };
  const Case cases[] = {
      {"nothing sent", {}, {{a, 0}, {b, 0}}},
      {"two broadcasts", {whole("10.9.255.255", 100), whole("255.255.255.255", 500)}, {{a, 528}, {b, 528}}},
      {"fragments of one datagram", frags(3000), {{a, 1300}, {b, 1300}}},
      {"a game multicast, wrapped", {whole("239.1.2.3", 1272)}, {{a, 1320}, {b, 1320}}},
      {"a port the fan-out ignores", {fanouttest::udp("10.9.0.1", "10.9.255.255", 137, "x")}, {{a, 0}, {b, 0}}},
      {"unicast passes", {whole("10.9.0.2", 1272)}, {{a, 0}, {b, 0}}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1 << ": " << cases[i].name);
    Fanout f(Prefix::MustParse("10.9.0.0/16"), Addr::MustParse("10.9.0.1"), Logger());
    const Addr two[] = {a, b};
    f.SetPeers(two);
    std::vector<std::vector<uint8_t>> out;
    for (const auto& p : cases[i].packets) f.Expand(p, out);
    EXPECT_EQ(f.TakeLargest(), cases[i].want);
    EXPECT_EQ(f.TakeLargest(), (Sizes{{a, 0}, {b, 0}})) << "taken once";
  }

  // A new roster keeps what its remaining targets were sent.
  Fanout f(Prefix::MustParse("10.9.0.0/16"), Addr::MustParse("10.9.0.1"), Logger());
  const Addr two[] = {a, b}, next[] = {b, c};
  f.SetPeers(two);
  std::vector<std::vector<uint8_t>> out;
  f.Expand(whole("10.9.255.255", 900), out);
  f.SetPeers(next);
  EXPECT_EQ(f.TakeLargest(), (Sizes{{b, 928}, {c, 0}}));
}

// --- The kernel's view, in namespaces -----------------------------------------------------------

// Runs `argv` in `ns`; a failure names the command and its output.
::testing::AssertionResult run(const NetNs& ns, const std::vector<std::string>& argv) {
  auto r = ns.Run(argv);
  if (r.status == 0) return ::testing::AssertionSuccess();
  std::string cmd;
  for (const auto& a : argv) cmd += a + " ";
  return ::testing::AssertionFailure() << cmd << "-> " << r.status << ": " << r.out;
}

// A veth pair from `a` (10.77.0.1, fd77::1) to `b` (10.77.0.2, fd77::2), both ends up.
::testing::AssertionResult link(const NetNs& a, const NetNs& b, const std::string& name, int net) {
  const std::string peer = name + "p", n = std::to_string(net);
  for (auto r : {run(a, {"ip", "link", "add", name, "type", "veth", "peer", "name", peer, "netns",
                        std::to_string(b.pid())}),
                 run(a, {"ip", "addr", "add", "10." + n + ".0.1/24", "dev", name}),
                 run(a, {"ip", "addr", "add", "fd" + n + "::1/64", "dev", name, "nodad"}),
                 run(a, {"ip", "link", "set", name, "up"}),
                 run(b, {"ip", "addr", "add", "10." + n + ".0.2/24", "dev", peer}),
                 run(b, {"ip", "addr", "add", "fd" + n + "::2/64", "dev", peer, "nodad"}),
                 run(b, {"ip", "link", "set", peer, "up"})}) {
    if (!r) return r;
  }
  return ::testing::AssertionSuccess();
}

int pathMTUFrom(const NetNs& ns, const char* remote) {
  NetNs::Enter in(ns);
  if (!in.ok()) return -1;
  auto mtu = QueryPathMTU(AddrPort::MustParse(remote));
  return mtu ? *mtu : -1;
}

// Sends one datagram of `size` bytes (IPv4 header included) with "don't fragment" from `ns` to
// `to`, as a tunnel would; the kernel learns a smaller path from the answer of a router.
bool sendWhole(const NetNs& ns, const char* to, size_t size) {
  NetNs::Enter in(ns);
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (!in.ok() || fd < 0) return false;
  int pmtu = IP_PMTUDISC_PROBE;  // send whatever the kernel believes: the router must answer
  ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &pmtu, sizeof pmtu);
  auto dst = AddrPort::MustParse(to);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(dst.port());
  auto b = dst.addr().As4();
  std::memcpy(&sa.sin_addr, b.data(), 4);
  std::vector<char> body(size - 28, 'x');
  bool ok = ::sendto(fd, body.data(), body.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
            static_cast<ssize_t>(body.size());
  ::close(fd);
  return ok;
}

TEST(PathMTUKernel, TheCheckSeesALinkNarrowedARouteCappedAndWhatARouterAnswered) {
  if (!tovek::testing::HaveRoot()) GTEST_SKIP() << "needs root for network namespaces";
  // player -- router -- friend: the player's own link, then the router's link to the friend.
  NetNs player, router, friendNs;
  ASSERT_TRUE(player.ok() && router.ok() && friendNs.ok());
  ASSERT_TRUE(link(player, router, "pr", 77));
  ASSERT_TRUE(link(router, friendNs, "rf", 78));
  ASSERT_TRUE(run(router, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}));
  ASSERT_TRUE(run(player, {"ip", "route", "add", "10.78.0.0/24", "via", "10.77.0.2"}));
  ASSERT_TRUE(run(friendNs, {"ip", "route", "add", "10.77.0.0/24", "via", "10.78.0.1"}));

  const Addr bo = Addr::MustParse("100.64.0.8");
  const char* next = "10.77.0.2:4242";
  const char* next6 = "[fd77::2]:4242";
  const char* far = "10.78.0.2:4242";
  EXPECT_EQ(pathMTUFrom(player, next), 1500);
  EXPECT_EQ(pathMTUFrom(player, next6), 1500);
  EXPECT_EQ(pathMTUFrom(player, far), 1500);
  {
    NetNs::Enter in(player);
    ASSERT_TRUE(in.ok());
    PathMtuWatch w(1300);
    EXPECT_EQ(w.Check(bo, AddrPort::MustParse(next)), std::nullopt);
  }

  // 1. The player's own link narrows: both families see it, and the check warns.
  ASSERT_TRUE(run(player, {"ip", "link", "set", "pr", "mtu", "1280"}));
  EXPECT_EQ(pathMTUFrom(player, next), 1280);
  EXPECT_EQ(pathMTUFrom(player, next6), 1280);
  {
    NetNs::Enter in(player);
    ASSERT_TRUE(in.ok());
    PathMtuWatch w(1300);
    EXPECT_EQ(w.Check(bo, AddrPort::MustParse(next)), (ipc::MTUWarning{1220, 1300}));
    EXPECT_EQ(w.Check(bo, AddrPort::MustParse(next6)), (ipc::MTUWarning{1200, 1300}));
  }
  ASSERT_TRUE(run(player, {"ip", "link", "set", "pr", "mtu", "1500"}));

  // 2. A route with an MTU of its own.
  ASSERT_TRUE(run(player, {"ip", "route", "replace", "10.78.0.0/24", "via", "10.77.0.2", "mtu", "lock", "1400"}));
  EXPECT_EQ(pathMTUFrom(player, far), 1400);
  EXPECT_EQ(pathMTUFrom(player, next), 1500) << "the other route keeps its link's MTU";
  ASSERT_TRUE(run(player, {"ip", "route", "replace", "10.78.0.0/24", "via", "10.77.0.2"}));

  // 3. The router's link to the friend is narrower: a whole 1400-byte datagram earns a
  // "fragmentation needed" from the router, and the kernel keeps the smaller MTU for that path.
  ASSERT_TRUE(run(router, {"ip", "link", "set", "rf", "mtu", "1300"}));
  EXPECT_EQ(pathMTUFrom(player, far), 1500) << "nothing learned yet";
  ASSERT_TRUE(sendWhole(player, far, 1400));
  int learned = -1;
  for (auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;) {
    if ((learned = pathMTUFrom(player, far)) == 1300) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(learned, 1300);
  EXPECT_EQ(pathMTUFrom(player, next), 1500) << "only the path through the router";
  NetNs::Enter in(player);
  ASSERT_TRUE(in.ok());
  PathMtuWatch w(1300);
  EXPECT_EQ(w.Check(bo, AddrPort::MustParse(far)), (ipc::MTUWarning{1240, 1300}));
}

}  // namespace
}  // namespace tovek::tovekd::mesh
