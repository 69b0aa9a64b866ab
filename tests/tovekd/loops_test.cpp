// The session's roster and renewal loops in-process, on a manual clock, against the fake
// coordination server and fake engines: the roster at once and every 15 seconds, its failures in
// the status until the next success, a closed room left and reported, renewal at half the
// certificate's life reloading the engine in place (and its failures), and both loops ending with
// their session, a request in flight included.
#include <gtest/gtest.h>

#include <string>

#include "tovekd/coord_client.h"
#include "tovekd/daemon.h"
#include "tovekd/session_fakes.h"

namespace tovek::tovekd {
namespace {

using namespace std::chrono_literals;

const std::string kRoom = "K7QM-X2PA";
const api::Peer kMe{"desk", "alice", fakes::kOverlayIP};
const api::Peer kBo{"bo", "bob", "127.77.0.8"};
const api::Peer kCy{"cy", "carol", "127.77.0.9"};

std::vector<velmor::Addr> addrs(std::initializer_list<api::Peer> peers) {
  std::vector<velmor::Addr> out;
  for (const auto& p : peers) out.push_back(velmor::Addr::MustParse(p.OverlayIP));
  return out;
}

class LoopsTest : public fakes::DaemonTest {
 protected:
  // Signed in to the fake server and connected (into `room` when given).
  std::unique_ptr<Daemon> connected(const std::string& room = "") {
    State st = signedIn();
    st.Room = room;
    auto d = daemon(st);
    Error err = d->Connect(Context::Background());
    EXPECT_FALSE(err) << err.Message();
    return d;
  }
  size_t peersRequests() const { return coord.requests("/v1/peers").size(); }
};

TEST_F(LoopsTest, TheRosterArrivesAtOnceThenEveryFifteenSecondsAndOnEachKick) {
  coord.setRoster(kRoom, {kMe, kBo});
  auto d = connected(kRoom);
  ASSERT_TRUE(rosterRounds(1)) << "the first round does not wait";
  auto s = d->currentSession();
  ASSERT_TRUE(s);
  auto requests = coord.requests("/v1/peers");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/peers?device_id=00112233445566778899aabbccddeeff");
  EXPECT_EQ(requests[0].headers["authorization"], "Bearer " + d->stateCopy().IDToken);
  // Status, pinger and fan-out see the others, never the device itself.
  auto status = d->Status();
  ASSERT_EQ(status.Peers.size(), 1u);
  EXPECT_EQ(status.Peers[0].Name, "bo");
  EXPECT_EQ(s->peerIPs(), addrs({kBo}));
  EXPECT_EQ(fakes::broadcastCopies(*s), 1u);

  coord.setRoster(kRoom, {kMe, kBo, kCy});
  clock.Advance(14s);
  clock.Advance(1s);
  ASSERT_TRUE(rosterRounds(2));
  EXPECT_EQ(peersRequests(), 2u) << "one round per 15 seconds";
  EXPECT_EQ(s->peerIPs(), addrs({kBo, kCy}));
  EXPECT_EQ(fakes::broadcastCopies(*s), 2u);

  coord.setRoster(kRoom, {kCy});
  s->kick.Raise();
  ASSERT_TRUE(rosterRounds(3));
  EXPECT_EQ(s->peerIPs(), addrs({kCy}));
  EXPECT_EQ(d->Status().Error, "");
}

TEST_F(LoopsTest, ARosterFailureIsShownUntilTheNextSuccessAndKeepsTheOldRoster) {
  coord.setRoster("", {kBo});
  auto d = connected();
  ASSERT_TRUE(rosterRounds(1));
  auto s = d->currentSession();
  ASSERT_TRUE(s);
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const Case kCases[] = {
      {500, R"({"error":"database down"})", "server: database down"},
      {502, "<html>bad gateway</html>", "server: 502 Bad Gateway"},
      {401, R"({"error":"expired"})", "the server rejected the sign-in, please sign in again"},
  };
  uint64_t rounds = 1;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.want);
    coord.failPeersWith(c.status, c.body);
    coord.setRoster("", {kCy});  // not seen while the server fails
    clock.Advance(kRosterPeriod);
    ASSERT_TRUE(rosterRounds(++rounds));
    EXPECT_EQ(d->Status().Error, c.want);
    EXPECT_NE(logs.lines().find("level=WARN msg=\"could not fetch peer list\" err=\"" + c.want + "\"\n"),
              std::string::npos)
        << logs.lines();
    EXPECT_EQ(s->peerIPs(), addrs({kBo}));
    EXPECT_EQ(fakes::broadcastCopies(*s), 1u);

    coord.failPeersWith(0, "");
    coord.setRoster("", {kBo});
    s->kick.Raise();
    ASSERT_TRUE(rosterRounds(++rounds));
    EXPECT_EQ(d->Status().Error, "") << "a successful round clears it";
  }
}

TEST_F(LoopsTest, AClosedRoomIsLeftAndReportedUntilTheNextRound) {
  coord.setRoster(kRoom, {kMe, kBo});
  auto d = connected(kRoom);
  ASSERT_TRUE(rosterRounds(1));
  auto s = d->currentSession();
  ASSERT_TRUE(s);

  // The server stops naming the room; the refresh after the leave never gets an answer, so the
  // record stays in view.
  coord.closeRoom(kRoom);
  coord.hangPeersAfter(1);
  clock.Advance(kRosterPeriod);
  ASSERT_TRUE(blackbox::eventually([&] { return d->Status().Error == "room K7QM-X2PA has closed"; }, 10s))
      << d->Status().Error;
  EXPECT_EQ(logged("\"switched room\""), 1u);
  EXPECT_NE(logs.lines().find("msg=\"switched room\" room=\"\"\n"), std::string::npos) << logs.lines();
  EXPECT_EQ(coord.enrolls().back().req.Room, "");
  EXPECT_EQ(d->stateCopy().Room, "");
  EXPECT_FALSE(d->Status().Room);
  ASSERT_EQ(engine.reloads().size(), 1u);
  EXPECT_EQ(engine.reloads()[0].group, "");
  EXPECT_EQ(engine.closes(), std::vector{true});
  EXPECT_TRUE(s->peerIPs().empty());
  EXPECT_EQ(engine.starts(), 1) << "the session goes on";

  // Stopping cuts the hanging round short without recording it.
  ASSERT_FALSE(d->Disconnect());
  ASSERT_TRUE(blackbox::eventually([&] { return d->taskCount() == 0; }, 5s));
  EXPECT_EQ(d->Status().Error, "room K7QM-X2PA has closed");
  EXPECT_EQ(logged("\"could not fetch peer list\""), 0u);
}

TEST_F(LoopsTest, AClosedRoomRecordIsClearedByTheRefreshThatFollows) {
  coord.setRoster(kRoom, {kMe, kBo});
  coord.setRoster("", {kCy});
  auto d = connected(kRoom);
  ASSERT_TRUE(rosterRounds(1));
  auto s = d->currentSession();
  ASSERT_TRUE(s);

  coord.closeRoom(kRoom);
  clock.Advance(kRosterPeriod);
  // The round that noticed, and one or two after the leave (its wake-up and the record's).
  ASSERT_TRUE(blackbox::eventually(
      [&] { return logged("\"switched room\"") == 1 && s->peerIPs() == addrs({kCy}) && d->Status().Error.empty(); },
      10s))
      << d->Status().Error;
  EXPECT_EQ(d->stateCopy().Room, "");
}

TEST_F(LoopsTest, LeavingAClosedRoomThatFailsIsLoggedAndTheRoomIsReported) {
  coord.setRoster(kRoom, {kMe, kBo});
  auto d = connected(kRoom);
  ASSERT_TRUE(rosterRounds(1));

  coord.closeRoom(kRoom);
  coord.failWith(500, R"({"error":"database down"})");  // the enrollment without a room
  clock.Advance(kRosterPeriod);
  ASSERT_TRUE(blackbox::eventually([&] { return d->Status().Error == "room K7QM-X2PA has closed"; }, 10s))
      << d->Status().Error;
  EXPECT_NE(logs.lines().find("level=WARN msg=\"leave closed room\" err=\"enroll: server: database down\"\n"),
            std::string::npos)
      << logs.lines();
  EXPECT_EQ(d->stateCopy().Room, kRoom) << "the next round tries again";
  EXPECT_TRUE(engine.reloads().empty());
  EXPECT_TRUE(engine.closes().empty());
}

TEST_F(LoopsTest, RenewalAtHalfTheCertificateLifeReloadsTheEngineInPlace) {
  auto d = connected(kRoom);
  ASSERT_TRUE(clock.awaitWaits(kRenewPeriod, 1));
  const auto issued = d->stateCopy().Enrollment->IssuedAt;
  uint64_t ticks = 1;
  auto minuteTick = [&](Duration by) {
    clock.Advance(by);
    return clock.awaitWaits(kRenewPeriod, ++ticks);
  };

  // Issued for 24 hours: a minute short of 12 hours it is still fresh.
  ASSERT_TRUE(minuteTick(12h - 1min - (clock.Now().Sub(issued))));
  EXPECT_EQ(coord.enrolls().size(), 1u);
  EXPECT_TRUE(engine.reloads().empty());

  // Within the minute after half its life: enrolled anew into the same room, and the same engine
  // carries the new certificate with every tunnel kept.
  ASSERT_TRUE(minuteTick(1min + 1s));
  ASSERT_EQ(coord.enrolls().size(), 2u);
  EXPECT_EQ(coord.enrolls()[1].req.Room, kRoom);
  const auto renewed = d->stateCopy().Enrollment;
  ASSERT_TRUE(renewed);
  EXPECT_EQ(renewed->Certificate, "CERT 2");
  ASSERT_EQ(engine.reloads().size(), 1u);
  EXPECT_EQ(engine.reloads()[0].cert, "CERT 2");
  EXPECT_EQ(engine.reloads()[0].group, "room-K7QM-X2PA");
  EXPECT_TRUE(engine.closes().empty());
  EXPECT_EQ(engine.starts(), 1);
  EXPECT_EQ(engine.stops(), 0);
  EXPECT_EQ(d->Status().Error, "");

  // The fresh certificate is left alone at the next minute.
  ASSERT_TRUE(minuteTick(kRenewPeriod));
  EXPECT_EQ(coord.enrolls().size(), 2u);

  // Past half of the new one's life, with the server failing: reported, and tried each minute.
  coord.failWith(500, R"({"error":"database down"})");
  ASSERT_TRUE(minuteTick(12h));
  EXPECT_EQ(coord.enrolls().size(), 3u);
  EXPECT_EQ(d->Status().Error, "certificate renewal failed: enroll: server: database down");
  EXPECT_NE(logs.lines().find("level=WARN msg=\"certificate renewal failed\" err=\"enroll: server: database down\"\n"),
            std::string::npos)
      << logs.lines();
  EXPECT_EQ(engine.reloads().size(), 1u) << "the engine keeps the old certificate";
  ASSERT_TRUE(minuteTick(kRenewPeriod));
  EXPECT_EQ(coord.enrolls().size(), 4u);

  // The server answers, the engine refuses the certificate: logged as an error and shown.
  coord.failWith(0, "");
  engine.failNextReload(Error::New("pki: certificate is expired"));
  ASSERT_TRUE(minuteTick(kRenewPeriod));
  EXPECT_EQ(coord.enrolls().size(), 5u);
  EXPECT_EQ(d->Status().Error, "pki: certificate is expired");
  EXPECT_NE(logs.lines().find("level=ERROR msg=\"apply renewed certificate\" err=\"pki: certificate is expired\"\n"),
            std::string::npos)
      << logs.lines();
  EXPECT_EQ(engine.reloads().size(), 1u);
}

TEST_F(LoopsTest, RenewalIntoARoomThatClosedReloadsIntoNoRoom) {
  auto d = connected(kRoom);
  ASSERT_TRUE(clock.awaitWaits(kRenewPeriod, 1));
  coord.closeRoom(kRoom);
  coord.hangPeersAfter(0);  // the roster loop stays out of it
  clock.Advance(12h + 1min);
  ASSERT_TRUE(clock.awaitWaits(kRenewPeriod, 2));
  auto enrolls = coord.enrolls();
  ASSERT_EQ(enrolls.size(), 3u);
  EXPECT_EQ(enrolls[1].req.Room, kRoom);
  EXPECT_EQ(enrolls[2].req.Room, "");
  EXPECT_EQ(d->stateCopy().Room, "");
  ASSERT_EQ(engine.reloads().size(), 1u);
  EXPECT_EQ(engine.reloads()[0].group, "");
  EXPECT_EQ(d->Status().Error, "room K7QM-X2PA has closed");
}

TEST_F(LoopsTest, BothLoopsEndWithTheirSession) {
  auto d = connected();
  ASSERT_TRUE(rosterRounds(1));
  ASSERT_TRUE(clock.awaitWaits(kRenewPeriod, 1));
  auto s = d->currentSession();
  ASSERT_TRUE(s);
  const int withPinger = s->pinger ? 1 : 0;
  EXPECT_EQ(d->taskCount(), 2 + withPinger);

  // A roster request in flight that the server never answers: stopping does not wait for it.
  coord.hangPeersAfter(0);
  s->kick.Raise();
  ASSERT_TRUE(blackbox::eventually([&] { return peersRequests() == 2; }, 10s));
  const auto stopping = std::chrono::steady_clock::now();
  ASSERT_FALSE(d->Disconnect());
  ASSERT_TRUE(blackbox::eventually([&] { return d->taskCount() == 0; }, 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, kHTTPTimeout / 2);
  EXPECT_EQ(clock.waiting(), 0u);
  EXPECT_EQ(d->Status().Error, "") << "a round cut short by the stop is not recorded";

  // Nothing wakes any more.
  clock.Advance(24h);
  EXPECT_EQ(peersRequests(), 2u);
  EXPECT_EQ(coord.enrolls().size(), 1u);

  // A new session has loops of its own.
  coord.hangPeersAfter(-1);
  ASSERT_FALSE(d->Connect(Context::Background()));
  ASSERT_TRUE(blackbox::eventually([&] { return peersRequests() == 3; }, 10s));
  EXPECT_NE(d->currentSession(), s);
}

}  // namespace
}  // namespace tovek::tovekd
