// The session lifecycle in-process, against a fake coordination server on loopback and a fake
// engine: when a connect enrolls first, the device key, the phase machine, every failure text,
// a room that closed, login connecting at once, the status's round-trip times and paths from a
// real pinger, and the session stop once the app is gone. Also the roster loop's wake-up.
// (Rooms, the roster loop and renewal have tests of their own: rooms_test, loops_test.)
#include "tovekd/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "tovekd/coord_client.h"
#include "tovekd/daemon.h"
#include "tovekd/harness.h"
#include "tovekd/mesh/keys.h"
#include "tovekd/session_fakes.h"

namespace tovek::tovekd {
namespace {

using namespace std::chrono_literals;

// Runs Kick::Wait on a thread of its own; nullopt when it has not returned within `limit` (the
// thread is then left behind, stuck).
std::optional<bool> waitOnThread(Kick& k, const Context& ctx, Duration d, std::chrono::seconds limit = 10s) {
  std::promise<bool> done;
  auto result = done.get_future();
  // ctx and d are copied and the promise is moved in, so a thread left behind after the limit owns
  // them and a late set_value has somewhere to go. The Kick is captured by reference, so the
  // caller must keep it alive for as long as such a thread could still be inside Wait.
  std::thread([&k, ctx, d, p = std::move(done)]() mutable { p.set_value(k.Wait(ctx, d)); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// The context is cancelled before Wait starts, so no later event can end the wait: Wait has to
// notice the cancel by itself. With a period of an hour and a limit of 10 seconds, a timeout can't
// pass for the right answer. The helper thread turns a deadlock into a failed assertion instead of
// a hung test run.
TEST(Kick, WaitOnCancelledContextReturnsAtOnce) {
  static Kick k;  // outlives a thread stuck in Wait if the test fails
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto woke = waitOnThread(k, ctx, 1h);
  ASSERT_TRUE(woke.has_value()) << "Wait deadlocked on a cancelled context";
  EXPECT_FALSE(*woke);
}

// Wait answers true when a raise ended it and false when the period ran out or the context was
// cancelled. The three waits here cover these outcomes in that order.
TEST(Kick, RaiseAndCancelEndTheWait) {
  Kick k;
  k.Raise();
  k.Raise();  // one pending wake-up, not two
  // This wait consumes the pending raise. If raises were counted, the second one would make the
  // next Wait return true, but that wait has to run out its 1 ms and return false.
  EXPECT_TRUE(k.Wait(Context::Background(), 1h));
  EXPECT_FALSE(k.Wait(Context::Background(), 1ms));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The cancel may land before Wait begins or while it sleeps. Both must end the hour-long wait
  // with false, so the test needs no particular timing.
  std::thread t([c = cancel] { c(); });
  EXPECT_FALSE(k.Wait(ctx, 1h));
  t.join();
}

// An enrollment is due once its age is strictly more than half its lifetime, with the half taken
// in whole nanoseconds. At 24h the half is 12h: an age of 12h isn't due, 1 ns more is. At a
// lifetime of -1h the half is -30min, so even an age of 0 is past it.
TEST(NeedsRenewal, AfterHalfTheLifetime) {
  const Time issued = Time::FromUnix(1797400000, 0);
  struct Case {
    Duration life;
    Duration at;  // after issue
    bool want;
  };
  const Case kCases[] = {
      {24h, 12h, false},
      {24h, 12h + 1ns, true},
      {24h, 1h, false},
      {24h, 25h, true},
      {3ns, 1ns, false},  // half of 3 ns truncates to 1 ns
      {3ns, 2ns, true},
      {0ns, 0ns, false},
      {0ns, 1ns, true},
      {-1h, 0ns, true},  // expired before it was issued
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    // Counted from 1, so the number in a failure message is the row's place in the table.
    SCOPED_TRACE(::testing::Message() << "case " << i + 1);
    api::EnrollResponse e;
    e.IssuedAt = issued;
    e.ExpiresAt = issued.Add(kCases[i].life);
    EXPECT_EQ(needsRenewal(e, issued.Add(kCases[i].at)), kCases[i].want);
  }
}

class SessionTest : public fakes::DaemonTest {
 protected:
  // gtest's ASSERT macros work only in functions returning void, so a failed key generation is
  // recorded with EXPECT and an empty string is returned, which lets the caller go on.
  static std::string newKeyPEM() {
    auto kp = mesh::GenerateKeypair();
    EXPECT_TRUE(kp) << kp.error().Message();
    return kp ? std::string(mesh::SecretText(kp->privateKeyPEM)) : std::string();
  }
};

// Each case begins from a state that needs no enrollment: a key, a fresh certificate, no room and
// an unchanged name. It then alters what the case names, so the number of enroll requests shows
// whether that alone makes Connect ask the server.
TEST_F(SessionTest, ConnectEnrollsFirstOnlyWhenTheEnrollmentIsStale) {
  const std::string room = "K7QM-X2PA";
  struct Case {
    const char* what;
    std::function<void(State&)> change;  // of a state holding a fresh enrollment without room
    bool enrolls;
  };
  const Case kCases[] = {
      {"fresh, same room, same name", nullptr, false},
      {"fresh, in the stored room",
       [&](State& s) {
         s.Room = room;
         s.Enrollment = fakes::freshEnrollment(room);
       },
       false},
      {"no enrollment", [](State& s) { s.Enrollment.reset(); }, true},
      {"just under half its lifetime",
       [](State& s) {
         // One minute under the 12h half, as the next case is one minute over it. The margin
         // swallows the time the test itself takes, so neither case can slip across the boundary
         // while it runs.
         s.Enrollment->IssuedAt = Time::Now().Add(-11h - 59min);
         s.Enrollment->ExpiresAt = s.Enrollment->IssuedAt.Add(24h);
       },
       false},
      {"past half its lifetime",
       [](State& s) {
         s.Enrollment->IssuedAt = Time::Now().Add(-12h - 1min);
         s.Enrollment->ExpiresAt = s.Enrollment->IssuedAt.Add(24h);
       },
       true},
      {"the name changed while disconnected", [](State& s) { s.DisplayName = "Zed"; }, true},
      {"a room was chosen", [&](State& s) { s.Room = room; }, true},
      {"the room was left", [&](State& s) { s.Enrollment = fakes::freshEnrollment(room); }, true},
      {"no device key", [](State& s) { s.PrivateKey.clear(); }, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    fakes::Coord server;  // a fresh one per case
    State st = fakes::signedIn(server.URL());
    st.setPrivateKeyPEM(newKeyPEM());
    st.Enrollment = fakes::freshEnrollment("");
    if (c.change) c.change(st);
    // The engine belongs to the fixture and keeps counting across the cases, unlike the server
    // made anew above, so starts are compared with the count from before this case.
    const int startsBefore = engine.starts();
    // The daemon gets a copy, so st stays the expected state below. Being declared after server,
    // the daemon is also destroyed first, and its session is stopped while the server still
    // answers.
    auto d = daemon(st);

    Error err = d->Connect(Context::Background());
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(engine.starts(), startsBefore + 1);
    auto status = d->Status();
    EXPECT_EQ(status.Phase, ipc::Phase::Connected);
    EXPECT_EQ(status.Error, "");

    auto enrolls = server.enrolls();
    ASSERT_EQ(enrolls.size(), c.enrolls ? 1u : 0u);
    State now = d->stateCopy();
    if (!c.enrolls) {
      // Comparing the whole state shows that resuming wrote nothing: the key, enrollment, room and
      // name are as they were handed in. The checks after this concern the request, so these cases
      // end here.
      EXPECT_EQ(now, st);
      continue;
    }
    // The request carries the current name, the stored room and the stored key's public half.
    const auto& req = enrolls[0].req;
    EXPECT_EQ(enrolls[0].authorization, "Bearer " + st.IDToken);
    EXPECT_EQ(req.DeviceID, st.DeviceID);
    EXPECT_EQ(req.DeviceName, st.DisplayName);
    EXPECT_EQ(req.Room, st.Room);
    ASSERT_FALSE(now.PrivateKey.empty());
    // In the case without a device key there is nothing to compare with: the enrollment has just
    // made one. In the other cases the stored key must survive, as the certificate is issued for
    // its public half.
    if (!st.PrivateKey.empty()) {
      EXPECT_EQ(now.privateKeyPEM(), st.privateKeyPEM());
    }
    auto pub = mesh::PublicKeyPEM(now.privateKeyPEM());
    ASSERT_TRUE(pub) << pub.error().Message();
    EXPECT_EQ(req.PublicKey, *pub);
    // The answer is stored, with the room it names, and on disk as in memory.
    ASSERT_TRUE(now.Enrollment);
    EXPECT_EQ(now.Enrollment->DeviceName, st.DisplayName);
    EXPECT_EQ(now.Room, st.Room);
    auto onDisk = loadState(dir.path());
    ASSERT_TRUE(onDisk) << onDisk.error().Message();
    EXPECT_EQ(*onDisk, now);
  }
}

TEST_F(SessionTest, PhasesFromConnectToDisconnect) {
  State st = signedIn();
  auto d = daemon(st);
  EXPECT_EQ(d->Status().Phase, ipc::Phase::Disconnected);
  std::optional<ipc::Phase> during;
  // The hook runs on the thread that is inside Connect, so this Status call would block forever if
  // Connect held a lock that Status needs. It refers to d, so the engine may be started only while
  // d exists.
  engine.duringStart([&] { during = d->Status().Phase; });

  ASSERT_FALSE(d->Connect(Context::Background()));
  // The optional is still empty if the hook was not called, and an empty optional equals no phase,
  // so this also proves that the hook ran.
  EXPECT_EQ(during, ipc::Phase::Connecting) << "the status answers while the engine starts";
  EXPECT_EQ(d->Status().Phase, ipc::Phase::Connected);
  EXPECT_NE(logs.lines().find("msg=connected ip=127.77.0.7 network=127.77.0.0/16\n"), std::string::npos)
      << logs.lines();
  // The engine logs through the daemon's logger, marked as the engine's.
  engine.lastLogger().Info("engine record");
  EXPECT_NE(logs.lines().find("msg=\"engine record\" component=velmor"), std::string::npos) << logs.lines();

  // A second connect finds the session and does nothing.
  ASSERT_FALSE(d->Connect(Context::Background()));
  EXPECT_EQ(engine.starts(), 1);
  EXPECT_EQ(coord.enrolls().size(), 1u);

  EXPECT_FALSE(d->Disconnect());
  EXPECT_EQ(d->Status().Phase, ipc::Phase::Disconnected);
  EXPECT_EQ(engine.stops(), 1);
  EXPECT_EQ(d->currentSession(), nullptr);
  EXPECT_EQ(logged("disconnected"), 1u);
  // Nothing runs: success, and nothing logged.
  EXPECT_FALSE(d->Disconnect());
  EXPECT_EQ(engine.stops(), 1);
  EXPECT_EQ(logged("disconnected"), 1u);

  // The enrollment stayed: the next connect resumes without asking the server.
  ASSERT_FALSE(d->Connect(Context::Background()));
  EXPECT_EQ(engine.starts(), 2);
  EXPECT_EQ(coord.enrolls().size(), 1u);
  EXPECT_EQ(d->Status().Phase, ipc::Phase::Connected);

  // The daemon going away stops its session.
  d.reset();
  EXPECT_EQ(engine.stops(), 2);
}

// A server URL on loopback that nothing listens on any more.
std::string refusingURL() {
  // The returned URL is built before the server is destroyed on leaving the function, so the
  // caller gets an address whose port was really bound and has just been given up.
  tovek::testing::TestHTTPServer gone([](const tovek::testing::TestRequest&) { return tovek::testing::TestResponse{}; });
  return gone.URL();
}

// The signed-in state holds no enrollment, so a signed-in Connect enrolls first. keepsEnrollment
// tells on which side of that step the failure fell: a refused request or a bad key leaves nothing
// stored, while a bad address in the answer or a failing engine comes after the certificate was
// stored.
TEST_F(SessionTest, FailedConnectsReadExactlyAndLeaveNoSession) {
  const std::string down = refusingURL();
  struct Case {
    const char* what;
    std::function<void(State&, fakes::Coord&, fakes::Engine&)> setup;
    std::string want;  // the answer; a trailing '*' matches any rest
    bool recorded;     // the answer is also the status error
    bool keepsEnrollment;
  };
  const Case kCases[] = {
      {"signed out", [](State& s, auto&, auto&) { s.Token.reset(); }, "not signed in", false, false},
      {"coordination server down", [&](State& s, auto&, auto&) { s.ServerURL = down; },
       "enroll: Post \"" + down + "/v1/enroll\": *", true, false},
      {"sign-in refused", [](State&, fakes::Coord& c, auto&) { c.failWith(401, R"({"error":"expired"})"); },
       "enroll: the server rejected the sign-in, please sign in again", true, false},
      {"server error", [](State&, fakes::Coord& c, auto&) { c.failWith(500, R"({"error":"database down"})"); },
       "enroll: server: database down", true, false},
      {"unreadable device key", [](State& s, auto&, auto&) { s.setPrivateKeyPEM("KEY"); },
       "device key: input did not contain a valid PEM encoded block", true, false},
      {"bad network", [](State&, fakes::Coord& c, auto&) { c.answerAddresses("127.77.0.0", fakes::kOverlayIP); },
       "bad network from server: netip.ParsePrefix(\"127.77.0.0\"): no '/'", true, true},
      {"IPv6 network", [](State&, fakes::Coord& c, auto&) { c.answerAddresses("fd00::/64", "fd00::7"); },
       "bad network from server: \"fd00::/64\" is not IPv4", true, true},
      {"bad overlay address",
       [](State&, fakes::Coord& c, auto&) { c.answerAddresses(fakes::kNetwork, "127.77.0.300"); },
       "bad overlay IP from server: ParseAddr(\"127.77.0.300\"): *", true, true},
      {"IPv6 overlay address", [](State&, fakes::Coord& c, auto&) { c.answerAddresses(fakes::kNetwork, "fd00::7"); },
       "bad overlay IP from server: \"fd00::7\" is not IPv4", true, true},
      {"engine start fails",
       [](State&, auto&, fakes::Engine& e) {
         e.failNextStart(Error::New("start velmor: could not set tun device name: tovek0 because busy"));
       },
       "start velmor: could not set tun device name: tovek0 because busy", true, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // The failures set on the server stay in force until changed, so each case has a server and an
    // engine of its own and can't inherit the previous case's setup.
    fakes::Coord server;
    fakes::Engine eng;
    State st = fakes::signedIn(server.URL());
    c.setup(st, server, eng);
    Daemon d(dir.path(), logs.logger(), st, fakes::parts(eng));

    Error err = d.Connect(Context::Background());
    ASSERT_TRUE(err);
    if (c.want.ends_with('*')) {
      EXPECT_TRUE(err.Message().starts_with(c.want.substr(0, c.want.size() - 1))) << err.Message();
      // want.size() still counts the '*', so the message must run at least two characters past the
      // prefix. For a want of "ab*" the size is 3, and the shortest message that passes has 4
      // characters.
      EXPECT_GT(err.Message().size(), c.want.size());
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
    auto status = d.Status();
    EXPECT_EQ(status.Error, c.recorded ? err.Message() : "");
    EXPECT_EQ(status.Phase, st.Token ? ipc::Phase::Disconnected : ipc::Phase::LoggedOut);
    EXPECT_EQ(d.currentSession(), nullptr);
    // A start that fails isn't counted by the fake engine, so 0 holds for the engine failure too,
    // not just for the cases that end before the engine is reached.
    EXPECT_EQ(eng.starts(), 0);
    EXPECT_EQ(d.stateCopy().Enrollment.has_value(), c.keepsEnrollment);
  }
}

// The failed start happens after the enrollment was stored, and failNextStart applies to one
// start. The second Connect therefore finds a fresh certificate and a working engine, which leaves
// a single enroll request for both attempts.
TEST_F(SessionTest, AfterAFailedEngineStartTheNextConnectRetriesWithoutEnrolling) {
  auto d = daemon(signedIn());
  engine.failNextStart(Error::New("start velmor: no tun"));
  ASSERT_TRUE(d->Connect(Context::Background()));
  EXPECT_EQ(d->Status().Error, "start velmor: no tun");

  ASSERT_FALSE(d->Connect(Context::Background()));
  EXPECT_EQ(coord.enrolls().size(), 1u);
  auto status = d->Status();
  EXPECT_EQ(status.Phase, ipc::Phase::Connected);
  EXPECT_EQ(status.Error, "") << "a started session clears the error";
}

// Enrolling into a closed room gets a 404, upon which the daemon enrolls again without a room.
// Each case runs once through Connect and once through enroll alone, because the closing is
// reported differently: enroll leaves it as the status error, whereas Connect ends by clearing it
// or putting its own failure there.
TEST_F(SessionTest, AClosedRoomIsLeftAndReported) {
  const std::string room = "K7QM-X2PA";
  struct Case {
    const char* what;
    std::function<void(fakes::Coord&, fakes::Engine&)> setup;  // after the room closed
    std::string connectErr;                                     // empty: connects
    std::string statusErr;
    std::string enrollLastErr;  // of enroll alone
  };
  const Case kCases[] = {
      {"enrolls without a room and connects", nullptr, "", "", "room K7QM-X2PA has closed"},
      {"then the enrollment without a room fails",
       [](fakes::Coord& c, auto&) { c.failWith(500, R"({"error":"database down"})"); },
       "enroll: server: database down", "enroll: server: database down", "room K7QM-X2PA has closed"},
      {"then the engine does not start",
       [](auto&, fakes::Engine& e) { e.failNextStart(Error::New("start velmor: no tun")); }, "start velmor: no tun",
       "start velmor: no tun", "room K7QM-X2PA has closed"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    for (bool connect : {true, false}) {
      SCOPED_TRACE(connect ? "connect" : "enroll");
      fakes::Coord server;
      fakes::Engine eng;
      server.closeRoom(room);
      // failWith affects open rooms only. The first request, for the closed room, still gets its
      // 404, and the 500 hits the second one, which names no room.
      if (c.setup) c.setup(server, eng);
      State st = fakes::signedIn(server.URL());
      st.Room = room;
      blackbox::LogCapture log;
      Daemon d(dir.path(), log.logger(), st, fakes::parts(eng));

      Error err = connect ? d.Connect(Context::Background()) : d.enroll(Context::Background());
      auto enrolls = server.enrolls();
      ASSERT_EQ(enrolls.size(), 2u);
      EXPECT_EQ(enrolls[0].req.Room, room);
      EXPECT_EQ(enrolls[1].req.Room, "");
      EXPECT_NE(log.lines().find("msg=\"room has closed\" room=K7QM-X2PA\n"), std::string::npos) << log.lines();
      auto status = d.Status();
      if (connect) {
        EXPECT_EQ(err ? err.Message() : "", c.connectErr);
        EXPECT_EQ(status.Error, c.statusErr);
      } else {
        // The third case's text comes from starting the engine, so it is expected of Connect only.
        // An enrollment failure must read the same either way.
        if (c.connectErr.starts_with("enroll")) {
          EXPECT_EQ(err.Message(), c.connectErr);
        }
        EXPECT_EQ(status.Error, c.enrollLastErr);
      }
      // Enrolled into no room: the stored room is empty and the status shows none.
      if (!c.connectErr.starts_with("enroll")) {
        EXPECT_EQ(d.stateCopy().Room, "");
        EXPECT_FALSE(status.Room);
      }
    }
  }
}

TEST_F(SessionTest, TheFirstEnrollmentMakesTheDeviceKeyAndKeepsItSecret) {
  auto d = daemon(signedIn());
  ASSERT_FALSE(d->enroll(Context::Background()));
  const std::string key(d->stateCopy().privateKeyPEM());
  ASSERT_TRUE(key.starts_with("-----BEGIN VELMOR X25519 PRIVATE KEY-----\n")) << "made at the first enrollment";
  EXPECT_TRUE(key.ends_with("-----END VELMOR X25519 PRIVATE KEY-----\n"));
  auto onDisk = loadState(dir.path());
  ASSERT_TRUE(onDisk);
  EXPECT_EQ(onDisk->privateKeyPEM(), key);

  // Later enrollments and the engine use the same key.
  ASSERT_FALSE(d->enroll(Context::Background()));
  EXPECT_EQ(d->stateCopy().privateKeyPEM(), key);
  auto enrolls = coord.enrolls();
  ASSERT_EQ(enrolls.size(), 2u);
  EXPECT_TRUE(enrolls[0].req.PublicKey.starts_with("-----BEGIN VELMOR X25519 PUBLIC KEY-----\n"));
  EXPECT_EQ(enrolls[1].req.PublicKey, enrolls[0].req.PublicKey);
  ASSERT_FALSE(d->Connect(Context::Background()));
  // An X25519 key is 32 bytes, which base64 turns into 44 characters: eleven groups of four. They
  // fit on the one line after the BEGIN line. Searching for that line alone finds the key even
  // where line breaks are rendered differently.
  const std::string keyLine = key.substr(key.find('\n') + 1, 44);
  EXPECT_NE(engine.lastDocument().find(keyLine), std::string::npos);

  EXPECT_NE(logs.lines().find("msg=enrolled name=desk-0011 ip=127.77.0.7 room=\"\" expires="), std::string::npos)
      << logs.lines();
  EXPECT_EQ(logs.lines().find(keyLine), std::string::npos) << "the key reached the log";
  EXPECT_EQ(MarshalJSON(ipc::ToJSON(d->Status())).find(keyLine), std::string::npos);
}

TEST_F(SessionTest, LoginEnrollsIntoTheStoredRoomAndConnects) {
  State st;
  st.DeviceID = "00112233445566778899aabbccddeeff";
  st.Room = "K7QM-X2PA";
  st.DisplayName = "desk";
  auto d = daemon(st);
  auto login = [&](const std::string& serverURL) {
    ipc::LoginRequest req;
    req.ServerURL = serverURL;
    req.OIDC = api::ClientConfig{"https://id.example", "tovek", {"openid"}, 0};
    req.AccessToken = "at";
    req.RefreshToken = "rt";
    req.IDToken = blackbox::jwtExpiringIn(1h);
    req.Expiry = Time::Now().Add(1h);
    return d->Login(Context::Background(), req);
  };

  ASSERT_FALSE(login(coord.URL()));
  auto status = d->Status();
  EXPECT_EQ(status.Phase, ipc::Phase::Connected);
  ASSERT_TRUE(status.Room);
  EXPECT_EQ(status.Room->Code, "K7QM-X2PA");
  ASSERT_EQ(coord.enrolls().size(), 1u);
  EXPECT_EQ(coord.enrolls()[0].req.Room, "K7QM-X2PA");

  // Logging in again stops the session and enrolls anew, even with a fresh enrollment.
  ASSERT_FALSE(login(coord.URL()));
  // The first enrollment is still fresh, and a plain Connect would have reused it. The second
  // enroll request and the second start show that a login doesn't.
  EXPECT_EQ(engine.stops(), 1);
  EXPECT_EQ(engine.starts(), 2);
  EXPECT_EQ(coord.enrolls().size(), 2u);

  // A login whose enrollment fails still signs in; the error is the answer only.
  const std::string down = refusingURL();
  Error err = login(down);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("enroll: Post \"" + down + "/v1/enroll\": ")) << err.Message();
  status = d->Status();
  EXPECT_EQ(status.Phase, ipc::Phase::Disconnected);
  EXPECT_EQ(status.Error, "");
  // The new server is stored although enrolling there failed, and the earlier session is stopped
  // as well, so the daemon isn't left connected under the previous sign-in.
  EXPECT_EQ(status.ServerURL, down);
  EXPECT_EQ(engine.stops(), 2);
  EXPECT_TRUE(d->stateCopy().Token);
}

TEST_F(SessionTest, StatusShowsRoundTripTimesAndPathsOfThePeers) {
  // The daemon is in no room, hence the roster of the empty room. Of the four members, the device
  // itself and the one whose address doesn't parse are dropped, which leaves bo and cy in roster
  // order.
  coord.setRoster("", {{"me", "alice", fakes::kOverlayIP},
                       {"bo", "bob", "127.77.0.8"},
                       {"cy", "carol", "127.77.0.9"},
                       {"??", "mallory", "not an address"}});
  auto d = daemon(signedIn());
  ASSERT_FALSE(d->Connect(Context::Background()));
  // The peers are known only once a roster round has ended. The manual clock isn't advanced
  // afterwards, so no further round changes them during the test.
  ASSERT_TRUE(rosterRounds(1));
  auto s = d->currentSession();
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->pinger) << "the pinger binds the overlay address";
  const uint16_t port = s->pinger->LocalAddr().port();

  // One peer answers probes; one never does but has a relayed tunnel.
  const auto answering = velmor::Addr::MustParse("127.77.0.8");
  const auto silent = velmor::Addr::MustParse("127.77.0.9");
  mesh::PingerConfig cfg;
  cfg.port = port;
  cfg.bindAttempts = 1;
  auto peer = mesh::Pinger::ListenPinger(Context::Background(), answering, cfg);
  ASSERT_TRUE(peer) << peer.error().Message();
  auto [peerCtx, stopPeer] = Context::WithCancel(Context::Background());
  // An empty target list makes this pinger answer probes without sending any of its own. It uses
  // peer by reference, so the thread has to be joined before peer goes away.
  std::thread peerThread([&, ctx = peerCtx] { (*peer)->Run(ctx, [] { return std::vector<velmor::Addr>{}; }); });
  engine.setTunnel(answering, {velmor::AddrPort::MustParse("203.0.113.8:4242"), 0});
  engine.setTunnel(silent, {velmor::AddrPort(), 1});
  // The path to bo is narrower than the overlay device (1300): 1200 less 60 of tunnel overhead.
  engine.setPathMTU(velmor::AddrPort::MustParse("203.0.113.8:4242"), 1200);
  EXPECT_EQ(s->peerIPs(), (std::vector<velmor::Addr>{answering, silent}));

  // Going online takes a real probe and its reply, so this polls in real time. The size is checked
  // first, because indexing an empty list would be undefined.
  ASSERT_TRUE(blackbox::eventually([&] { auto st = d->Status(); return st.Peers.size() == 2 && st.Peers[0].Online; },
                                   10s));
  auto status = d->Status();
  ASSERT_EQ(status.Peers.size(), 2u);
  const auto& bo = status.Peers[0];
  EXPECT_EQ(bo.Name, "bo");
  EXPECT_EQ(bo.User, "bob");
  EXPECT_EQ(bo.OverlayIP, "127.77.0.8");
  EXPECT_GT(bo.RTT, 0ns);
  EXPECT_LT(bo.RTT, 5s);
  EXPECT_EQ(bo.Path, "direct");
  EXPECT_EQ(bo.Remote, "203.0.113.8:4242");
  EXPECT_EQ(bo.MTUWarning, (ipc::MTUWarning{1140, 1300}));
  // The path comes from the tunnel the engine reports and not from the probes, so a peer that
  // never replied is offline and still shows "relay".
  EXPECT_EQ(status.Peers[1], (ipc::PeerStatus{"cy", "carol", "127.77.0.9", false, 0ns, "relay", "", std::nullopt}));
  EXPECT_EQ(status.BroadcastsForwarded, 0u);

  stopPeer();
  peerThread.join();
  // Once stopped, nothing of the session shows.
  ASSERT_FALSE(d->Disconnect());
  EXPECT_TRUE(d->Status().Peers.empty());
}

TEST_F(SessionTest, WithoutItsAddressThePingerIsDisabledAndPeersShowOffline) {
  coord.answerAddresses("10.99.0.0/16", "10.99.0.7");  // on no interface of this machine
  coord.setRoster("", {{"bo", "bob", "10.99.0.8"}});
  auto d = daemon(signedIn());
  ASSERT_FALSE(d->Connect(Context::Background()));
  ASSERT_TRUE(rosterRounds(1));
  auto s = d->currentSession();
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->pinger);
  // The match stops before the system's own error text, which differs between platforms.
  EXPECT_NE(logs.lines().find("level=WARN msg=\"ping disabled\" err=\"bind ping socket: "), std::string::npos)
      << logs.lines();
  auto status = d->Status();
  EXPECT_EQ(status.Phase, ipc::Phase::Connected);
  ASSERT_EQ(status.Peers.size(), 1u);
  EXPECT_EQ(status.Peers[0], (ipc::PeerStatus{"bo", "bob", "10.99.0.8", false, 0ns, "", "", std::nullopt}));
}

// The idle watch really stops a session once no app has held the daemon for 5 seconds (real
// time: the watch has no clock of its own to fake).
TEST_F(SessionTest, ASessionStopsFiveSecondsAfterTheAppIsGone) {
  auto d = daemon(signedIn());
  ASSERT_FALSE(d->Connect(Context::Background()));
  // A hold that begins and ends stands for an app that came and went, and its end starts the grace
  // period measured below.
  d->holdStarted();
  d->holdEnded();
  const auto released = std::chrono::steady_clock::now();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread watch([&, ctx = ctx, cancel = cancel] { d->watchIdle(ctx, cancel, Duration::zero()); });

  ASSERT_TRUE(blackbox::eventually([&] { return engine.stops() == 1; }, 10s));
  const auto after = std::chrono::steady_clock::now() - released;
  // Cancelling before the join lets watchIdle return if it is still running; otherwise the join
  // could wait forever.
  cancel();
  watch.join();
  EXPECT_GE(after, kAppGoneGrace);
  EXPECT_LT(after, kAppGoneGrace + 2 * kIdleTick);
  // The log quotes messages that contain spaces, so the quotes belong to the text being counted. A
  // single word such as "disconnected" is logged bare.
  EXPECT_EQ(logged("\"app closed, disconnecting\""), 1u);
  EXPECT_EQ(d->Status().Phase, ipc::Phase::Disconnected);
  EXPECT_TRUE(d->stateCopy().Enrollment) << "the next connect resumes it";
}

}  // namespace
}  // namespace tovek::tovekd
