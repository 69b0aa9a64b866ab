// The whole product in network namespaces, for end-to-end scenarios: a "public" namespace with a
// real OpenID Connect provider and a real `tovek-coord` (its embedded lighthouse and relay on UDP
// 4242), and players, each a real `tovekd` in its own network, mount and UTS namespace (its own
// /run, so /run/tovek is the player's; its own state directory), all joined by a router namespace
// on subnets 10.78.<n>.0/24 (the public one is n = 0, the host being .2 and the router .1).
//
// The service accepts a plain-HTTP server and issuer only on 127.0.0.1, so each player namespace
// forwards 127.0.0.1:<port> of the server and the provider to the public host, where a second
// forwarder hands the connection to the loopback address the programs listen on.
//
// A scenario:
//   World w;                                   // ASSERT_FALSE(w.Start()) first
//   Player& a = **w.AddPlayer("alice");        // tovekd running, an app's hold request open
//   w.SignIn(a, "alice");                      // code flow at the provider, then POST /login
//   auto r = w.Post(a, "/room/create", R"({"name":"LAN night"})");
//   w.WaitStatus(a, [](const json& s) { return s["phase"] == "connected"; });
// Every process is ended by the destructor, in reverse order of start, also when a test fails;
// nothing outside the namespaces and the world's temporary directories is touched.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "support/netns/netns.h"
#include "support/oidc/oidc_provider_fixture.h"
#include "tovekd/harness.h"

namespace tovek::e2e {

using json = nlohmann::json;
using namespace std::chrono_literals;

struct WorldOptions {
  // The server's certificate lifetime (its minimum is one minute), for renewal scenarios.
  std::string certLifetime = "24h";
};

struct Player {
  std::string name;
  int subnet = 0;
  std::unique_ptr<tovek::testing::NetNs> ns;
  std::unique_ptr<tovekd::blackbox::TempDir> dir;  // control socket, stderr, state/, run/
  std::unique_ptr<tovekd::blackbox::Daemon> daemon;
  std::vector<std::unique_ptr<tovek::testing::NsProcess>> helpers;  // forwarders
  int holdFd = -1;  // the app's GET /hold, open while the player "has the app open"

  std::string underlay() const { return "10.78." + std::to_string(subnet) + ".2"; }
  std::string stateDir() const { return *dir / "state"; }
};

struct HttpAnswer {
  int status = 0;  // 0 when the request failed
  std::string body;
  json JSON() const;  // the body parsed; null when it is no JSON
};

class World {
 public:
  explicit World(WorldOptions opts = {});
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Router, public namespace, provider, server and forwarders. An error says what failed.
  Error Start();

  // A new player machine with tovekd running and a hold request open.
  Result<Player*> AddPlayer(const std::string& name);

  // Signs `user` in at the provider (the scripted code flow, as the app's browser sign-in) and
  // hands the tokens to the player's service with POST /login.
  HttpAnswer SignIn(Player& p, const std::string& user);
  HttpAnswer Post(Player& p, const std::string& path, const std::string& body = "");
  json Status(Player& p);
  // Polls GET /status every 100 ms until `pred` holds; the last status is kept in `last`.
  bool WaitStatus(Player& p, const std::function<bool(const json&)>& pred, std::chrono::milliseconds timeout,
                  json* last = nullptr);

  // Ends the player's hold request, as when the app is closed.
  void ReleaseHold(Player& p);
  // Closes a room on the server, as its operator would (tovek-coord close-room); "" on success,
  // else the command's output.
  std::string CloseRoom(const std::string& code);

  // Runs a command inside the player's network namespace.
  tovek::testing::NetNs::Output Run(Player& p, const std::vector<std::string>& argv);
  // Sends `mib` MiB of random bytes over TCP from one player's overlay address to the other's;
  // the SHA-256 lines of what was sent and what arrived.
  std::pair<std::string, std::string> Transfer(Player& from, Player& to, const std::string& toOverlay, int mib);

  // Everything the programs logged so far, for a failing test's output.
  std::string Logs() const;

  // The server's URL as the players see it, and the provider's issuer.
  std::string ServerURL() const;
  const std::string& Issuer() const { return issuer_; }
  const std::filesystem::path& Dir() const { return dir_; }

 private:
  Error forward(tovek::testing::NetNs& from, const std::string& bindAddr, const std::string& to, uint16_t port,
                std::vector<std::unique_ptr<tovek::testing::NsProcess>>& into);
  std::string linkTo(tovek::testing::NetNs& ns, const std::string& name, int subnet);

  WorldOptions opts_;
  std::filesystem::path dir_;
  std::unique_ptr<tovek::testing::NetNs> router_;
  std::unique_ptr<tovek::testing::NetNs> public_;
  std::unique_ptr<tovek::testing::OIDCProvider> provider_;
  std::unique_ptr<tovek::testing::NsProcess> coord_;
  std::vector<std::unique_ptr<tovek::testing::NsProcess>> publicHelpers_;
  std::map<std::string, std::unique_ptr<Player>> players_;
  std::vector<Player*> order_;
  std::string issuer_;
  uint16_t providerPort_ = 0;
  int nextSubnet_ = 1;
};

// The public namespace's address and the ports of the server and its lighthouse.
inline constexpr const char* kPublicHost = "10.78.0.2";
inline constexpr uint16_t kServerPort = 8080;
inline constexpr uint16_t kLighthousePort = 4242;

}  // namespace tovek::e2e
