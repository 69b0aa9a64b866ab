// The lighthouse the server runs in its own process: its settings, its place in every enrollment
// and in the address plan, and a real `velmor` node, configured from an enrollment the way the
// service renders its engine document, completing a handshake with it over loopback.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "coord/coord_fixture.h"
#include "coord/coordinator.h"
#include "support/log_capture.h"
#include "tovekd/coord_client.h"
#include "tovekd/mesh/keys.h"
#include "tovekd/mesh/velmor_options.h"

namespace tovek::coord::testing {
namespace {

using tovekd::coordClient;
namespace fs = std::filesystem;

// Whether a UDP socket can be bound on 127.0.0.1:`port` right now.
bool portFree(uint16_t port) {
  // Tests by binding and closing again, so the answer can be outdated as soon as it is returned.
  int fd = BindLoopbackUDP(port);
  if (fd >= 0) ::close(fd);
  return fd >= 0;
}

std::string readLog(const fs::path& p) {
  // A file that is not there yet reads as an empty string, so a caller can poll before the process
  // has written anything.
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// True when some line of `text` holds every needle.
bool lineWith(const std::string& text, std::initializer_list<std::string_view> needles) {
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    bool all = true;
    // All needles must be on the same line; a message on one line and an address on another do not
    // count.
    for (auto n : needles) all = all && line.find(n) != std::string::npos;
    if (all) return true;
  }
  return false;
}

Config lighthouseConfig(const fs::path& dir, uint16_t port) {
  Config cfg = TestConfig(dir);
  cfg.lighthouses = {api::Lighthouse{"100.64.0.2", {"192.0.2.1:4242"}}};
  cfg.relays = {"100.64.0.2"};
  cfg.embeddedLighthouse.listen = fmt::format("127.0.0.1:{}", port);
  cfg.embeddedLighthouse.endpoints = {fmt::format("127.0.0.1:{}", port)};
  return cfg;
}

TEST(EmbeddedLighthouse, SettingsAreChecked) {
  struct Case {
    std::string listen;
    std::vector<std::string> endpoints;
    std::vector<std::string> listedLighthouses;  // overlay addresses
    std::string want;                            // "" for valid
  };
  const Case cases[] = {
      {"0.0.0.0:4242", {"lh.example.net:4242"}, {"100.64.0.9"}, ""},
      {":4242", {"192.0.2.7:4242", "[2001:db8::7]:4242"}, {}, ""},
      {"0.0.0.0", {"lh.example.net:4242"}, {}, "listen \"0.0.0.0\" is not address:port"},
      {"0.0.0.0:0", {"lh.example.net:4242"}, {}, "with a port from 1 to 65535"},
      {"0.0.0.0:70000", {"lh.example.net:4242"}, {}, "with a port from 1 to 65535"},
      {"0.0.0.0:4242", {}, {}, "needs endpoints"},
      {"0.0.0.0:4242", {":4242"}, {}, "endpoint \":4242\" is not host:port"},
      {"0.0.0.0:4242", {"lh.example.net"}, {}, "endpoint \"lh.example.net\" is not host:port"},
      {"0.0.0.0:4242", {"lh.example.net:4242"}, {"100.64.0.1"}, "100.64.0.1 is its address"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    Config cfg = TestConfig(dir.path);
    cfg.lighthouses.clear();
    cfg.relays.clear();
    for (const auto& ip : c.listedLighthouses) cfg.lighthouses.push_back(api::Lighthouse{ip, {"192.0.2.1:4242"}});
    cfg.embeddedLighthouse.listen = c.listen;
    cfg.embeddedLighthouse.endpoints = c.endpoints;
    // Only the settings are checked and no server is started, so the ports in the cases need not
    // be free.
    Error e = Validate(cfg);
    if (c.want.empty()) {
      EXPECT_FALSE(e) << e.Message();
    } else {
      ASSERT_TRUE(e);
      EXPECT_TRUE(e.Message().starts_with("embedded lighthouse: ")) << e.Message();
      // The cases name just the part of the message that tells the failures apart; the common
      // prefix is checked above.
      EXPECT_NE(e.Message().find(c.want), std::string::npos) << e.Message();
    }
  }
  // A relay listed at its address is refused as well.
  Config cfg = lighthouseConfig(dir.path, 4242);
  cfg.relays = {"100.64.0.1"};
  EXPECT_NE(Validate(cfg).Message().find("100.64.0.1 is its address"), std::string::npos);
}

// Starts the server with its lighthouse, enrolls a device, turns the answer into a node
// configuration and runs the real binary with it. The handshake is then looked for in both logs,
// and both processes must shut down in good order.
TEST(EmbeddedLighthouse, EnrollmentsNameItAndAVelmorNodeHandshakesWithIt) {
  const fs::path velmor = fs::path(TOVEK_BINARY_DIR) / "src/velmor/cmd/velmor/velmor";
  ASSERT_TRUE(fs::exists(velmor)) << velmor;
  TempDir dir;
  // The port has to be known before the start because it goes into the endpoint that enrollments
  // hand out. It is not held in between, so another process could still take it.
  const uint16_t port = FreeUDPPort();
  ASSERT_NE(port, 0);
  tovek::testlog::LogCapture log;
  auto server = Coordinator::Start(lighthouseConfig(dir.path, port), log.logger());
  ASSERT_TRUE(server) << server.error().Message();
  EXPECT_FALSE(portFree(port)) << "the lighthouse does not hold its port";

  auto keys = tovekd::mesh::GenerateKeypair();
  ASSERT_TRUE(keys) << keys.error().Message();
  auto e = coordClient(fmt::format("http://127.0.0.1:{}", (*server)->Port()))
               .enroll(Context::Background(), SignIn("alice"),
                       api::EnrollRequest{NewDeviceID(), "desk", keys->publicKeyPEM, ""});
  ASSERT_TRUE(e) << e.error().Message();
  const std::string endpoint = fmt::format("127.0.0.1:{}", port);
  // The embedded lighthouse comes first, followed by the configured ones, and the relays keep the
  // same order.
  const std::vector<api::Lighthouse> lighthouses = {{"100.64.0.1", {endpoint}}, {"100.64.0.2", {"192.0.2.1:4242"}}};
  EXPECT_EQ(e->Lighthouses, lighthouses);
  EXPECT_EQ(e->Relays, (std::vector<std::string>{"100.64.0.1", "100.64.0.2"}));
  EXPECT_NE(e->OverlayIP, "100.64.0.1");
  EXPECT_NE(e->OverlayIP, "100.64.0.2");

  // The node's document as the service renders it, on loopback and without a tun device.
  auto o = tovekd::mesh::meshOptions(*e, tovekd::mesh::SecretText(keys->privateKeyPEM));
  // Any free port will do for the node, since it is the side that contacts the lighthouse.
  o.Listen = "127.0.0.1:0";
  o.TunDisabled = true;
  auto doc = o.YAML();
  ASSERT_TRUE(doc) << doc.error().Message();
  const fs::path config = dir.path / "node.yml", nodeLog = dir.path / "node.log";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the node reads it.
  std::ofstream(config) << *doc;

  const pid_t pid = SpawnLogged({velmor.string(), "-config", config.string()}, nodeLog);
  ASSERT_GT(pid, 0);
  // Ends the node if the test stops early; only ever a positive pid (kill(-1) would be everyone).
  struct reaper {
    pid_t pid;
    ~reaper() {
      if (pid <= 0) return;
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } killNode{pid};

  // The node's update to its lighthouse opens the tunnel: both sides log the handshake.
  bool done = false;
  // Polls up to 150 times with 100 ms between, about 15 seconds, and stops as soon as both logs
  // show the handshake.
  for (int i = 0; i < 150 && !done; ++i) {
    done = lineWith(readLog(nodeLog), {"Handshake message received", "100.64.0.1"}) &&
           log.Count("Handshake message received") > 0;
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(done) << "node:\n" << readLog(nodeLog);
  // The enrolled address must appear in the server's log, which ties the handshake to this device.
  EXPECT_EQ(log.Matching(e->OverlayIP).empty(), false);
  for (const auto& l : log.Matching("Handshake message received")) EXPECT_NE(l.find("component=velmor"), std::string::npos) << l;

  ::kill(pid, SIGTERM);
  int st = 0;
  ASSERT_EQ(::waitpid(pid, &st, 0), pid);
  // The process has been reaped and its ID may be given to another one, so the guard must no
  // longer signal it.
  killNode.pid = 0;
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << readLog(nodeLog);
  (*server)->Stop();
  EXPECT_TRUE(portFree(port)) << "the lighthouse's socket outlived the server";
}

TEST(EmbeddedLighthouse, ADeviceHoldingTheFirstAddressMovesWhenItIsTurnedOn) {
  TempDir dir;
  Config plain = TestConfig(dir.path);
  plain.lighthouses.clear();
  plain.relays.clear();
  const std::string token = SignIn("alice"), id = NewDeviceID(), key = NewDeviceKey().publicPEM;
  std::string before;
  {
    // The block ends this server before the second one starts on the same data directory.
    auto server = Coordinator::Start(plain, Logger());
    ASSERT_TRUE(server) << server.error().Message();
    auto e = coordClient(fmt::format("http://127.0.0.1:{}", (*server)->Port()))
                 .enroll(Context::Background(), token, api::EnrollRequest{id, "desk", key, ""});
    ASSERT_TRUE(e) << e.error().Message();
    before = e->OverlayIP;
  }
  ASSERT_EQ(before, "100.64.0.1");
  const uint16_t port = FreeUDPPort();
  Config withLighthouse = plain;
  withLighthouse.embeddedLighthouse.listen = fmt::format("127.0.0.1:{}", port);
  withLighthouse.embeddedLighthouse.endpoints = {withLighthouse.embeddedLighthouse.listen};
  auto server = Coordinator::Start(withLighthouse, Logger());
  ASSERT_TRUE(server) << server.error().Message();
  coordClient c(fmt::format("http://127.0.0.1:{}", (*server)->Port()));
  auto moved = c.enroll(Context::Background(), token, api::EnrollRequest{id, "desk", key, ""});
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_NE(moved->OverlayIP, "100.64.0.1");
  // A second enrollment tells a lasting move from an address chosen anew each time.
  auto again = c.enroll(Context::Background(), token, api::EnrollRequest{id, "desk", key, ""});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->OverlayIP, moved->OverlayIP) << "the new address stays with the device";
}

TEST(EmbeddedLighthouse, AStartFailureStopsTheServerStart) {
  TempDir dir;
  uint16_t taken = 0;
  // The socket stays open during the start, so the lighthouse cannot bind its port, and the whole
  // server start has to report that failure instead of running without it.
  int fd = BindLoopbackUDP(0, &taken);
  ASSERT_GE(fd, 0);
  auto server = Coordinator::Start(lighthouseConfig(dir.path, taken), Logger());
  ::close(fd);
  ASSERT_FALSE(server);
  EXPECT_TRUE(server.error().Message().starts_with("embedded lighthouse: start velmor: ")) << server.error().Message();
}

}  // namespace
}  // namespace tovek::coord::testing
