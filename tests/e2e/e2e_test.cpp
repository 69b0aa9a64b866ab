// The product end to end: players sign in through the identity provider, meet in a room by its
// code and reach each other across the overlay, through a real coordination server whose embedded
// lighthouse and relay introduce them; then one moves to another room, the room closes, the app
// goes away, or the certificates are renewed under a running transfer. Every program is the built one; the machines are network namespaces (see world.h).
// The roster runs on its real 15-second period, so the waits for roster changes are that long.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "e2e/world.h"

namespace tovek::e2e {
namespace {

namespace fs = std::filesystem;

bool connectedInRoom(const json& s, const std::string& code) {
  return s.value("phase", "") == "connected" && s.contains("room") && s["room"].value("code", "") == code;
}

// The status entry of the player with `overlay`, or null.
json peerEntry(const json& s, const std::string& overlay) {
  for (const auto& p : s.value("peers", json::array())) {
    if (p.value("overlay_ip", "") == overlay) return p;
  }
  return json();
}

// The directed broadcast address of a network written as "a.b.c.d/len"; "" when it is none.
std::string broadcastOf(const std::string& network) {
  const auto slash = network.find('/');
  in_addr a{};
  if (slash == std::string::npos || ::inet_pton(AF_INET, network.substr(0, slash).c_str(), &a) != 1) return "";
  const int len = std::atoi(network.c_str() + slash + 1);
  if (len <= 0 || len > 30) return "";
  a.s_addr = htonl(ntohl(a.s_addr) | (0xffffffffu >> len));
  char out[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, &a, out, sizeof out);
}

// A TCP connection from one namespace to a listener in another that carries a slow, steady stream
// for as long as a scenario needs, so that something can happen to the path while it runs. The
// sender writes a position-dependent byte pattern; the receiver checks every byte against it, so
// lost, repeated or reordered data shows as a mismatch. The destructor ends both threads.
class SlowStream {
 public:
  SlowStream(const tovek::testing::NetNs& from, const tovek::testing::NetNs& to, const std::string& toAddr,
             uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, toAddr.c_str(), &sa.sin_addr);
    const timeval quiet{20, 0};  // a stall this long is a broken stream, not a slow one
    int listener = -1;
    {
      tovek::testing::NetNs::Enter in(to);
      listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      const int one = 1;
      ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (!in.ok() || ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 1) != 0) {
        error_ = fmt::format("listen on {}:{}: {}", toAddr, port, std::strerror(errno));
      }
    }
    if (error_.empty()) {
      tovek::testing::NetNs::Enter in(from);
      send_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ::setsockopt(send_, SOL_SOCKET, SO_SNDTIMEO, &quiet, sizeof quiet);
      if (!in.ok() || ::connect(send_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        error_ = fmt::format("connect to {}:{}: {}", toAddr, port, std::strerror(errno));
      }
    }
    if (error_.empty()) {
      recv_ = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (recv_ < 0) error_ = fmt::format("accept: {}", std::strerror(errno));
      ::setsockopt(recv_, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
    }
    if (listener >= 0) ::close(listener);
    if (!error_.empty()) return;
    sender_ = std::thread([this] { sendLoop(); });
    receiver_ = std::thread([this] { receiveLoop(); });
  }
  ~SlowStream() {
    Finish();
    if (send_ >= 0) ::close(send_);
    if (recv_ >= 0) ::close(recv_);
  }
  SlowStream(const SlowStream&) = delete;
  SlowStream& operator=(const SlowStream&) = delete;

  // Ends the sending side cleanly and waits until the receiver has read everything.
  void Finish() {
    stop_ = true;
    if (sender_.joinable()) sender_.join();
    if (receiver_.joinable()) receiver_.join();
  }

  // "" while nothing went wrong; else what did (a reset, a mismatch, an early end).
  std::string Failure() const {
    std::lock_guard lk(mu_);
    return error_;
  }
  uint64_t Sent() const { return sent_; }
  uint64_t Received() const { return received_; }
  std::chrono::milliseconds LongestStall() const { return std::chrono::milliseconds(stallMs_.load()); }
  // When the longest stall ended, from the stream's start.
  std::chrono::milliseconds LongestStallEnd() const { return std::chrono::milliseconds(stallAt_.load()); }

 private:
  static uint8_t patternAt(uint64_t i) { return static_cast<uint8_t>((i * 0x9E3779B97F4A7C15ull) >> 56); }

  void fail(const std::string& what) {
    std::lock_guard lk(mu_);
    if (error_.empty()) error_ = what;
  }

  // About 400 KiB/s: enough packets that a dropped one shows, little enough for a shared machine.
  void sendLoop() {
    uint8_t chunk[8192];
    while (!stop_) {
      for (size_t k = 0; k < sizeof chunk; ++k) chunk[k] = patternAt(sent_ + k);
      for (size_t off = 0; off < sizeof chunk;) {
        ssize_t n = ::send(send_, chunk + off, sizeof chunk - off, MSG_NOSIGNAL);
        if (n <= 0) return fail(fmt::format("send after {} bytes: {}", sent_.load(), std::strerror(errno)));
        off += static_cast<size_t>(n);
        sent_ += static_cast<uint64_t>(n);
      }
      std::this_thread::sleep_for(20ms);
    }
    if (::shutdown(send_, SHUT_WR) != 0) fail(fmt::format("shutdown: {}", std::strerror(errno)));
  }

  void receiveLoop() {
    uint8_t buf[16384];
    auto last = std::chrono::steady_clock::now();
    for (;;) {
      ssize_t n = ::recv(recv_, buf, sizeof buf, 0);
      if (n == 0) return;  // the sender's shutdown, after everything it sent
      if (n < 0) return fail(fmt::format("receive after {} bytes: {}", received_.load(), std::strerror(errno)));
      const auto now = std::chrono::steady_clock::now();
      const int64_t gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last).count();
      if (gap > stallMs_) {
        stallMs_ = gap;
        stallAt_ = std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count();
      }
      last = now;
      for (ssize_t k = 0; k < n; ++k) {
        if (buf[k] != patternAt(received_ + static_cast<uint64_t>(k))) {
          return fail(fmt::format("byte {} differs", received_ + static_cast<uint64_t>(k)));
        }
      }
      received_ += static_cast<uint64_t>(n);
    }
  }

  int send_ = -1, recv_ = -1;
  std::thread sender_, receiver_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> sent_{0}, received_{0};
  std::atomic<int64_t> stallMs_{0}, stallAt_{0};
  std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
  mutable std::mutex mu_;
  std::string error_;
};

class EndToEnd : public ::testing::Test {
 public:
  // Whether one ping from `from` to `overlay` is answered within `seconds` of tries.
  bool ping(Player& from, const std::string& overlay, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    do {
      if (world->Run(from, {"ping", "-n", "-c", "1", "-W", "1", overlay}).status == 0) return true;
    } while (std::chrono::steady_clock::now() < end);
    return false;
  }

 protected:
  void SetUp() override {
    if (!tovek::testing::HaveRoot()) GTEST_SKIP() << "needs root (network and mount namespaces)";
    for (const char* bin : {"/src/coord/tovek-coord", "/src/tovekd/tovekd"}) {
      ASSERT_TRUE(fs::exists(std::string(TOVEK_BINARY_DIR) + bin)) << bin;
    }
    world = std::make_unique<World>(options());
    Error e = world->Start();
    ASSERT_FALSE(e) << e.Message() << "\n" << world->Logs();
  }

  void TearDown() override {
    if (world && HasFailure()) std::cerr << world->Logs();
    world.reset();
  }

  virtual WorldOptions options() const { return {}; }

  // A player machine with its service running; null (and a failure) when it could not be made.
  Player* player(const std::string& name) {
    auto p = world->AddPlayer(name);
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      return nullptr;
    }
    return *p;
  }

  // Alice's and bob's machines; both sign in (which connects them), alice creates a room, bob
  // joins it by its code typed in lower case with blanks, and both connect. Fills `alice`, `bob`,
  // the room code and both overlay addresses; check HasFatalFailure() after it.
  void meet() {
    alice = player("alice");
    bob = player("bob");
    ASSERT_TRUE(alice && bob);
    meetInARoom(*alice, *bob);
  }

  void meetInARoom(Player& a, Player& b) {
    for (auto [p, user] : {std::pair{&a, "alice"}, std::pair{&b, "bob"}}) {
      auto r = world->SignIn(*p, user);
      ASSERT_EQ(r.status, 204) << user << ": " << r.body;
    }
    auto created = world->Post(a, "/room/create", R"({"name":"LAN night"})");
    ASSERT_EQ(created.status, 200) << created.body;
    code = created.JSON().value("code", "");
    ASSERT_EQ(code.size(), 9u) << created.body;
    EXPECT_EQ(created.JSON().value("name", ""), "LAN night");
    std::string typed;
    for (char c : code) typed += c == '-' ? std::string(" ") : std::string(1, static_cast<char>(std::tolower(c))) + " ";
    auto joined = world->Post(b, "/room/join", json{{"code", typed}}.dump());
    ASSERT_EQ(joined.status, 204) << typed << ": " << joined.body;
    for (Player* p : {&a, &b}) {
      auto r = world->Post(*p, "/connect");
      ASSERT_EQ(r.status, 204) << p->name << ": " << r.body;
      json s;
      ASSERT_TRUE(world->WaitStatus(*p, [&](const json& st) { return connectedInRoom(st, code); }, 20s, &s))
          << p->name << ": " << s.dump();
      (p == &a ? aIP : bIP) = s.value("overlay_ip", "");
    }
    ASSERT_NE(aIP, bIP);
  }

  std::unique_ptr<World> world;
  Player* alice = nullptr;
  Player* bob = nullptr;
  std::string code, aIP, bIP;
};

TEST_F(EndToEnd, TwoPlayersMeetByCodeTalkOverTheOverlayAndDisconnect) {
  meet();
  if (HasFatalFailure()) return;
  Player &a = *alice, &b = *bob;

  // Both ends of a TCP stream agree, in both directions; the first packets also open the tunnel
  // that the lighthouse introduces.
  auto [sent, received] = world->Transfer(a, b, bIP, 4);
  EXPECT_FALSE(sent.empty());
  EXPECT_EQ(sent, received);
  auto [back, backReceived] = world->Transfer(b, a, aIP, 1);
  EXPECT_EQ(back, backReceived);
  json s = world->Status(a);
  EXPECT_EQ(s.value("user", ""), "alice") << s.dump();
  EXPECT_EQ(s.value("name", ""), "alice") << s.dump();

  // Disconnecting takes the device down and leaves the room stored for the next connect.
  auto r = world->Post(a, "/disconnect");
  EXPECT_EQ(r.status, 204) << r.body;
  s = world->Status(a);
  EXPECT_EQ(s.value("phase", ""), "disconnected") << s.dump();
  EXPECT_EQ(s.value("room", json::object()).value("code", ""), code) << s.dump();
  EXPECT_NE(world->Run(a, {"ip", "link", "show", "tovek0"}).status, 0) << "tovek0 outlived the session";
  EXPECT_EQ(world->Run(b, {"ip", "link", "show", "tovek0"}).status, 0);
}

TEST_F(EndToEnd, TheRosterShowsTheOtherPlayerAndBroadcastsReachThem) {
  meet();
  if (HasFatalFailure()) return;
  Player &a = *alice, &b = *bob;

  // Each sees the other online with a measured round-trip time (the roster names the peers, the
  // pinger measures them).
  json s;
  bool online = world->WaitStatus(
      a,
      [&](const json& st) {
        json p = peerEntry(st, bIP);
        return p.is_object() && p.value("online", false) && p.value("rtt", int64_t{0}) > 0;
      },
      35s, &s);  // the roster that names bob to alice comes at her next 15-second refresh
  ASSERT_TRUE(online) << s.dump();
  EXPECT_EQ(peerEntry(s, bIP).value("name", ""), "bob");
  EXPECT_TRUE(world->WaitStatus(
      b, [&](const json& st) { return peerEntry(st, aIP).value("online", false); }, 10s, &s))
      << s.dump();

  // A game's LAN discovery: a broadcast from alice, to 255.255.255.255 or to the overlay
  // network's own broadcast address, reaches a socket bound to the wildcard address on bob's
  // machine, and alice's service counts each.
  const std::string network = world->Status(a).value("network", "");
  const std::string directed = broadcastOf(network);
  ASSERT_FALSE(directed.empty()) << "network " << network;
  const fs::path got = world->Dir() / "broadcast.txt";
  tovek::testing::NsProcess listener(
      *b.ns, {"sh", "-c", "exec socat -u UDP4-RECV:47624,reuseaddr OPEN:" + got.string() + ",creat,append"});
  for (const std::string& to : {std::string("255.255.255.255"), directed}) {
    const uint64_t before = world->Status(a).value("broadcasts_forwarded", uint64_t{0});
    const std::string message = "where-are-the-games-" + to;
    bool arrived = tovekd::blackbox::eventually(
        [&] {
          world->Run(a, {"sh", "-c", "echo " + message + " | socat -u - UDP4-DATAGRAM:" + to + ":47624,broadcast"});
          std::this_thread::sleep_for(200ms);
          return tovekd::blackbox::readFile(got).find(message) != std::string::npos;
        },
        15s);
    EXPECT_TRUE(arrived) << "to " << to;
    EXPECT_GT(world->Status(a).value("broadcasts_forwarded", uint64_t{0}), before) << "to " << to;
  }
}

TEST_F(EndToEnd, APlayerWhoMovesToAnotherRoomIsCutOff) {
  meet();
  if (HasFatalFailure()) return;
  Player &a = *alice, &b = *bob;
  ASSERT_TRUE(ping(a, bIP, 15));

  auto moved = world->Post(b, "/room/create", R"({"name":"elsewhere"})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  const std::string other = moved.JSON().value("code", "");
  json s;
  ASSERT_TRUE(world->WaitStatus(b, [&](const json& st) { return connectedInRoom(st, other); }, 10s, &s)) << s.dump();
  // Bob's certificate now names only the new room, and his old tunnels are gone: alice no
  // longer reaches him, and neither roster lists the other.
  EXPECT_FALSE(ping(a, bIP, 3));
  EXPECT_TRUE(world->WaitStatus(b, [&](const json& st) { return peerEntry(st, aIP).is_null(); }, 5s, &s)) << s.dump();
  EXPECT_TRUE(world->WaitStatus(a, [&](const json& st) { return peerEntry(st, bIP).is_null(); }, 35s, &s)) << s.dump();
  // Alice stays connected in her room.
  EXPECT_TRUE(connectedInRoom(world->Status(a), code));
}

TEST_F(EndToEnd, ARoomClosedOnTheServerIsLeftAtTheNextRosterRefresh) {
  meet();
  if (HasFatalFailure()) return;
  Player &a = *alice, &b = *bob;
  ASSERT_TRUE(ping(a, bIP, 15));
  ASSERT_EQ(world->CloseRoom(code), "");
  // Both notice within one roster period and stay connected, in no room and without an error
  // (the refresh after leaving clears the "has closed" record).
  for (Player* p : {&a, &b}) {
    json s;
    EXPECT_TRUE(world->WaitStatus(
        *p, [](const json& st) { return st.value("phase", "") == "connected" && !st.contains("room") && !st.contains("error"); },
        35s, &s))  // one 15-second roster period, with room for a loaded machine
        << p->name << ": " << s.dump();
  }
  // Without a room no one is admitted.
  EXPECT_FALSE(ping(a, bIP, 3));
}

TEST_F(EndToEnd, TheSessionStopsFiveSecondsAfterTheAppIsGone) {
  auto p = world->AddPlayer("alice");
  ASSERT_TRUE(p) << p.error().Message();
  Player& a = **p;
  auto r = world->SignIn(a, "alice");
  ASSERT_EQ(r.status, 204) << r.body;
  json s = world->Status(a);
  ASSERT_EQ(s.value("phase", ""), "connected") << s.dump();
  const auto closed = std::chrono::steady_clock::now();
  world->ReleaseHold(a);
  ASSERT_TRUE(world->WaitStatus(a, [](const json& st) { return st.value("phase", "") == "disconnected"; }, 10s, &s))
      << s.dump();
  EXPECT_GE(std::chrono::steady_clock::now() - closed, 4500ms);
  EXPECT_NE(world->Run(a, {"ip", "link", "show", "tovek0"}).status, 0) << "tovek0 outlived the session";
  EXPECT_NE(a.daemon->stderrText().find("app closed, disconnecting"), std::string::npos);
}

// The service checks its certificate once a minute and renews past half life, so the first
// renewal comes at the check a minute after signing in; the scenario has to run that long. The
// certificate lives 90 s: the shortest the server issues, one minute, would reach that check at
// its very end, and peers tear down the tunnel of a certificate that expires before it is renewed.
class EndToEndRenewal : public EndToEnd {
 protected:
  WorldOptions options() const override { return WorldOptions{.certLifetime = "90s"}; }
};

TEST_F(EndToEndRenewal, ARenewedCertificateKeepsATcpTransferRunning) {
  meet();
  if (HasFatalFailure()) return;
  Player &a = *alice, &b = *bob;
  ASSERT_TRUE(ping(a, bIP, 15));  // the tunnel first, so the stream's handshake is not the first packet
  const std::string aExpires = world->Status(a).value("cert_expires", "");
  const std::string bExpires = world->Status(b).value("cert_expires", "");
  ASSERT_FALSE(aExpires.empty() || bExpires.empty());

  SlowStream stream(*a.ns, *b.ns, bIP, 5002);
  ASSERT_EQ(stream.Failure(), "");
  // Both renew (bob signed in a moment after alice), each reloading its engine under the stream.
  json s;
  for (auto [p, before] : {std::pair{&a, aExpires}, std::pair{&b, bExpires}}) {
    EXPECT_TRUE(world->WaitStatus(
        *p, [&](const json& st) { return st.value("cert_expires", "") != before; }, 80s, &s))
        << p->name << ": " << s.dump();
    EXPECT_FALSE(s.contains("error")) << p->name << ": " << s.dump();
  }
  const uint64_t atRenewal = stream.Received();
  std::this_thread::sleep_for(3s);  // the stream goes on past the reload
  stream.Finish();

  EXPECT_EQ(stream.Failure(), "");
  EXPECT_GT(stream.Received(), atRenewal) << "nothing arrived after the renewal";
  EXPECT_EQ(stream.Received(), stream.Sent());
  // Without a lost packet the steady stream never waits for a retransmission; a tunnel torn down
  // and made again costs seconds.
  EXPECT_LT(stream.LongestStall(), 1500ms) << "ending " << stream.LongestStallEnd().count() << " ms into the stream";
}

}  // namespace
}  // namespace tovek::e2e
