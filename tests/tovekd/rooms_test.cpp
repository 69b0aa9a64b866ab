// Rooms and display names in-process, against the fake coordination server and fake engines: every
// answer of the room and name commands (and that a refused one changes nothing), a room switch
// reloading the running engine in place, closing its non-lighthouse tunnels and refreshing the
// roster at once, commands that connect a disconnected device, and names.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tovekd/daemon.h"
#include "tovekd/mesh/keys.h"
#include "tovekd/session_fakes.h"

namespace tovek::tovekd {
namespace {

using namespace std::chrono_literals;

const std::string kRoomCode = "K7QM-X2PA";
const std::string kOtherRoom = "Q3RS-TUVW";

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class RoomsTest : public fakes::DaemonTest {};

TEST_F(RoomsTest, RefusedCommandsAnswerExactlyAndChangeNothing) {
  using Op = std::function<Error(Daemon&)>;
  const Op join = [](Daemon& d) { return d.JoinRoom(Context::Background(), "k7qm x2pa"); };
  const Op create = [](Daemon& d) { return d.CreateRoom(Context::Background(), "Game night").error(); };
  const Op leave = [](Daemon& d) { return d.LeaveRoom(Context::Background()); };
  auto joinText = [](std::string text) -> Op {
    return [text](Daemon& d) { return d.JoinRoom(Context::Background(), text); };
  };
  auto setName = [](std::string name) -> Op {
    return [name](Daemon& d) { return d.SetName(Context::Background(), name); };
  };
  auto serverDown = [](fakes::Coord& c, fakes::Engine&) { c.failWith(500, R"({"error":"database down"})"); };
  struct Case {
    const char* what;
    bool connected;  // in room kOtherRoom
    std::function<void(fakes::Coord&, fakes::Engine&)> setup;  // after the connect
    Op op;
    std::string want;
    size_t enrolls;   // requests the command sent
    bool keepsState;  // memory and disk as before
  };
  const Case kCases[] = {
      {"no room code", true, nullptr, joinText("hello"),
       "\"hello\" is not a room code, they look like K7QM-X2PA", 0, true},
      {"no room code, quoted with escapes", false, nullptr, joinText("K7QM\"X2PA\n"),
       "\"K7QM\\\"X2PA\\n\" is not a room code, they look like K7QM-X2PA", 0, true},
      {"nine characters", false, nullptr, joinText("K7QM-X2PAA"),
       "\"K7QM-X2PAA\" is not a room code, they look like K7QM-X2PA", 0, true},
      {"join a room the server does not know", true, [](fakes::Coord& c, auto&) { c.closeRoom(kRoomCode); }, join,
       "room K7QM-X2PA doesn't exist or has closed", 1, true},
      {"join while the server fails", true, serverDown, join, "enroll: server: database down", 1, true},
      {"join with a refused sign-in", false,
       [](fakes::Coord& c, auto&) { c.failWith(401, R"({"error":"token expired"})"); }, join,
       "enroll: the server rejected the sign-in, please sign in again", 1, true},
      {"leave while the server fails", true, serverDown, leave, "enroll: server: database down", 1, true},
      {"create while the server fails", true,
       [](fakes::Coord& c, auto&) { c.failCreateWith(500, R"({"error":"too many rooms"})"); }, create,
       "create room: server: too many rooms", 0, true},
      {"create with a refused sign-in", false,
       [](fakes::Coord& c, auto&) { c.failCreateWith(401, "{}"); }, create,
       "create room: the server rejected the sign-in, please sign in again", 0, true},
      {"created, but the enrollment into it fails", true, serverDown, create, "enroll: server: database down", 1,
       true},
      {"33 characters", true, nullptr, setName(repeat("\xC3\xBC", 33)), "names can be at most 32 characters", 0,
       true},
      {"too long and an @: the length is told", false, nullptr, setName(repeat("a", 32) + "@"),
       "names can be at most 32 characters", 0, true},
      {"an address", true, nullptr, setName(" bob@example.org "), "names can't contain @", 0, true},
      // The name is stored first; the new certificate is what failed.
      {"rename while the server fails", true, serverDown, setName("Zed"), "enroll: server: database down", 1,
       false},
      // The enrollment is stored; the engine runs on with the old certificate.
      {"the new certificate is refused", true,
       [](auto&, fakes::Engine& e) { e.failNextReload(Error::New("pki: certificate is expired")); }, join,
       "apply room certificate: pki: certificate is expired", 1, false},
  };
  // A device that has enrolled before: the key is made at the first enrollment.
  auto key = mesh::GenerateKeypair();
  ASSERT_TRUE(key);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    fakes::Coord server;
    fakes::Engine eng;
    fakes::ManualClock clk;
    blackbox::TempDir caseDir;
    State st = fakes::signedIn(server.URL());
    st.Room = kOtherRoom;
    st.setPrivateKeyPEM(mesh::SecretText(key->privateKeyPEM));
    Daemon d(caseDir.path(), logs.logger(), st, fakes::parts(eng, &clk));
    if (c.connected) {
      ASSERT_FALSE(d.Connect(Context::Background()));
      ASSERT_TRUE(clk.awaitWaits(kRosterPeriod, 1));
    }
    ASSERT_FALSE(d.updateState([](State&) {}));  // on disk as in memory
    if (c.setup) c.setup(server, eng);
    const State before = d.stateCopy();
    const size_t enrollsBefore = server.enrolls().size();

    Error err = c.op(d);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(server.enrolls().size(), enrollsBefore + c.enrolls);
    auto status = d.Status();
    EXPECT_EQ(status.Error, "") << "a command's failure is its answer only";
    EXPECT_EQ(status.Phase, c.connected ? ipc::Phase::Connected : ipc::Phase::Disconnected);
    EXPECT_EQ(eng.starts(), c.connected ? 1 : 0);
    EXPECT_EQ(eng.stops(), 0);
    EXPECT_TRUE(eng.reloads().empty());
    EXPECT_TRUE(eng.closes().empty());
    if (c.keepsState) {
      EXPECT_EQ(d.stateCopy(), before);
      auto onDisk = loadState(caseDir.path());
      ASSERT_TRUE(onDisk);
      EXPECT_EQ(*onDisk, before);
    }
  }
}

TEST_F(RoomsTest, ARoomSwitchReloadsTheEngineInPlaceAndStartsOverWithTheRoster) {
  const api::Peer oscar{"oscar", "olga", "127.77.0.5"};
  const api::Peer bo{"bo", "bob", "127.77.0.8"};
  const api::Peer me{"desk", "alice", fakes::kOverlayIP};
  coord.setRoster("", {me, oscar});
  coord.setRoster(kRoomCode, {me, bo});
  auto d = daemon(signedIn());
  ASSERT_FALSE(d->Connect(Context::Background()));
  ASSERT_TRUE(rosterRounds(1));
  auto s = d->currentSession();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->peerIPs(), std::vector{velmor::Addr::MustParse(oscar.OverlayIP)});
  EXPECT_EQ(fakes::broadcastCopies(*s), 1u);

  // Typed in lower case with a blank: the canonical code is joined.
  ASSERT_FALSE(d->JoinRoom(Context::Background(), "k7qm x2pa"));
  EXPECT_EQ(coord.enrolls().back().req.Room, kRoomCode);
  State now = d->stateCopy();
  EXPECT_EQ(now.Room, kRoomCode);
  ASSERT_TRUE(now.Enrollment);
  EXPECT_EQ(roomCode(now.Enrollment->Room), kRoomCode);
  // The same engine carries the new certificate and admits the new room; every tunnel but the
  // lighthouses' is gone.
  EXPECT_EQ(d->currentSession(), s);
  EXPECT_EQ(engine.starts(), 1);
  EXPECT_EQ(engine.stops(), 0);
  ASSERT_EQ(engine.reloads().size(), 1u);
  EXPECT_EQ(engine.reloads()[0].cert, now.Enrollment->Certificate);
  EXPECT_EQ(engine.reloads()[0].group, "room-K7QM-X2PA");
  EXPECT_EQ(engine.closes(), std::vector{true});
  EXPECT_NE(logs.lines().find("level=INFO msg=\"switched room\" room=K7QM-X2PA\n"), std::string::npos)
      << logs.lines();
  // The old room's member is never a target again; the roster loop fetched the new room's at once.
  auto peers = s->peerIPs();
  EXPECT_TRUE(peers.empty() || peers == std::vector{velmor::Addr::MustParse(bo.OverlayIP)});
  ASSERT_TRUE(rosterRounds(2));
  EXPECT_EQ(s->peerIPs(), std::vector{velmor::Addr::MustParse(bo.OverlayIP)});
  EXPECT_EQ(fakes::broadcastCopies(*s), 1u);
  auto status = d->Status();
  ASSERT_EQ(status.Peers.size(), 1u);
  EXPECT_EQ(status.Peers[0].Name, "bo");
  ASSERT_TRUE(status.Room);
  EXPECT_EQ(status.Room->Code, kRoomCode);

  // The room it is already in: a new certificate, but tunnels and roster stay.
  ASSERT_FALSE(d->JoinRoom(Context::Background(), kRoomCode));
  EXPECT_EQ(engine.reloads().size(), 2u);
  EXPECT_EQ(engine.closes().size(), 1u);
  EXPECT_EQ(logged("\"switched room\""), 1u);
  EXPECT_EQ(s->peerIPs(), std::vector{velmor::Addr::MustParse(bo.OverlayIP)});

  // Leave: no room, the firewall admits nobody, tunnels close, nobody is a target. (The refresh
  // it asks for never gets an answer.)
  coord.hangPeersAfter(0);
  ASSERT_FALSE(d->LeaveRoom(Context::Background()));
  EXPECT_EQ(coord.enrolls().back().req.Room, "");
  EXPECT_EQ(d->stateCopy().Room, "");
  EXPECT_FALSE(d->Status().Room);
  ASSERT_EQ(engine.reloads().size(), 3u);
  EXPECT_EQ(engine.reloads()[2].group, "");
  EXPECT_EQ(engine.closes(), (std::vector{true, true}));
  EXPECT_TRUE(s->peerIPs().empty());
  EXPECT_TRUE(d->Status().Peers.empty());
  EXPECT_EQ(fakes::broadcastCopies(*s), 0u);
  EXPECT_NE(logs.lines().find("level=INFO msg=\"switched room\" room=\"\"\n"), std::string::npos) << logs.lines();
  EXPECT_EQ(engine.starts(), 1);
  EXPECT_EQ(d->Status().Phase, ipc::Phase::Connected);
}

TEST_F(RoomsTest, RoomCommandsWhileDisconnectedConnect) {
  struct Case {
    const char* what;
    std::function<Error(Daemon&)> op;
    std::string room;  // afterwards
  };
  const Case kCases[] = {
      {"join", [](Daemon& d) { return d.JoinRoom(Context::Background(), kRoomCode); }, kRoomCode},
      {"create", [](Daemon& d) { return d.CreateRoom(Context::Background(), "").error(); }, fakes::kCreatedRoom},
      {"leave", [](Daemon& d) { return d.LeaveRoom(Context::Background()); }, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    fakes::Engine eng;
    blackbox::LogCapture log;
    State st = signedIn();
    st.Room = kOtherRoom;
    Daemon d(dir.path(), log.logger(), st, fakes::parts(eng));
    // A failed start before: the command's success clears it.
    eng.failNextStart(Error::New("start velmor: no tun"));
    ASSERT_TRUE(d.Connect(Context::Background()));

    ASSERT_FALSE(c.op(d));
    // The answer comes once the engine runs.
    auto status = d.Status();
    EXPECT_EQ(status.Phase, ipc::Phase::Connected);
    EXPECT_EQ(status.Error, "");
    EXPECT_EQ(eng.starts(), 1);
    EXPECT_EQ(d.stateCopy().Room, c.room);
    EXPECT_EQ(roomCode(status.Room), c.room);
    EXPECT_EQ(log.lines().find("switched room"), std::string::npos) << "no engine was switched";
  }
}

TEST_F(RoomsTest, CreateAsksTheServerForARoomAndSwitchesIntoIt) {
  auto d = daemon(signedIn());
  ASSERT_FALSE(d->Connect(Context::Background()));
  auto room = d->CreateRoom(Context::Background(), "Game night");
  ASSERT_TRUE(room) << room.error().Message();
  EXPECT_EQ(*room, (api::RoomInfo{fakes::kCreatedRoom, "Game night"}));

  auto creates = coord.requests("/v1/rooms");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].body, "{\"name\":\"Game night\"}\n");
  EXPECT_EQ(creates[0].headers["authorization"], "Bearer " + d->stateCopy().IDToken);
  EXPECT_EQ(coord.enrolls().back().req.Room, fakes::kCreatedRoom);
  EXPECT_EQ(d->stateCopy().Room, fakes::kCreatedRoom);
  ASSERT_EQ(engine.reloads().size(), 1u);
  EXPECT_EQ(engine.reloads()[0].group, std::string("room-") + fakes::kCreatedRoom);
  EXPECT_EQ(engine.closes(), std::vector{true});

  // Without a name the server names it.
  auto unnamed = d->CreateRoom(Context::Background(), "");
  ASSERT_TRUE(unnamed) << unnamed.error().Message();
  EXPECT_EQ(coord.requests("/v1/rooms").at(1).body, "{\"name\":\"\"}\n");
}

TEST_F(RoomsTest, NamesAreTrimmedCheckedAndCarriedByTheNextCertificate) {
  struct Case {
    std::string typed;
    std::string stored;
  };
  const Case kCases[] = {
      {"  Zo\xC3\xAB\t", "Zo\xC3\xAB"},
      {repeat("\xC3\xBC", 32), repeat("\xC3\xBC", 32)},  // 32 letters of two bytes each
      {"\xE3\x80\x80 Kai \xC2\xA0", "Kai"},              // Unicode blanks at both ends
      {"   ", ""},                                       // back to the host name
  };
  auto d = daemon(signedIn());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.typed);
    ASSERT_FALSE(d->SetName(Context::Background(), c.typed));
    EXPECT_EQ(d->stateCopy().DisplayName, c.stored);
    auto onDisk = loadState(dir.path());
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(onDisk->DisplayName, c.stored);
    auto status = d->Status();
    EXPECT_EQ(status.NameIsDefault, c.stored.empty());
    EXPECT_EQ(status.Name, c.stored.empty() ? blackbox::hostName() : c.stored);
  }
  EXPECT_TRUE(coord.enrolls().empty()) << "while disconnected the next connect enrolls";

  // While connected in a room: enrolls with the new name into the same room, and keeps tunnels,
  // roster and targets.
  const api::Peer bo{"bo", "bob", "127.77.0.8"};
  coord.setRoster(kRoomCode, {bo});
  ASSERT_FALSE(d->JoinRoom(Context::Background(), kRoomCode));
  ASSERT_TRUE(rosterRounds(1));
  auto s = d->currentSession();
  ASSERT_TRUE(s);
  ASSERT_FALSE(d->SetName(Context::Background(), "Zed"));
  const auto req = coord.enrolls().back().req;
  EXPECT_EQ(req.DeviceName, "Zed");
  EXPECT_EQ(req.Room, kRoomCode);
  EXPECT_EQ(d->stateCopy().Enrollment->DeviceName, "Zed");
  EXPECT_EQ(engine.reloads().size(), 1u);
  EXPECT_TRUE(engine.closes().empty());
  EXPECT_EQ(s->peerIPs(), std::vector{velmor::Addr::MustParse(bo.OverlayIP)});
  EXPECT_EQ(logged("\"switched room\""), 0u);
  EXPECT_EQ(d->Status().Name, "Zed");
}

}  // namespace
}  // namespace tovek::tovekd
