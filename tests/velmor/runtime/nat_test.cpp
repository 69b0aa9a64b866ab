// The `velmor` program behind NATs made with nftables, each player in a namespace behind its
// own NAT namespace, a lighthouse that also relays on the public side:
//
//   player-a (192.168.2.2) -- nat-a (wan 10.77.2.2) --+
//                                                      router -- lighthouse (10.77.1.2)
//   player-b (192.168.3.2) -- nat-b (wan 10.77.3.2) --+
//
// Behind full-cone NATs the players punch through and go direct; behind symmetric NATs (a new
// random port per destination) nothing direct gets through, and the tunnel runs through the
// relay. Either way the players ping each other over the overlay; the path is read from the
// initiator's log line for the completed handshake. The whole matrix of NAT kinds (no NAT, full
// cone, address-restricted, port-restricted, symmetric, two NATs in a row) runs only with
// TOVEK_NAT_MATRIX set (bench/nat_matrix.sh); it prints one "[ nat ]" line per pair. A NAT that
// empties its connection table or moves to another public address under a running tunnel is
// timed until traffic flows again ("[ nat change ]" lines). Needs root and conntrack; every
// namespace and process goes with the test.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/netns/netns.h"
#include "velmor/runtime/harness.h"

namespace tovek::velmor::rttest {
namespace {

namespace fs = std::filesystem;
using tovek::testing::NetNs;
using tovek::testing::NsProcess;

const std::string kVelmor = TOVEK_BINARY_DIR "/src/velmor/cmd/velmor/velmor";
const std::string kLighthouse = "10.42.0.100";
constexpr uint16_t kPort = 4242;

// What each NAT does on its outside interface "wan" (a double NAT is two port-restricted ones).
enum class natKind { none, fullCone, addressRestricted, portRestricted, symmetric, doubleNat };

const char* kindName(natKind k) {
  switch (k) {
    case natKind::none: return "no NAT";
    case natKind::fullCone: return "full cone";
    case natKind::addressRestricted: return "address-restricted";
    case natKind::portRestricted: return "port-restricted";
    case natKind::symmetric: return "symmetric";
    case natKind::doubleNat: return "double NAT";
  }
  return "?";
}

// nftables rules for a NAT whose inside host is `inside`; empty for none. A restricted NAT drops
// what nobody inside asked for before the kernel keeps a connection entry for it: an entry left
// by an unanswered packet from outside would take the port a later mapping wants.
std::string natRules(natKind k, const std::string& inside) {
  const std::string port = std::to_string(kPort);
  const std::string post = "  chain post { type nat hook postrouting priority srcnat; oifname \"wan\" masquerade";
  const std::string guard = "  chain guard { type filter hook prerouting priority -150; iifname \"wan\" ct state new ";
  switch (k) {
    case natKind::none:
      return "";
    case natKind::fullCone:
      // One mapping for everyone, open to everyone: the player's port forwarded as it is.
      return "table ip nat {\n  chain pre { type nat hook prerouting priority dstnat; iifname \"wan\" udp dport " +
             port + " dnat to " + inside + ":" + port + "; }\n" + post + "; }\n}\n";
    case natKind::addressRestricted:
      // Open to any port of an address the player has sent to.
      return "table ip nat {\n  set contacted { type ipv4_addr; flags dynamic,timeout; timeout 2m; }\n"
             "  chain seen { type filter hook forward priority filter; iifname \"lan\" update @contacted { ip daddr }; }\n" +
             guard + "ip saddr != @contacted drop; }\n"
             "  chain pre { type nat hook prerouting priority dstnat; iifname \"wan\" udp dport " +
             port + " dnat to " + inside + ":" + port + "; }\n" + post + "; }\n}\n";
    case natKind::portRestricted:
    case natKind::doubleNat:
      // The kernel's own: one mapping per inside port, replies only.
      return "table ip nat {\n" + guard + "drop; }\n" + post + "; }\n}\n";
    case natKind::symmetric:
      // A fresh random port per destination, and only replies come back in.
      return "table ip nat {\n" + guard + "drop; }\n" + post + " random; }\n}\n";
  }
  return "";
}

std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

struct host {
  std::unique_ptr<NetNs> ns;
  std::unique_ptr<NsProcess> proc;
  std::string vpn;
  fs::path log;
};

class NatNetwork : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!tovek::testing::HaveRoot()) GTEST_SKIP() << "needs root (network namespaces)";
    router = std::make_unique<NetNs>();
    ASSERT_TRUE(router->ok());
    if (router->Run({"nft", "--version"}).status != 0) GTEST_SKIP() << "needs nftables";
    ASSERT_TRUE(fs::exists(kVelmor)) << kVelmor;
    dir = fs::temp_directory_path() / ("velmor-nat-test-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    ASSERT_EQ(router->Run({"sysctl", "-qw", "net.ipv4.ip_forward=1"}).status, 0);
  }

  void TearDown() override {
    for (auto& [name, h] : hosts) {
      if (HasFailure() && fs::exists(h.log)) std::cerr << "---- " << name << "\n" << readFile(h.log);
      h.proc.reset();
    }
    hosts.clear();
    outerNat.clear();
    nats.clear();
    router.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }

  // Joins `inner` to `outer` with a veth pair (`outerName` in outer, `innerName` in inner) on
  // subnet.0/24: outer .1, inner .2, inner's default route through outer.
  void link(const NetNs& outer, const NetNs& inner, const std::string& outerName, const std::string& innerName,
            const std::string& subnet) {
    run(outer, {"ip", "link", "add", outerName, "type", "veth", "peer", "name", innerName, "netns",
                std::to_string(inner.pid())});
    run(outer, {"ip", "addr", "add", subnet + ".1/24", "dev", outerName});
    run(outer, {"ip", "link", "set", outerName, "up"});
    run(inner, {"ip", "addr", "add", subnet + ".2/24", "dev", innerName});
    run(inner, {"ip", "link", "set", innerName, "up"});
    run(inner, {"ip", "route", "add", "default", "via", subnet + ".1"});
  }

  void run(const NetNs& ns, const std::vector<std::string>& argv) {
    auto o = ns.Run(argv);
    EXPECT_EQ(o.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << o.out;
  }

  // Starts the engine program in `h` with the document `yaml`.
  void start(const std::string& name, host& h, const std::string& yaml) {
    const fs::path cfg = dir / (name + ".yml");
    std::ofstream(cfg) << yaml;
    h.log = dir / (name + ".log");
    h.proc = std::make_unique<NsProcess>(
        *h.ns, std::vector<std::string>{"sh", "-c", "exec \"$0\" -config \"$1\" >>\"$2\" 2>&1", kVelmor,
                                        cfg.string(), h.log.string()});
  }

  Options common() {
    Options o;
    o.listenHost = "0.0.0.0";
    o.listenPort = kPort;
    o.extra = "tun:\n  dev: vlm0\n  mtu: 1300\nlogging:\n  level: debug\npunchy:\n  punch: true\n  respond: true\n";
    return o;
  }

  void lighthouse() {
    host& h = hosts["lighthouse"];
    h.ns = std::make_unique<NetNs>();
    h.vpn = kLighthouse;
    link(*router, *h.ns, "r-lh", "eth0", "10.77.1");
    Options o = common();
    o.extra += "lighthouse:\n  am_lighthouse: true\nrelay:\n  am_relay: true\n";
    start("lighthouse", h, net.Yaml(kLighthouse, o));
  }

  // A player on 192.168.<n>.2 behind a NAT of `kind` whose outside address is 10.77.<n>.2 (a
  // double NAT puts a second one on 172.16.<n>.0/24 between them).
  void player(const std::string& name, const std::string& vpn, int n, natKind kind) {
    const std::string sn = std::to_string(n);
    host& h = hosts[name];
    h.ns = std::make_unique<NetNs>();
    h.vpn = vpn;
    NetNs& wan = *nats.emplace_back(std::make_unique<NetNs>());
    outerNat[name] = &wan;
    link(*router, wan, "r-" + name, "wan", "10.77." + sn);
    NetNs* lanSide = &wan;
    if (kind == natKind::doubleNat) {
      NetNs& inner = *nats.emplace_back(std::make_unique<NetNs>());
      link(wan, inner, "lan", "wan", "172.16." + sn);
      nat(wan, kind, name + "-outer", "172.16." + sn + ".2");
      lanSide = &inner;
    }
    link(*lanSide, *h.ns, "lan", "eth0", "192.168." + sn);
    nat(*lanSide, kind, name, "192.168." + sn + ".2");
    // Without a NAT the player's own subnet is routed.
    if (kind == natKind::none) run(*router, {"ip", "route", "add", "192.168." + sn + ".0/24", "via", "10.77." + sn + ".2"});

    Options o = common();
    o.staticHosts[kLighthouse] = AddrPort(Addr::MustParse("10.77.1.2"), kPort);
    o.lighthouses = {kLighthouse};
    o.lighthouseExtra = "  interval: " + std::to_string(lighthouseInterval) + "\n";
    o.extra += "relay:\n  relays: [\"" + kLighthouse + "\"]\n";
    start(name, h, net.Yaml(vpn, o));
  }

  // Forwarding in `ns`, with the NAT rules of `kind` for the host `inside`.
  void nat(const NetNs& ns, natKind kind, const std::string& name, const std::string& inside) {
    run(ns, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
    const std::string rules = natRules(kind, inside);
    if (rules.empty()) return;
    const fs::path file = dir / (name + ".nft");
    std::ofstream(file) << rules;
    run(ns, {"nft", "-f", file.string()});
  }

  // The lighthouse and two players, the time to alice's first answer from bob, and the path of
  // alice's tunnel then.
  struct result {
    std::optional<std::chrono::milliseconds> first;
    std::string path;
  };
  result pair(natKind a, natKind b) {
    lighthouse();
    player("alice", "10.42.0.2", 2, a);
    player("bob", "10.42.0.3", 3, b);
    result r;
    r.first = ping("alice", "bob", 30);
    r.path = path("alice", "bob");
    return r;
  }

  // Pings `to`'s overlay address from `from` until one answer or the deadline; the time taken.
  std::optional<std::chrono::milliseconds> ping(const std::string& from, const std::string& to, int seconds) {
    const auto begin = std::chrono::steady_clock::now();
    const auto end = begin + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (hosts.at(from).ns->Run({"ping", "-n", "-c", "1", "-W", "1", hosts.at(to).vpn}).status == 0) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
      }
    }
    return std::nullopt;
  }

  // The path of `who`'s tunnel to `peer` as its log tells: the sender of the last completed
  // handshake, or a direct address the tunnel roamed to since.
  std::string path(const std::string& who, const std::string& peer) {
    std::string path;
    std::istringstream lines(readFile(hosts.at(who).log));
    for (std::string line; std::getline(lines, line);) {
      if (line.find(hosts.at(peer).vpn) == std::string::npos) continue;
      if (line.find("Handshake message received") != std::string::npos) {
        path = line.find("(relayed)") != std::string::npos ? "relay" : "direct";
      } else if (line.find("Host roamed to new udp ip/port.") != std::string::npos) {
        path = "direct";
      }
    }
    return path;
  }

  Net net;
  int lighthouseInterval = 60;  // seconds between a player's updates to the lighthouse
  fs::path dir;
  std::unique_ptr<NetNs> router;
  std::vector<std::unique_ptr<NetNs>> nats;
  std::map<std::string, NetNs*> outerNat;  // a player's NAT on the public side
  std::map<std::string, host> hosts;
};

struct natCase {
  natKind kind;
  const char* path;
};

class NatMatrix : public NatNetwork, public ::testing::WithParamInterface<natCase> {};

TEST_P(NatMatrix, TheTunnelComesUpAndReportsItsPath) {
  const natCase& c = GetParam();
  result r = pair(c.kind, c.kind);
  ASSERT_TRUE(r.first) << "no tunnel";
  EXPECT_TRUE(ping("bob", "alice", 10));
  EXPECT_EQ(r.path, c.path);
  std::cout << "[ nat ] " << kindName(c.kind) << " | " << kindName(c.kind) << " | " << r.path << " | "
            << r.first->count() << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(Pairs, NatMatrix,
                         ::testing::Values(natCase{natKind::fullCone, "direct"}, natCase{natKind::symmetric, "relay"}),
                         [](const auto& info) { return info.param.kind == natKind::fullCone ? "FullCone" : "Symmetric"; });

TEST_F(NatNetwork, AVanishedPlayerIsTestedAndTornDownWithinTheUpkeepTimeOuts) {
  result r = pair(natKind::fullCone, natKind::fullCone);
  ASSERT_TRUE(r.first) << "no tunnel";
  const auto gone = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(hosts.at("bob").proc->pid(), SIGKILL), 0);
  hosts.at("bob").proc->Wait(5);

  // Alice keeps sending (each ping waits a second for its answer) until her tunnel is declared
  // dead: the first check may still count bob's last packets as alive, the next one (5 s on)
  // tests, deletion comes 10 s after that; each wait may run half a tick over.
  auto dead = [&] {
    std::istringstream lines(readFile(hosts.at("alice").log));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Tunnel status") != std::string::npos && line.find("dead") != std::string::npos &&
          line.find(hosts.at("bob").vpn) != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  while (!dead() && std::chrono::steady_clock::now() - gone < std::chrono::seconds(30)) ping("alice", "bob", 1);
  ASSERT_TRUE(dead());
  const auto took = std::chrono::steady_clock::now() - gone;
  EXPECT_GE(took, std::chrono::seconds(10));
  EXPECT_LE(took, std::chrono::seconds(24));
}

// What happens to alice's NAT while the tunnel carries traffic.
enum class natChange {
  flush,  // its connection table is emptied: the next packet out makes each mapping anew
  move,   // its public address moves to another on the same subnet (the table goes with it)
};

// Alice's NAT changes while `sender` pings the other player. A player that sends is found again
// by roaming: its first sealed packet from the new address moves the peer's (or the relay's)
// record of it. A player that only answers sends nothing until its next lighthouse update, which
// moves the lighthouse's record; a peer that had it direct must first declare that tunnel dead
// (a test after up to two checks, deletion after the pending-deletion interval, 10 to 24 s as
// for a vanished player) and handshake again with the address the update brought.
struct changeCase {
  const char* name;
  natKind kind;
  natChange change;
  const char* sender;
  int seconds;       // from the change to the first answer, at most
  const char* path;  // of alice's tunnel afterwards; null when either
};

constexpr int kUpdateInterval = 5;  // lighthouse.interval of the players here

class NatChange : public NatNetwork, public ::testing::WithParamInterface<changeCase> {};

TEST_P(NatChange, TheTunnelCarriesTrafficAgainWithinTheTimeOuts) {
  const changeCase& c = GetParam();
  if (router->Run({"conntrack", "--version"}).status != 0) GTEST_SKIP() << "needs conntrack";
  lighthouseInterval = kUpdateInterval;
  result r = pair(c.kind, c.kind);
  ASSERT_TRUE(r.first) << "no tunnel";
  ASSERT_TRUE(ping("bob", "alice", 10));
  ASSERT_EQ(path("alice", "bob"), c.kind == natKind::symmetric ? "relay" : "direct");

  NetNs& nat = *outerNat.at("alice");
  const auto changed = std::chrono::steady_clock::now();
  if (c.change == natChange::move) {
    run(nat, {"ip", "addr", "del", "10.77.2.2/24", "dev", "wan"});
    run(nat, {"ip", "addr", "add", "10.77.2.3/24", "dev", "wan"});
    run(nat, {"ip", "route", "replace", "default", "via", "10.77.2.1"});
    // The old address is gone for the router too, not just a cached neighbour.
    run(*router, {"ip", "neigh", "flush", "dev", "r-alice"});
  }
  run(nat, {"conntrack", "-F"});

  const std::string other = std::string(c.sender) == "alice" ? "bob" : "alice";
  const bool back = ping(c.sender, other, c.seconds + 1).has_value();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - changed);
  ASSERT_TRUE(back) << "no answer within " << c.seconds << " s";
  EXPECT_LE(took, std::chrono::seconds(c.seconds));
  EXPECT_TRUE(ping(other, c.sender, 5));
  if (c.path != nullptr) {
    EXPECT_EQ(path("alice", "bob"), c.path);
  }
  std::cout << "[ nat change ] " << c.name << " | " << c.sender << " | " << took.count() << " ms | "
            << path("alice", "bob") << "\n";
}

INSTANTIATE_TEST_SUITE_P(
    Mappings, NatChange,
    ::testing::Values(
        // A full-cone NAT forwards the player's port whatever its table holds.
        changeCase{"FullConeFlushed", natKind::fullCone, natChange::flush, "bob", 2, "direct"},
        changeCase{"FullConeMovedAliceSends", natKind::fullCone, natChange::move, "alice", 2, "direct"},
        changeCase{"FullConeMovedBobSends", natKind::fullCone, natChange::move, "bob", 24 + 4, nullptr},
        changeCase{"SymmetricMovedAliceSends", natKind::symmetric, natChange::move, "alice", 2, "relay"},
        changeCase{"SymmetricFlushedBobSends", natKind::symmetric, natChange::flush, "bob", kUpdateInterval + 3,
                   "relay"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every pair of kinds, each on a fresh network; one "[ nat ]" line per pair.
TEST_F(NatNetwork, FullMatrix) {
  if (std::getenv("TOVEK_NAT_MATRIX") == nullptr) GTEST_SKIP() << "set TOVEK_NAT_MATRIX (bench/nat_matrix.sh)";
  const natKind kinds[] = {natKind::none,           natKind::fullCone,  natKind::addressRestricted,
                           natKind::portRestricted, natKind::symmetric, natKind::doubleNat};
  for (size_t i = 0; i < std::size(kinds); ++i) {
    for (size_t j = i; j < std::size(kinds); ++j) {
      result r = pair(kinds[i], kinds[j]);
      // The hole punches come after a second; a relayed tunnel tries the direct candidates again
      // on its 1000th packet (counters.try_promote) and moves there when they answer.
      std::string settled = "-";
      if (r.first) {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        hosts.at("alice").ns->Run({"ping", "-n", "-q", "-i", "0.005", "-c", "1200", "-W", "1", hosts.at("bob").vpn});
        settled = path("alice", "bob");
      }
      std::cout << "[ nat ] " << kindName(kinds[i]) << " | " << kindName(kinds[j]) << " | "
                << (r.first ? r.path : "none") << " | " << (r.first ? std::to_string(r.first->count()) + " ms" : "-")
                << " | " << settled << std::endl;
      EXPECT_TRUE(r.first) << kindName(kinds[i]) << " with " << kindName(kinds[j]);
      TearDown();
      SetUp();
    }
  }
}

}  // namespace
}  // namespace tovek::velmor::rttest
