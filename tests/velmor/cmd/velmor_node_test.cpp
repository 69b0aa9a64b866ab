// The `velmor` program end to end: a lighthouse and nodes in their own network namespaces, on
// different underlay subnets joined by a router namespace, carrying real kernel traffic through
// their tun devices. Certificates come from the `velmor-cert` tool, as a person would make them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/netns/netns.h"

namespace {

namespace fs = std::filesystem;
using tovek::testing::NetNs;
using tovek::testing::NsProcess;

const std::string kVelmor = TOVEK_BINARY_DIR "/src/velmor/cmd/velmor/velmor";
const std::string kCertTool = TOVEK_BINARY_DIR "/src/velmor/cmd/velmor-cert/velmor-cert";
constexpr int kPort = 4242;

std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void writeFile(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }

// One player's machine: a namespace wired to the router on its own /24 (10.77.<n>.2, the router
// being .1), its certificate, configuration and, while it runs, the engine process.
struct Machine {
  std::string name;
  int subnet = 0;
  std::string overlay;  // without the prefix length
  std::unique_ptr<NetNs> ns;
  std::unique_ptr<NsProcess> proc;
  fs::path dir;

  std::string underlay() const { return "10.77." + std::to_string(subnet) + ".2"; }
  fs::path config() const { return dir / (name + ".yml"); }
  fs::path log() const { return dir / (name + ".log"); }
};

// Every scenario runs with each mode of the engine's device (tun.mode).
class VelmorNetwork : public ::testing::TestWithParam<const char*> {
 protected:
  void SetUp() override {
    if (!tovek::testing::HaveRoot()) GTEST_SKIP() << "needs root (network namespaces)";
    ASSERT_TRUE(fs::exists(kVelmor)) << kVelmor;
    dir = fs::temp_directory_path() / ("velmor-node-test-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    router = std::make_unique<NetNs>();
    ASSERT_TRUE(router->ok());
    ASSERT_EQ(router->Run({"sysctl", "-qw", "net.ipv4.ip_forward=1"}).status, 0);
    ASSERT_EQ(tool({"ca", "-name", "tovek-test", "-version", "2", "-out-crt", (dir / "ca.crt").string(), "-out-key",
                    (dir / "ca.key").string()}),
              "");
  }

  void TearDown() override {
    for (auto& [_, m] : machines) {
      if (HasFailure() && fs::exists(m.log())) std::cerr << "---- " << m.name << "\n" << readFile(m.log());
      m.proc.reset();
    }
    machines.clear();
    router.reset();
    if (!dir.empty()) fs::remove_all(dir);
  }

  // Runs velmor-cert; returns its output when it failed, "" when it succeeded.
  std::string tool(const std::vector<std::string>& args) {
    std::vector<std::string> argv{kCertTool};
    argv.insert(argv.end(), args.begin(), args.end());
    auto o = router->Run(argv);
    return o.status == 0 ? "" : "velmor-cert failed: " + o.out;
  }

  // Signs a certificate for `name` with the test CA (or `ca`, a prefix in the test directory),
  // keeping the node's key when it has one, as a renewal does.
  void sign(const std::string& name, const std::string& overlay, const std::string& groups,
            const std::string& ca = "ca", const std::string& duration = "") {
    const fs::path key = dir / (name + ".key"), pub = dir / (name + ".pub");
    if (!fs::exists(pub)) {
      ASSERT_EQ(tool({"keygen", "-out-key", key.string(), "-out-pub", pub.string()}), "");
    }
    std::vector<std::string> args{"sign", "-ca-crt", (dir / (ca + ".crt")).string(), "-ca-key",
                                  (dir / (ca + ".key")).string(), "-name", name, "-ip", overlay + "/24",
                                  "-in-pub", pub.string(), "-out-crt", (dir / (name + ".crt")).string()};
    if (!groups.empty()) args.insert(args.end(), {"-groups", groups});
    if (!duration.empty()) args.insert(args.end(), {"-duration", duration});
    ASSERT_EQ(tool(args), "");
  }

  Machine& add(const std::string& name, const std::string& overlay, const std::string& groups = "players") {
    Machine& m = machines[name];
    m.name = name;
    m.subnet = int(machines.size());
    m.overlay = overlay;
    m.dir = dir;
    m.ns = std::make_unique<NetNs>();
    const std::string sub = "10.77." + std::to_string(m.subnet) + ".";
    const std::string rside = "r-" + name;
    EXPECT_EQ(router->Run({"ip", "link", "add", rside, "type", "veth", "peer", "name", "eth0", "netns",
                           std::to_string(m.ns->pid())})
                  .status,
              0);
    EXPECT_EQ(router->Run({"ip", "addr", "add", sub + "1/24", "dev", rside}).status, 0);
    EXPECT_EQ(router->Run({"ip", "link", "set", rside, "up"}).status, 0);
    EXPECT_EQ(m.ns->Run({"ip", "addr", "add", sub + "2/24", "dev", "eth0"}).status, 0);
    EXPECT_EQ(m.ns->Run({"ip", "link", "set", "eth0", "up"}).status, 0);
    EXPECT_EQ(m.ns->Run({"ip", "route", "add", "default", "via", sub + "1"}).status, 0);
    if (!fs::exists(dir / (name + ".crt"))) sign(name, overlay, groups);
    return m;
  }

  // The configuration the service would write, with `extra` YAML appended at the top level.
  void configure(Machine& m, const std::string& extra = "") {
    const Machine& lh = machines.at("lighthouse");
    const bool amLighthouse = &m == &lh;
    std::string y;
    y += "pki:\n  ca: " + (dir / "ca.crt").string() + "\n  cert: " + (dir / (m.name + ".crt")).string() +
         "\n  key: " + (dir / (m.name + ".key")).string() + "\n";
    y += "static_host_map:\n  \"" + lh.overlay + "\": [\"" + lh.underlay() + ":" + std::to_string(kPort) + "\"]\n";
    y += "lighthouse:\n  am_lighthouse: " + std::string(amLighthouse ? "true" : "false") +
         "\n  interval: 60\n  hosts: " + (amLighthouse ? "[]" : "[\"" + lh.overlay + "\"]") + "\n";
    y += "listen:\n  host: 0.0.0.0\n  port: " + std::to_string(kPort) + "\n";
    y += "punchy:\n  punch: true\n  respond: true\n";
    y += "tun:\n  dev: vlm0\n  mtu: 1300\n  mode: " + std::string(GetParam()) + "\n";
    y += "routines: 1\n";
    y += "firewall:\n  outbound:\n    - {port: any, proto: any, host: any}\n"
         "  inbound:\n    - {port: any, proto: any, group: players}\n";
    y += "logging:\n  level: debug\n";
    y += extra;
    writeFile(m.config(), y);
  }

  void start(Machine& m) {
    if (!fs::exists(m.config())) configure(m);
    m.proc = std::make_unique<NsProcess>(
        *m.ns, std::vector<std::string>{"sh", "-c", "exec \"$0\" -config \"$1\" >>\"$2\" 2>&1", kVelmor,
                                        m.config().string(), m.log().string()});
  }

  // A lighthouse and the named nodes, all started.
  void network(const std::vector<std::pair<std::string, std::string>>& nodes) {
    start(add("lighthouse", "100.99.0.1"));
    for (const auto& [name, overlay] : nodes) start(add(name, overlay));
  }

  bool ping(const Machine& from, const Machine& to, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      if (from.ns->Run({"ping", "-n", "-c", "1", "-W", "1", to.overlay}).status == 0) return true;
    }
    return false;
  }

  // Sends `mib` MiB of random bytes over TCP from `from` to `to` and returns both ends' digests.
  std::pair<std::string, std::string> transfer(const Machine& from, const Machine& to, int mib) {
    const fs::path got = dir / "received.sha", sent = dir / "sent.sha", payload = dir / "payload";
    from.ns->Run({"sh", "-c", "head -c " + std::to_string(mib) + "M /dev/urandom >" + payload.string()});
    NsProcess server(*to.ns, {"sh", "-c",
                              "exec socat -u TCP-LISTEN:5001,reuseaddr,bind=" + to.overlay +
                                  " SYSTEM:'sha256sum >" + got.string() + "'"});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    from.ns->Run({"sh", "-c", "sha256sum <" + payload.string() + " >" + sent.string()});
    auto o = from.ns->Run({"sh", "-c", "timeout 60 socat -u FILE:" + payload.string() + " TCP:" + to.overlay + ":5001"});
    EXPECT_EQ(o.status, 0) << o.out;
    server.Wait(20);
    return {readFile(sent), readFile(got)};
  }

  fs::path dir;
  std::unique_ptr<NetNs> router;
  std::map<std::string, Machine> machines;
};

TEST_P(VelmorNetwork, NodesFindEachOtherThroughTheLighthouseAndCarryTraffic) {
  network({{"alice", "100.99.0.2"}, {"bob", "100.99.0.3"}});
  Machine &alice = machines.at("alice"), &bob = machines.at("bob");
  ASSERT_TRUE(ping(alice, bob, 20));
  EXPECT_TRUE(ping(bob, alice, 5));
  auto link = alice.ns->Run({"ip", "-d", "link", "show", "vlm0"});
  EXPECT_NE(link.out.find(std::string("tun type ") + GetParam()), std::string::npos) << link.out;
  auto [sent, received] = transfer(alice, bob, 8);
  EXPECT_FALSE(sent.empty());
  EXPECT_EQ(sent, received);
  // The peers learned each other's underlay address from the lighthouse, not from configuration.
  EXPECT_NE(readFile(alice.log()).find("Handshake message sent"), std::string::npos);
}

TEST_P(VelmorNetwork, OnlyTrustedPlayersOfTheGroupGetThrough) {
  // Another CA, an expired certificate, a blocklisted one and a stranger outside the group: none
  // of them reaches bob, while alice does.
  ASSERT_EQ(tool({"ca", "-name", "elsewhere", "-version", "2", "-out-crt", (dir / "other.crt").string(), "-out-key",
                  (dir / "other.key").string()}),
            "");
  sign("foreign", "100.99.0.10", "players", "other");
  sign("expired", "100.99.0.11", "players", "ca", "2s");
  sign("blocked", "100.99.0.12", "players");
  sign("stranger", "100.99.0.13", "guests");
  auto fp = router->Run({kCertTool, "print", "-json", "-path", (dir / "blocked.crt").string()});
  ASSERT_EQ(fp.status, 0) << fp.out;
  const std::string fingerprint = nlohmann::json::parse(fp.out).value("fingerprint", "");
  ASSERT_FALSE(fingerprint.empty()) << fp.out;

  start(add("lighthouse", "100.99.0.1"));
  Machine& bob = add("bob", "100.99.0.3");
  configure(bob);
  std::string y = readFile(bob.config());
  y.replace(y.find("pki:\n"), 5, "pki:\n  blocklist: [\"" + fingerprint + "\"]\n");
  writeFile(bob.config(), y);
  start(bob);
  start(add("alice", "100.99.0.2"));
  const std::map<std::string, std::string> outsiders{
      {"foreign", "100.99.0.10"}, {"expired", "100.99.0.11"}, {"blocked", "100.99.0.12"}, {"stranger", "100.99.0.13"}};
  for (const auto& [name, overlay] : outsiders) start(add(name, overlay));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // let the expired certificate lapse

  ASSERT_TRUE(ping(machines.at("alice"), bob, 20));
  for (const auto& [name, _] : outsiders) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ping(machines.at(name), bob, 4));
  }
}

TEST_P(VelmorNetwork, ReloadWithANewCertificateKeepsTrafficFlowing) {
  network({{"alice", "100.99.0.2"}, {"bob", "100.99.0.3"}});
  Machine &alice = machines.at("alice"), &bob = machines.at("bob");
  ASSERT_TRUE(ping(alice, bob, 20));
  // A renewed certificate for the same key, as the service's renewal produces.
  fs::remove(dir / "alice.crt");
  sign("alice", alice.overlay, "players", "ca", "48h");
  ASSERT_EQ(::kill(alice.proc->pid(), SIGHUP), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(ping(alice, bob, 10));
  EXPECT_TRUE(ping(bob, alice, 10));
  EXPECT_NE(readFile(alice.log()).find("Client certificate(s) refreshed from disk"), std::string::npos);
}

TEST_P(VelmorNetwork, AKilledNodeComesBackWithinSeconds) {
  network({{"alice", "100.99.0.2"}, {"bob", "100.99.0.3"}});
  Machine &alice = machines.at("alice"), &bob = machines.at("bob");
  ASSERT_TRUE(ping(alice, bob, 20));
  ASSERT_EQ(::kill(bob.proc->pid(), SIGKILL), 0);
  bob.proc->Wait(5);
  start(bob);
  EXPECT_TRUE(ping(alice, bob, 15));
}

TEST_P(VelmorNetwork, TerminationIsCleanAndExitsZero) {
  network({{"alice", "100.99.0.2"}});
  Machine& alice = machines.at("alice");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(::kill(alice.proc->pid(), SIGTERM), 0);
  auto o = alice.proc->Wait(10);
  EXPECT_EQ(o.status, 0) << readFile(alice.log());
  EXPECT_EQ(alice.ns->Run({"ip", "link", "show", "vlm0"}).status == 0, false) << "the tun device outlived the engine";
}

// With busy_poll each routine is one task serving the device and the socket; the traffic, the
// lighthouse beside it (which does not poll) and the shutdown behave as with a reader per direction.
TEST_P(VelmorNetwork, BusyPollingNodesCarryTrafficAndStopCleanly) {
  start(add("lighthouse", "100.99.0.1"));
  Machine& alice = add("alice", "100.99.0.2");
  Machine& bob = add("bob", "100.99.0.3");
  for (Machine* m : {&alice, &bob}) {
    configure(*m, "busy_poll: 200us\n");
    start(*m);
  }
  ASSERT_TRUE(ping(alice, bob, 20));
  auto [sent, received] = transfer(alice, bob, 8);
  EXPECT_FALSE(sent.empty());
  EXPECT_EQ(sent, received);
  ASSERT_EQ(::kill(alice.proc->pid(), SIGTERM), 0);
  auto o = alice.proc->Wait(10);
  EXPECT_EQ(o.status, 0);
  const std::string log = readFile(alice.log());
  EXPECT_NE(log.find("Using busy polling"), std::string::npos) << log;
  EXPECT_EQ(log.find("busy_poll is not supported"), std::string::npos) << log;
  EXPECT_NE(log.find("overlay reader is done"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Modes, VelmorNetwork, ::testing::Values("tun", "tap"),
                         [](const auto& info) { return std::string(info.param) == "tap" ? "Tap" : "Tun"; });

}  // namespace
