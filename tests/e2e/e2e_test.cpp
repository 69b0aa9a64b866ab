// The product end to end: players sign in through the identity provider, meet in a room by its
// code and reach each other across the overlay, through a real coordination server whose embedded
// lighthouse and relay introduce them; then one moves to another room, the room closes, or the app
// goes away. Every program is the built one; the machines are network namespaces (see world.h).
// The roster runs on its real 15-second period, so the waits for roster changes are that long.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <thread>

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
    world = std::make_unique<World>();
    Error e = world->Start();
    ASSERT_FALSE(e) << e.Message() << "\n" << world->Logs();
  }

  void TearDown() override {
    if (world && HasFailure()) std::cerr << world->Logs();
    world.reset();
  }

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

  // A game's LAN discovery: a broadcast to 255.255.255.255 from alice reaches a socket bound to
  // the wildcard address on bob's machine, and alice's service counts it.
  const uint64_t before = world->Status(a).value("broadcasts_forwarded", uint64_t{0});
  const fs::path got = world->Dir() / "broadcast.txt";
  tovek::testing::NsProcess listener(
      *b.ns, {"sh", "-c", "exec socat -u UDP4-RECV:47624,reuseaddr OPEN:" + got.string() + ",creat,append"});
  bool arrived = tovekd::blackbox::eventually(
      [&] {
        world->Run(a, {"sh", "-c", "echo where-are-the-games | socat -u - UDP4-DATAGRAM:255.255.255.255:47624,broadcast"});
        std::this_thread::sleep_for(200ms);
        return tovekd::blackbox::readFile(got).find("where-are-the-games") != std::string::npos;
      },
      15s);
  EXPECT_TRUE(arrived);
  EXPECT_GT(world->Status(a).value("broadcasts_forwarded", uint64_t{0}), before);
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

}  // namespace
}  // namespace tovek::e2e
