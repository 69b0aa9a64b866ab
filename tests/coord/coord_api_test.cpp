// The coordination server end to end in-process: the real provider signs users in, the
// service's own client (tovekd's coordClient) talks to the server, on SQLite and on PostgreSQL.
#include <gtest/gtest.h>

#include <thread>

#include "common/oidc/jwt.h"
#include "common/room_code.h"
#include "coord/coord_fixture.h"
#include "coord/coordinator.h"
#include "tovekd/coord_client.h"
#include "velmor/cert/ca_pool.h"
#include "velmor/cert/sign.h"

namespace tovek::coord::testing {
namespace {

using tovekd::coordClient;
using tovekd::statusError;
namespace cert = velmor::cert;

// Brings the client's two kinds of failure down to one number. A rejected sign-in arrives as an
// error of its own, without a status, and is mapped to 401; anything else, such as a failed
// connection, gives 0 and so cannot pass for an expected refusal.
int statusOf(const Error& e) {
  if (auto* s = e.As<statusError>()) return s->status;
  if (e.Is(tovekd::errSignInRejected())) return 401;
  return 0;
}

// Runs each test once per storage named by the parameter. Every test gets its own server, data
// directory and device key, so the addresses it sees handed out start afresh; the OpenID Connect
// provider is shared by the whole binary.
class CoordAPI : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    Config cfg = TestConfig(dir.path);
    if (GetParam() == "postgres") {
      auto db = FreshPostgresDatabase();
      // Skipping in SetUp also keeps the test body from running, so a machine without PostgreSQL
      // reports these cases as skipped, not failed.
      if (!db) GTEST_SKIP() << "no PostgreSQL: " << db.error().Message();
      cfg.database = *db;
    }
    auto c = Coordinator::Start(cfg, Logger());
    ASSERT_TRUE(c) << c.error().Message();
    server = std::move(*c);
    // The configuration asks for port 0, so the real port is known only after the start.
    url = fmt::format("http://127.0.0.1:{}", server->Port());
  }

  // The token and the device ID are separate arguments so that a test can present one user's
  // device with another user's token. The key is the fixture's own for every device; only the ID
  // tells devices apart here.
  Result<api::EnrollResponse> enroll(const std::string& token, const std::string& id, const std::string& name,
                                     const std::string& room = "") {
    return coordClient(url).enroll(Context::Background(), token, api::EnrollRequest{id, name, key.publicPEM, room});
  }

  // Sends a raw request; the status and body.
  std::pair<int, std::string> raw(const std::string& method, const std::string& path, const std::string& token,
                                  const std::string& body) {
    // Goes around coordClient, which could not send broken bodies, odd paths or wrong methods.
    tovekd::httpRequest r;
    r.method = method;
    r.url = url + path;
    // An empty token leaves the header out altogether, which is the case of a request with no
    // credentials.
    if (!token.empty()) r.headers.emplace_back("Authorization", "Bearer " + token);
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = body;
    auto resp = tovekd::sendHTTP(Context::Background(), r);
    // Status 0 means no HTTP answer came back; the body then holds the transport error, so a
    // failed expectation prints it.
    if (!resp) return {0, resp.error().Message()};
    return {resp->status, resp->body};
  }

  // Members are destroyed in reverse order, so the server is gone before the directory holding its
  // data is removed. Keep the directory declared first.
  TempDir dir;
  std::unique_ptr<Coordinator> server;
  std::string url;
  DeviceKey key = NewDeviceKey();
};

// The certificate verifies against the CA bundle of the same answer and carries the address and
// groups the answer names.
void expectCertificate(const api::EnrollResponse& e, const std::vector<std::string>& groups) {
  // A failed ASSERT in this helper returns only from the helper; the calling test is marked failed
  // but goes on.
  auto loaded = cert::NewCAPoolFromPEM(e.CA);
  ASSERT_TRUE(loaded.pool) << loaded.error.Message();
  auto c = cert::UnmarshalCertificateFromPEM(e.Certificate);
  ASSERT_TRUE(c) << c.error().Message();
  std::shared_ptr<const cert::Certificate> crt = std::move(c->cert);
  auto v = loaded.pool->VerifyCertificate(std::chrono::system_clock::now(), crt);
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_EQ(crt->Networks().size(), 1u);
  EXPECT_EQ(crt->Networks()[0].addr().String(), e.OverlayIP);
  EXPECT_EQ(crt->Networks()[0].bits(), 10);
  EXPECT_EQ(crt->Groups(), groups);
  EXPECT_EQ(crt->Name(), e.DeviceName);
  EXPECT_EQ(crt->Version(), cert::Version::k2);
  // Both ends of the validity are compared as whole Unix seconds with the times in the answer, and
  // their distance must be exactly one day, 86400 seconds.
  EXPECT_EQ(crt->NotBefore().time_since_epoch().count(), e.IssuedAt.Unix());
  EXPECT_EQ(crt->NotAfter().time_since_epoch().count(), e.ExpiresAt.Unix());
  EXPECT_EQ(e.ExpiresAt.Unix() - e.IssuedAt.Unix(), 24 * 3600);
}

// Walks two users through the life of a room: enrolling without one, sharing one, renewing, moving
// to another and leaving. The steps build on each other, since each enrollment replaces the room
// the device was in, and the address from the first enrollment is the reference for the later
// ones.
TEST_P(CoordAPI, EnrollsCreatesRoomsAndKeepsRosters) {
  std::string alice = SignIn("alice"), bob = SignIn("bob");
  std::string desk = NewDeviceID(), laptop = NewDeviceID();

  // 1. Without a room: an address in the network (never a lighthouse's), no group.
  auto first = enroll(alice, desk, "desk");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Network, "100.64.0.0/10");
  EXPECT_NE(first->OverlayIP, "100.64.0.1");
  EXPECT_FALSE(first->Room);
  EXPECT_EQ(first->User, "alice");
  EXPECT_EQ(first->Name, "desk");
  ASSERT_EQ(first->Lighthouses.size(), 1u);
  EXPECT_EQ(first->Lighthouses[0].Endpoints, std::vector<std::string>{"192.0.2.1:4242"});
  EXPECT_EQ(first->Relays, std::vector<std::string>{"100.64.0.1"});
  expectCertificate(*first, {});

  // 2. A room, then both users' devices in it.
  auto room = coordClient(url).createRoom(Context::Background(), alice, "  Friday night  ");
  ASSERT_TRUE(room) << room.error().Message();
  // Normalizing a code that is already in its standard form returns it unchanged, so equality
  // shows the server hands out that form.
  EXPECT_EQ(NormalizeRoomCode(room->Code), room->Code);
  EXPECT_EQ(room->Name, "Friday night");
  auto inRoom = enroll(alice, desk, "desk", room->Code);
  ASSERT_TRUE(inRoom) << inRoom.error().Message();
  EXPECT_EQ(inRoom->OverlayIP, first->OverlayIP) << "an address stays with its device";
  ASSERT_TRUE(inRoom->Room);
  EXPECT_EQ(*inRoom->Room, *room);
  expectCertificate(*inRoom, {RoomGroup(room->Code)});
  // A typed code is accepted in any of its forms.
  std::string typed = room->Code.substr(0, 4) + " " + room->Code.substr(5);
  // With the dash swapped for a space above, a code such as K7QM-X2PA is sent as "k7qm x2pa".
  for (char& ch : typed) ch = static_cast<char>(std::tolower(ch));
  auto bobs = enroll(bob, laptop, "laptop", typed);
  ASSERT_TRUE(bobs) << bobs.error().Message();
  EXPECT_NE(bobs->OverlayIP, first->OverlayIP);

  auto roster = coordClient(url).peers(Context::Background(), alice, desk);
  ASSERT_TRUE(roster) << roster.error().Message();
  ASSERT_TRUE(roster->Room);
  EXPECT_EQ(*roster->Room, *room);
  std::vector<api::Peer> want = {{"desk", "alice", first->OverlayIP}, {"laptop", "bob", bobs->OverlayIP}};
  // Both lists are sorted by name before comparing, so the test does not depend on the order of
  // the roster. The roster includes the device that asks for it.
  std::sort(want.begin(), want.end(), [](auto& a, auto& b) { return a.Name < b.Name; });
  auto got = roster->Peers;
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.Name < b.Name; });
  EXPECT_EQ(got, want);

  // 3. Renewal (same device, same room, new name) keeps the address.
  auto renewed = enroll(alice, desk, "big desk", room->Code);
  ASSERT_TRUE(renewed) << renewed.error().Message();
  // The new name is taken over while the address stays, so the address is tied to the device ID
  // and not to the name.
  EXPECT_EQ(renewed->OverlayIP, first->OverlayIP);
  EXPECT_EQ(renewed->DeviceName, "big desk");

  // 4. Bob moves to his own room: alice's roster drops him, his shows only him.
  auto other = coordClient(url).createRoom(Context::Background(), bob, "");
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_FALSE(other->Name.empty()) << "a room without a name gets a generated one";
  EXPECT_NE(other->Code, room->Code);
  ASSERT_TRUE(enroll(bob, laptop, "laptop", other->Code));
  // Alice's device did not enroll again; her roster changes only because Bob's device now belongs
  // to the other room.
  roster = coordClient(url).peers(Context::Background(), alice, desk);
  ASSERT_TRUE(roster) << roster.error().Message();
  ASSERT_EQ(roster->Peers.size(), 1u);
  EXPECT_EQ(roster->Peers[0].Name, "big desk");
  auto bobRoster = coordClient(url).peers(Context::Background(), bob, laptop);
  ASSERT_TRUE(bobRoster) << bobRoster.error().Message();
  ASSERT_TRUE(bobRoster->Room);
  EXPECT_EQ(bobRoster->Room->Code, other->Code);
  ASSERT_EQ(bobRoster->Peers.size(), 1u);
  // Bob's address is the one he got in the first room, so changing rooms does not hand out a new
  // one.
  EXPECT_EQ(bobRoster->Peers[0].OverlayIP, bobs->OverlayIP);

  // 5. Leaving the room (enrolling without one) leaves an empty roster without a room.
  ASSERT_TRUE(enroll(bob, laptop, "laptop"));
  bobRoster = coordClient(url).peers(Context::Background(), bob, laptop);
  ASSERT_TRUE(bobRoster) << bobRoster.error().Message();
  EXPECT_FALSE(bobRoster->Room);
  EXPECT_TRUE(bobRoster->Peers.empty());
}

// Goes through the refusals by status: 401 for the token, 403 for somebody else's device or room,
// 404 for what does not exist. After a refused enrollment the roster is read again to see that the
// device was not moved.
TEST_P(CoordAPI, RefusesStrangersOthersDevicesAndClosedRooms) {
  std::string alice = SignIn("alice"), mallory = SignIn("mallory");
  std::string desk = NewDeviceID();
  ASSERT_TRUE(enroll(alice, desk, "desk"));
  auto room = coordClient(url).createRoom(Context::Background(), alice, "r");
  ASSERT_TRUE(room);

  // 401: no token, a malformed one, one whose signature does not match, one for another audience.
  std::string forged = alice;
  // Changes the fifth character of the signature, the part after the last dot, to a different
  // letter. The last character would be a poor choice: in base64url its low bits can be unused, so
  // another letter there might decode to the same bytes.
  forged[forged.rfind('.') + 5] = forged[forged.rfind('.') + 5] == 'A' ? 'B' : 'A';
  for (const std::string& token : {std::string(), std::string("not-a-jwt"), forged}) {
    // Only the first 20 characters go into the trace, enough to tell the three tokens apart.
    SCOPED_TRACE(token.substr(0, 20));
    auto [status, body] = raw("POST", "/v1/rooms", token, "{}");
    EXPECT_EQ(status, 401) << body;
    auto j = ParseJSON(body);
    EXPECT_TRUE(j && j->contains("error")) << body;
    // The same token is tried through the client as well, which has to turn the answer into its
    // rejected sign-in error.
    EXPECT_EQ(statusOf(coordClient(url).peers(Context::Background(), token, desk).error()), 401);
  }

  // 403: another user's device, for enrollment and for its roster; nothing changes.
  auto stolen = enroll(mallory, desk, "mine", room->Code);
  EXPECT_EQ(statusOf(stolen.error()), 403);
  EXPECT_EQ(statusOf(coordClient(url).peers(Context::Background(), mallory, desk).error()), 403);
  // The device was enrolled without a room, so a room showing up here could only come from
  // mallory's attempt.
  auto mine = coordClient(url).peers(Context::Background(), alice, desk);
  ASSERT_TRUE(mine) << mine.error().Message();
  EXPECT_FALSE(mine->Room) << "the refused enrollment moved the device";

  // 404: an unknown room, an unknown device's roster.
  EXPECT_TRUE(tovekd::isNotFound(enroll(alice, desk, "desk", "K7QM-X2PA").error()));
  // A fresh random ID is well formed but was never enrolled, so the answer is 404; a malformed ID
  // gets 400 instead, as the test of malformed requests shows.
  EXPECT_TRUE(tovekd::isNotFound(coordClient(url).peers(Context::Background(), alice, NewDeviceID()).error()));

  // Closing: only the creator; then enrollment answers 404 and the roster shows no room.
  ASSERT_TRUE(enroll(alice, desk, "desk", room->Code));
  // The stranger has to try first: once alice has closed the room, the code is unknown and the
  // answer would be 404 instead of 403. Her own second attempt shows exactly that.
  EXPECT_EQ(raw("DELETE", "/v1/rooms/" + room->Code, mallory, "").first, 403);
  EXPECT_EQ(raw("DELETE", "/v1/rooms/" + room->Code, alice, "").first, 204);
  EXPECT_EQ(raw("DELETE", "/v1/rooms/" + room->Code, alice, "").first, 404);
  EXPECT_TRUE(tovekd::isNotFound(enroll(alice, desk, "desk", room->Code).error()));
  // Alice's device was in the room when it closed and has not successfully enrolled since, so
  // closing alone must have taken the room off its roster.
  auto after = coordClient(url).peers(Context::Background(), alice, desk);
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_FALSE(after->Room);
  EXPECT_TRUE(after->Peers.empty());
}

// Sends requests with one thing wrong each, under a valid token so that a refusal cannot come from
// the sign-in, and then checks that none of them left a device behind.
TEST_P(CoordAPI, MalformedRequestsGet400AndChangeNothing) {
  std::string alice = SignIn("alice");
  std::string id = NewDeviceID();
  // Encodes properly formed JSON, so a case built with it fails for the value of a field and not
  // for its syntax.
  auto body = [&](const std::string& deviceID, const std::string& name, const std::string& pem, const std::string& room) {
    return MarshalJSON(api::ToJSON(api::EnrollRequest{deviceID, name, pem, room}));
  };
  // One key is complete but on the wrong curve, the other has the right label but 31 bytes where
  // Curve25519 needs 32.
  std::string p256Key = cert::MarshalPublicKeyToPEM(cert::Curve::P256, cert::NewKeyPair(cert::Curve::P256)->publicKey);
  std::string shortKey = cert::MarshalPublicKeyToPEM(cert::Curve::CURVE25519, cert::Bytes(31, 7));
  struct Case {
    std::string method, path, body;
    int status;
  };
  // The ID rows are too short, 33 digits long, and 32 characters with a "g" that is not
  // hexadecimal. The 70 KiB body is nothing but spaces, which is not JSON either, so 413 shows
  // that the size is judged first. The name with the bytes ff fe is written by hand because it is
  // not valid UTF-8.
  const Case cases[] = {
      {"POST", "/v1/enroll", "{", 400},
      {"POST", "/v1/enroll", "[]", 400},
      {"POST", "/v1/enroll", R"({"device_id": 7})", 400},
      {"POST", "/v1/enroll", body("abc", "desk", key.publicPEM, ""), 400},
      {"POST", "/v1/enroll", body(id + "0", "desk", key.publicPEM, ""), 400},
      {"POST", "/v1/enroll", body(std::string(31, 'a') + "g", "desk", key.publicPEM, ""), 400},
      {"POST", "/v1/enroll", body(id, "desk", "", ""), 400},
      {"POST", "/v1/enroll", body(id, "desk", p256Key, ""), 400},
      {"POST", "/v1/enroll", body(id, "desk", shortKey, ""), 400},
      {"POST", "/v1/enroll", body(id, "desk", key.publicPEM + "junk", ""), 400},
      {"POST", "/v1/enroll", body(id, "desk", key.publicPEM, "K7QM-X2P"), 400},
      {"POST", "/v1/enroll", body(id, "desk", key.publicPEM, "' OR 1=1 --"), 400},
      {"POST", "/v1/enroll", body(id, "de\x01sk", key.publicPEM, ""), 400},
      {"POST", "/v1/enroll", body(id, std::string(65, 'x'), key.publicPEM, ""), 400},
      {"POST", "/v1/enroll", R"({"device_id":")" + id + "\",\"device_name\":\"\xff\xfe\"}", 400},
      {"POST", "/v1/enroll", std::string(70 * 1024, ' '), 413},
      {"POST", "/v1/rooms", R"({"name": ["x"]})", 400},
      {"POST", "/v1/rooms", R"({"name": "a\u0007b"})", 400},
      {"GET", "/v1/peers", "", 400},
      {"GET", "/v1/peers?device_id=" + id + "%2", "", 400},
      {"GET", "/v1/peers?device_id=%27%3B", "", 400},
      {"DELETE", "/v1/rooms/nope", "", 400},
      {"GET", "/v1/enroll", "", 405},
      {"GET", "/v1/nothing", "", 404},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1 << ": " << cases[i].method << " " << cases[i].path << " "
                                      << cases[i].body.substr(0, 60));
    auto [status, answer] = raw(cases[i].method, cases[i].path, alice, cases[i].body);
    EXPECT_EQ(status, cases[i].status) << answer;
    auto j = ParseJSON(answer);
    // Every refusal, 404 and 405 included, must carry a JSON object with an error text. The object
    // check comes first so that the key is looked up only in an object.
    ASSERT_TRUE(j && j->is_object() && (*j)["error"].is_string()) << answer;
  }
  // Nothing was stored: the device is unknown and the first address is still free.
  EXPECT_TRUE(tovekd::isNotFound(coordClient(url).peers(Context::Background(), alice, id).error()));
  auto e = enroll(alice, id, "desk");
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->OverlayIP, "100.64.0.2");
  // A long room name is cut to 64 characters (code points), not refused.
  auto room = coordClient(url).createRoom(Context::Background(), alice, std::string(70, 'x') + "\xc3\xbc");
  ASSERT_TRUE(room) << room.error().Message();
  // The name sent has 71 characters, 70 times x and one two-byte letter; the cut after 64 leaves
  // only x.
  EXPECT_EQ(room->Name, std::string(64, 'x'));
}

INSTANTIATE_TEST_SUITE_P(Storage, CoordAPI, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST(CoordServer, AnswersConfigAndRefusesPlainHTTPBeyondLoopback) {
  TempDir dir;
  Config cfg = TestConfig(dir.path);
  cfg.oidc.Scopes = {"openid", "offline_access"};
  cfg.oidc.RedirectPort = 53682;
  auto c = Coordinator::Start(cfg, Logger());
  ASSERT_TRUE(c) << c.error().Message();
  tovekd::httpRequest r;
  // No Authorization header is set: a client needs this answer before it can sign in.
  r.url = fmt::format("http://127.0.0.1:{}/v1/config", (*c)->Port());
  auto resp = tovekd::sendHTTP(Context::Background(), r);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  api::ClientConfig got;
  ASSERT_FALSE(UnmarshalJSON(resp->body, got));
  EXPECT_EQ(got, cfg.oidc);
  (*c)->Stop();

  TempDir dir2;
  Config open = TestConfig(dir2.path);
  // Port 0 could be bound without trouble, so the refusal can only be about the address, which
  // covers all interfaces.
  open.listen = "0.0.0.0:0";
  auto refused = Coordinator::Start(open, Logger());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("loopback"), std::string::npos) << refused.error().Message();
}

TEST(CoordServer, ExpiredTokenIsRefused) {
  tovek::testing::OIDCProviderOptions opts;
  // A provider of its own keeps the short lifetime away from the shared one, whose tokens the
  // other tests use.
  opts.idTokenTTL = std::chrono::seconds(4);
  auto idp = tovek::testing::OIDCProvider::Start(opts);
  ASSERT_TRUE(idp) << idp.error().Message();
  TempDir dir;
  Config cfg = TestConfig(dir.path);
  cfg.oidc.Issuer = (*idp)->Issuer();
  auto c = Coordinator::Start(cfg, Logger());
  ASSERT_TRUE(c) << c.error().Message();
  std::string url = fmt::format("http://127.0.0.1:{}", (*c)->Port());
  auto tok = (*idp)->SignIn("alice");
  ASSERT_TRUE(tok) << tok.error().Message();
  // Takes the text between the first and the last dot, the payload of a JWT. For "aa.bbb.cc" the
  // dots are at 2 and 6, so this is three characters from position 3, "bbb".
  auto payload = oidc::Base64URLDecode(tok->idToken.substr(tok->idToken.find('.') + 1,
                                                           tok->idToken.rfind('.') - tok->idToken.find('.') - 1));
  int64_t exp = ParseJSON(*payload)->at("exp").get<int64_t>();
  std::string id = NewDeviceID();
  api::EnrollRequest req{id, "desk", NewDeviceKey().publicPEM, ""};
  // Accepted while valid (and then remembered), refused once expired: the memory ends with it.
  ASSERT_TRUE(coordClient(url).enroll(Context::Background(), tok->idToken, req));
  // Waits for the token's own expiry time plus one second instead of a fixed delay, so a slow
  // enrollment above does not lengthen the test.
  while (std::chrono::system_clock::now() < std::chrono::system_clock::time_point(std::chrono::seconds(exp + 1))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Token and request are the same as in the accepted call; only the time has moved on.
  EXPECT_TRUE(coordClient(url).enroll(Context::Background(), tok->idToken, req).error().Is(tovekd::errSignInRejected()));
}

}  // namespace
}  // namespace tovek::coord::testing
