// Fakes for in-process session tests: a coordination server on loopback that enrolls devices,
// creates rooms and answers rosters (and can refuse, close rooms or answer with bad data), an
// engine that records what it was asked to do instead of creating a tun device, a clock for the
// session loops that moves only when a test says so, the signed-in state the daemon starts from,
// and a test fixture that puts them together.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "common/api.h"
#include "support/http/test_http_server.h"
#include "tovekd/daemon.h"
#include "tovekd/harness.h"
#include "tovekd/mesh/node.h"
#include "tovekd/session.h"

namespace tovek::tovekd::fakes {

// Overlay addresses of enrollments: on loopback, so the pinger binds for real.
inline constexpr char kNetwork[] = "127.77.0.0/16";
inline constexpr char kOverlayIP[] = "127.77.0.7";

// The room POST /v1/rooms hands out unless told otherwise.
inline constexpr char kCreatedRoom[] = "M4GZ-TR8N";

// Answers POST /v1/enroll with a certificate for the asked room and name, valid for 24 hours;
// POST /v1/rooms with a new room; GET /v1/peers with the room of the latest enrollment and its
// roster. Everything else answers 404. Safe to change between requests from the test thread.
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
  // The requests seen so far whose target starts with `path`, in order.
  std::vector<tovek::testing::TestRequest> requests(std::string_view path) const;

  // Rooms that answer 404 to an enrollment and that the roster no longer names (closed or never
  // existed).
  void closeRoom(const std::string& code);
  // Every enrollment into an open room answers this status and body instead (0: enroll normally).
  void failWith(int status, std::string body);
  // Network and overlay address of the next answers.
  void answerAddresses(std::string network, std::string overlayIP);
  // The members GET /v1/peers lists for `room` (empty: the device is in no room).
  void setRoster(const std::string& room, std::vector<api::Peer> peers);
  // GET /v1/peers answers this status and body (0: the roster).
  void failPeersWith(int status, std::string body);
  // GET /v1/peers answers `answers` more times and then never again (-1: always answers).
  void hangPeersAfter(int answers);
  // POST /v1/rooms answers this status and body (0: a new room).
  void failCreateWith(int status, std::string body);
  // Certificates are issued at this clock's time (null: the system's). It must outlive the
  // requests.
  void issueBy(LoopClock* clock);

 private:
  tovek::testing::TestResponse handle(const tovek::testing::TestRequest& r);
  tovek::testing::TestResponse enroll(const tovek::testing::TestRequest& r);  // must hold mu_
  tovek::testing::TestResponse peers();                                       // must hold mu_
  tovek::testing::TestResponse createRoom(const tovek::testing::TestRequest& r);  // must hold mu_

  struct failure {
    int status = 0;
    std::string body;
  };

  mutable std::mutex mu_;
  std::vector<Enroll> enrolls_;      // guarded by mu_
  std::set<std::string> closed_;     // guarded by mu_
  failure enrollFail_;               // guarded by mu_
  failure peersFail_;                // guarded by mu_
  failure createFail_;               // guarded by mu_
  int peersBeforeHang_ = -1;         // guarded by mu_
  std::string network_ = kNetwork;   // guarded by mu_
  std::string overlayIP_ = kOverlayIP;  // guarded by mu_
  std::string enrolledRoom_;         // guarded by mu_; the room of the latest enrollment
  std::map<std::string, std::vector<api::Peer>> rosters_;  // guarded by mu_
  LoopClock* clock_ = nullptr;       // guarded by mu_
  tovek::testing::TestHTTPServer srv_;  // last: its thread calls handle until it is destroyed
};

// What the fake engines of one test did. Thread-safe.
class Engine {
 public:
  mesh::NodeStarter starter();
  // The next start fails with `err`.
  void failNextStart(Error err);
  // The next reload fails with `err` and changes nothing.
  void failNextReload(Error err);
  // Runs on the starting thread in the middle of every start.
  void duringStart(std::function<void()> f);
  // The tunnel the engine reports for `vpnAddr`.
  void setTunnel(velmor::Addr vpnAddr, mesh::TunnelRoute t);
  // The path MTU the session's check reads toward `remote` (1500 when not set).
  void setPathMTU(velmor::AddrPort remote, int mtu);
  Result<int> pathMTU(const velmor::AddrPort& remote) const;

  int starts() const;
  int stops() const;
  // What each applied reload carried, in order.
  struct Reload {
    std::string cert;
    std::string group;
  };
  std::vector<Reload> reloads() const;
  // The exclude-lighthouses flag of each CloseAllTunnels, in order.
  std::vector<bool> closes() const;
  // The options of the latest start, rendered.
  std::string lastDocument() const;
  // The logger of the latest start.
  Logger lastLogger() const;

 private:
  class node;

  mutable std::mutex mu_;
  Error failNext_;                                 // guarded by mu_
  Error failNextReload_;                           // guarded by mu_
  std::vector<Reload> reloads_;                    // guarded by mu_
  std::vector<bool> closes_;                       // guarded by mu_
  std::function<void()> duringStart_;              // guarded by mu_
  std::map<velmor::Addr, mesh::TunnelRoute> tunnels_;  // guarded by mu_
  std::map<velmor::AddrPort, int> pathMTUs_;           // guarded by mu_
  int starts_ = 0;                                 // guarded by mu_
  int stops_ = 0;                                  // guarded by mu_
  std::string lastDoc_;                            // guarded by mu_
  Logger lastLog_;                                 // guarded by mu_
};

// How many copies the session's fan-out makes of a UDP broadcast from the device to its overlay
// network's broadcast address (the fan-out targets, as the packet path sees them).
size_t broadcastCopies(Session& s);

// Time for the session loops that moves only by Advance. Both readings start at the real time of
// construction. A wait ends once the clock has been advanced past its deadline.
class ManualClock final : public LoopClock {
 public:
  Time Now() override;
  void waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, Duration d,
               const std::function<bool()>& wake) override;

  // Moves time on and wakes every wait whose deadline has come.
  void Advance(Duration d);
  // Waits (in real time, up to `limit`) until `n` waits of length `d` have begun since the clock
  // was made. A loop begins its next wait only after its round: this tells a round has ended.
  bool awaitWaits(Duration d, uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  uint64_t waits(Duration d) const;
  // Waits that have not returned yet.
  size_t waiting() const;

 private:
  struct waiter {
    std::condition_variable* cv;
    std::mutex* mu;
  };

  const Time start_ = Time::Now();
  // Read by waiting predicates, which hold their own mutex and must not take mu_.
  std::atomic<int64_t> elapsedNs_{0};
  mutable std::mutex mu_;  // before any waiter's mutex
  std::condition_variable begun_;
  std::list<waiter> waiters_;                   // guarded by mu_
  std::map<int64_t, uint64_t> begunByLength_;   // guarded by mu_; nanoseconds -> waits begun
};

// A signed-in state for `serverURL`: an ID token valid for an hour (no refresh needed), display
// name "desk", no enrollment, no key, no room.
State signedIn(const std::string& serverURL);

// Session parts with `engine` and a pinger that binds once on an ephemeral port and probes often;
// the loops run on `clock` (null: the system clocks).
SessionParts parts(Engine& engine, LoopClock* clock = nullptr);

// A certificate issued an hour ago for a day, for the name "desk" and `room` (empty: none).
api::EnrollResponse freshEnrollment(const std::string& room);

// A daemon in a temporary directory against the fake server and engines, its loops on a manual
// clock, its log captured.
class DaemonTest : public ::testing::Test {
 protected:
  std::unique_ptr<Daemon> daemon(State st) {
    return std::make_unique<Daemon>(dir.path(), logs.logger(), std::move(st), parts(engine, &clock));
  }
  State signedIn() const { return fakes::signedIn(coord.URL()); }
  // How many records with this message the daemon logged.
  size_t logged(std::string_view msg) const;
  // Waits until the roster loop has finished its `n`th round since the clock was made (it begins
  // a wait after each).
  bool rosterRounds(uint64_t n) { return clock.awaitWaits(kRosterPeriod, n); }

  DaemonTest() { coord.issueBy(&clock); }

  blackbox::TempDir dir;
  blackbox::LogCapture logs;
  ManualClock clock;  // the daemon's and the server's
  Coord coord;
  Engine engine;
};

}  // namespace tovek::tovekd::fakes
