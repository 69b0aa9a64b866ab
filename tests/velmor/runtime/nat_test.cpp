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
// initiator's log line for the completed handshake. Needs root; every namespace and process goes
// with the test.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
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

// What each NAT does on its outside interface "wan".
enum class natKind { fullCone, symmetric };

std::string natRules(natKind k, const std::string& inside) {
  std::string r = "table ip nat {\n";
  if (k == natKind::fullCone) {
    // One mapping for everyone, open to everyone: the player's port forwarded as it is.
    r += "  chain pre { type nat hook prerouting priority dstnat; iifname \"wan\" udp dport " + std::to_string(kPort) +
         " dnat to " + inside + ":" + std::to_string(kPort) + "; }\n";
    r += "  chain post { type nat hook postrouting priority srcnat; oifname \"wan\" masquerade; }\n";
  } else {
    // A fresh random port per destination, and only replies come back in.
    r += "  chain post { type nat hook postrouting priority srcnat; oifname \"wan\" masquerade random; }\n";
  }
  return r + "}\n";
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

  // A player on 192.168.<n>.2 behind a NAT of `kind` whose outside address is 10.77.<n>.2.
  void player(const std::string& name, const std::string& vpn, int n, natKind kind) {
    auto nat = std::make_unique<NetNs>();
    host& h = hosts[name];
    h.ns = std::make_unique<NetNs>();
    h.vpn = vpn;
    link(*router, *nat, "r-" + name, "wan", "10.77." + std::to_string(n));
    link(*nat, *h.ns, "lan", "eth0", "192.168." + std::to_string(n));
    run(*nat, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
    const fs::path rules = dir / (name + ".nft");
    std::ofstream(rules) << natRules(kind, "192.168." + std::to_string(n) + ".2");
    run(*nat, {"nft", "-f", rules.string()});
    nats.push_back(std::move(nat));

    Options o = common();
    o.staticHosts[kLighthouse] = AddrPort(Addr::MustParse("10.77.1.2"), kPort);
    o.lighthouses = {kLighthouse};
    o.lighthouseExtra = "  interval: 60\n";
    o.extra += "relay:\n  relays: [\"" + kLighthouse + "\"]\n";
    start(name, h, net.Yaml(vpn, o));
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

  // The path of `who`'s tunnel to `peer` as its completed handshake reports it.
  std::string path(const std::string& who, const std::string& peer) {
    std::string path;
    std::istringstream lines(readFile(hosts.at(who).log));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("Handshake message received") == std::string::npos || line.find(hosts.at(peer).vpn) == std::string::npos) {
        continue;
      }
      path = line.find("(relayed)") != std::string::npos ? "relay" : "direct";
    }
    return path;
  }

  Net net;
  fs::path dir;
  std::unique_ptr<NetNs> router;
  std::vector<std::unique_ptr<NetNs>> nats;
  std::map<std::string, host> hosts;
};

struct natCase {
  const char* name;
  natKind kind;
  const char* path;
};

class NatMatrix : public NatNetwork, public ::testing::WithParamInterface<natCase> {};

TEST_P(NatMatrix, TheTunnelComesUpAndReportsItsPath) {
  const natCase& c = GetParam();
  lighthouse();
  player("alice", "10.42.0.2", 2, c.kind);
  player("bob", "10.42.0.3", 3, c.kind);
  auto first = ping("alice", "bob", 30);
  ASSERT_TRUE(first) << "no tunnel";
  EXPECT_TRUE(ping("bob", "alice", 10));
  EXPECT_EQ(path("alice", "bob"), c.path);
  std::cout << "[ nat ] " << c.name << ": " << path("alice", "bob") << ", first answer after " << first->count()
            << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(Pairs, NatMatrix,
                         ::testing::Values(natCase{"both full cone", natKind::fullCone, "direct"},
                                           natCase{"both symmetric", natKind::symmetric, "relay"}),
                         [](const auto& info) { return info.param.kind == natKind::fullCone ? "FullCone" : "Symmetric"; });

}  // namespace
}  // namespace tovek::velmor::rttest
