// Fakes for in-process session tests: a coordination server on loopback that enrolls devices (and
// can refuse, close rooms or answer with bad data), an engine that records what it was asked to do
// instead of creating a tun device, and the signed-in state the daemon starts from.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/api.h"
#include "support/http/test_http_server.h"
#include "tovekd/daemon.h"
#include "tovekd/mesh/node.h"

namespace tovek::tovekd::fakes {

// Overlay addresses of enrollments: on loopback, so the pinger binds for real.
inline constexpr char kNetwork[] = "127.77.0.0/16";
inline constexpr char kOverlayIP[] = "127.77.0.7";

// Answers POST /v1/enroll with a certificate for the asked room and name, valid for 24 hours.
// Everything else answers 404. Safe to change between requests from the test thread.
class Coord {
 public:
  Coord();
  std::string URL() const { return srv_.URL(); }
  // The enrollment requests seen so far with their bearer tokens, in order.
  struct Enroll {
    api::EnrollRequest req;
    std::string authorization;
  };
  std::vector<Enroll> enrolls() const;

  // Rooms that answer 404 (closed or never existed).
  void closeRoom(const std::string& code);
  // Every enrollment into an open room answers this status and body instead (0: enroll normally).
  void failWith(int status, std::string body);
  // Network and overlay address of the next answers.
  void answerAddresses(std::string network, std::string overlayIP);

 private:
  tovek::testing::TestResponse handle(const tovek::testing::TestRequest& r);

  mutable std::mutex mu_;
  std::vector<Enroll> enrolls_;      // guarded by mu_
  std::set<std::string> closed_;     // guarded by mu_
  int failStatus_ = 0;               // guarded by mu_
  std::string failBody_;             // guarded by mu_
  std::string network_ = kNetwork;   // guarded by mu_
  std::string overlayIP_ = kOverlayIP;  // guarded by mu_
  tovek::testing::TestHTTPServer srv_;  // last: its thread calls handle until it is destroyed
};

// What the fake engines of one test did. Thread-safe.
class Engine {
 public:
  mesh::NodeStarter starter();
  // The next start fails with `err`.
  void failNextStart(Error err);
  // Runs on the starting thread in the middle of every start.
  void duringStart(std::function<void()> f);
  // The tunnel the engine reports for `vpnAddr`.
  void setTunnel(velmor::Addr vpnAddr, mesh::TunnelRoute t);

  int starts() const;
  int stops() const;
  // The options of the latest start, rendered.
  std::string lastDocument() const;
  // The logger of the latest start.
  Logger lastLogger() const;

 private:
  class node;

  mutable std::mutex mu_;
  Error failNext_;                                 // guarded by mu_
  std::function<void()> duringStart_;              // guarded by mu_
  std::map<velmor::Addr, mesh::TunnelRoute> tunnels_;  // guarded by mu_
  int starts_ = 0;                                 // guarded by mu_
  int stops_ = 0;                                  // guarded by mu_
  std::string lastDoc_;                            // guarded by mu_
  Logger lastLog_;                                 // guarded by mu_
};

// A signed-in state for `serverURL`: an ID token valid for an hour (no refresh needed), display
// name "desk", no enrollment, no key, no room.
State signedIn(const std::string& serverURL);

// Session parts with `engine` and a pinger that binds once on an ephemeral port and probes often.
SessionParts parts(Engine& engine);

}  // namespace tovek::tovekd::fakes
