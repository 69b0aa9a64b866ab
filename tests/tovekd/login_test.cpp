// Sign-in with a real OpenID Connect provider (the Node test peer, started per test suite):
// tokens from a scripted authorization-code flow are handed to the service, which keeps them,
// refreshes the ID token near its expiry through discovery and the refresh grant, shares one
// refresh between concurrent callers, and reports a revoked sign-in without signing out.
//
// `idToken` has no route of its own yet (enrollment, its first caller, comes later), so the
// refresh tests drive the service library in-process; POST /login and /logout go through the
// built program and its control socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <latch>
#include <mutex>
#include <thread>

#include "support/http/test_http_server.h"
#include "support/oidc/oidc_provider_fixture.h"
#include "tovekd/coord_client.h"
#include "tovekd/daemon.h"
#include "tovekd/harness.h"
#include "tovekd/oidc.h"

namespace tovek::tovekd {
namespace {

using namespace std::chrono_literals;
using tovek::testing::OIDCProvider;
using tovek::testing::OIDCTokens;
using tovek::testing::TestHTTPServer;
using tovek::testing::TestRequest;
using tovek::testing::TestResponse;

using logCapture = blackbox::LogCapture;

std::vector<std::string> keysOf(const OrderedJson& j) {
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  return keys;
}

class SignIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Sign-ins get ID tokens with 10 s left, so the service must refresh at once; refreshed ones
    // last an hour.
    tovek::testing::OIDCProviderOptions opts;
    opts.signInIDTokenTTL = 10s;
    auto p = OIDCProvider::Start(opts);
    if (p) {
      idp = std::move(*p).release();
    } else {
      startErr = p.error().Message();
    }
  }
  static void TearDownTestSuite() {
    delete idp;
    idp = nullptr;
  }
  void SetUp() override { ASSERT_NE(idp, nullptr) << startErr; }
  void TearDown() override {
    if (!idp) return;
    // Across the suite the provider sees at most one Basic attempt per service process that
    // refreshed: after it refused that form the service remembers to put the client ID in the body.
    auto stats = idp->Stats();
    ASSERT_TRUE(stats) << stats.error().Message();
    EXPECT_LE(stats->basicRequests, refreshingProcesses);
  }

  static OIDCTokens signInAt(const std::string& user = "alice") {
    auto t = idp->SignIn(user);
    EXPECT_TRUE(t) << t.error().Message();
    if (!t) return {};
    EXPECT_FALSE(t->refreshToken.empty());
    EXPECT_FALSE(t->idToken.empty());
    return *t;
  }

  static ipc::LoginRequest loginRequest(const OIDCTokens& t, const std::string& serverURL) {
    ipc::LoginRequest req;
    req.ServerURL = serverURL;
    req.OIDC = api::ClientConfig{idp->Issuer(), idp->ClientID(), {"openid", "offline_access", "profile"}, 0};
    req.AccessToken = t.accessToken;
    req.RefreshToken = t.refreshToken;
    req.IDToken = t.idToken;
    if (auto exp = ParseRFC3339(t.expiry)) req.Expiry = *exp;
    return req;
  }

  // An in-process daemon in a fresh directory, holding what a login with `t` stores. (A login also
  // enrolls and connects, which would spend the sign-in's ID token before these tests look.)
  std::unique_ptr<Daemon> signedInDaemon(const OIDCTokens& t, const Logger& log = Logger()) {
    auto d = Daemon::New(dir.path(), log);
    EXPECT_TRUE(d) << d.error().Message();
    if (!d) return nullptr;
    const ipc::LoginRequest req = loginRequest(t, "https://coord.example.com");
    Error err = (*d)->updateState([&req](State& s) {
      s.ServerURL = req.ServerURL;
      s.OIDC = req.OIDC;
      s.Token = api::OAuthToken{req.AccessToken, "Bearer", req.RefreshToken, req.Expiry, 0};
      s.IDToken = req.IDToken;
    });
    EXPECT_FALSE(err) << err.Message();
    return std::move(*d);
  }

  static int refreshGrants() {
    auto s = idp->Stats();
    EXPECT_TRUE(s) << s.error().Message();
    return s ? s->refreshGrants : -1;
  }

  static inline OIDCProvider* idp = nullptr;
  static inline int refreshingProcesses = 1;  // this one
  static inline std::string startErr;
  blackbox::TempDir dir;
};

TEST_F(SignIn, RefreshesAnIDTokenNearExpiryAndUsesAFreshOneUnchanged) {
  OIDCTokens t = signInAt();
  ASSERT_LE(jwtExpiry(t.idToken), Time::Now().Add(30s));
  logCapture logs;
  auto d = signedInDaemon(t, logs.logger());
  ASSERT_TRUE(d);
  int before = refreshGrants();

  auto fresh = d->idToken(Context::Background());
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_NE(*fresh, t.idToken);
  EXPECT_GT(jwtExpiry(*fresh), Time::Now().Add(30min));
  EXPECT_EQ(refreshGrants(), before + 1);

  // The provider rotates refresh tokens; the service keeps the new ones, in memory and on disk.
  auto onDisk = loadState(dir.path());
  ASSERT_TRUE(onDisk) << onDisk.error().Message();
  for (const State& st : {d->stateCopy(), *onDisk}) {
    ASSERT_TRUE(st.Token);
    EXPECT_NE(st.Token->RefreshToken, t.refreshToken);
    EXPECT_NE(st.Token->AccessToken, t.accessToken);
    EXPECT_EQ(st.Token->TokenType, "Bearer");
    EXPECT_GT(st.Token->Expiry, Time::Now());
    EXPECT_EQ(st.IDToken, *fresh);
  }

  // With an hour left the token is used as it is, by this daemon and by one handed the new set.
  auto again = d->idToken(Context::Background());
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(*again, *fresh);
  EXPECT_EQ(refreshGrants(), before + 1);

  for (const std::string& secret : {t.refreshToken, t.idToken, t.accessToken, d->stateCopy().Token->RefreshToken}) {
    EXPECT_EQ(logs.lines().find(secret), std::string::npos);
  }
}

TEST_F(SignIn, TwoConcurrentCallersShareOneRefresh) {
  auto d = signedInDaemon(signInAt());
  ASSERT_TRUE(d);
  int before = refreshGrants();
  std::latch start(2);
  Result<std::string> got[2] = {Error::New("not run"), Error::New("not run")};
  std::thread callers[2];
  for (int i = 0; i < 2; ++i) {
    callers[i] = std::thread([&, i] {
      start.arrive_and_wait();
      got[i] = d->idToken(Context::Background());
    });
  }
  for (auto& c : callers) c.join();
  ASSERT_TRUE(got[0]) << got[0].error().Message();
  ASSERT_TRUE(got[1]) << got[1].error().Message();
  EXPECT_EQ(*got[0], *got[1]);
  // A second refresh would have presented a rotated-out refresh token and failed.
  EXPECT_EQ(refreshGrants(), before + 1);
}

TEST_F(SignIn, ARevokedSignInIsRejectedWithoutSigningOut) {
  OIDCTokens t = signInAt("bob");
  auto d = signedInDaemon(t);
  ASSERT_TRUE(d);
  ASSERT_FALSE(idp->Revoke(t.refreshToken));

  auto tok = d->idToken(Context::Background());
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().Message(), "the server rejected the sign-in, please sign in again (invalid_grant)");
  EXPECT_TRUE(tok.error().Is(errSignInRejected()));

  State st = d->stateCopy();
  ASSERT_TRUE(st.Token);
  EXPECT_EQ(st.Token->RefreshToken, t.refreshToken);
  EXPECT_EQ(st.IDToken, t.idToken);
  EXPECT_EQ(d->Status().Phase, ipc::Phase::Disconnected);
}

TEST_F(SignIn, LoginAndLogoutOverTheControlSocket) {
  OIDCTokens t = signInAt();
  // A coordination server that refuses every enrollment: a login keeps the tokens and answers
  // with the enrollment's error.
  TestHTTPServer coord([](const TestRequest&) { return TestResponse{500, R"({"error":"database down"})"}; });
  const std::string state = dir / "state.json";
  // A device that was enrolled with that server before and signed out since.
  blackbox::writeFile(state, R"({"server_url":")" + coord.URL() + R"(","device_id":"00112233445566778899aabbccddeeff",
    "enrollment":{"user":"alice","overlay_ip":"100.64.0.7","network":"100.64.0.0/10"},
    "room":"K7QM-X2PA","display_name":"desk"})");
  blackbox::Daemon daemon(dir, {"--state", dir.path(), "--idle-exit", "0"});
  ASSERT_TRUE(daemon.ready()) << daemon.stderrText();
  ++refreshingProcesses;  // a login enrolls, and the sign-in's ID token needs refreshing for that
  auto login = [&](const ipc::LoginRequest& req) {
    return blackbox::request(daemon.sock(), "POST", "/login", MarshalJSON(ipc::ToJSON(req)));
  };
  auto stateKeys = [&] {
    // In file order: the keys keep the state's field order.
    return keysOf(OrderedJson::parse(blackbox::readFile(state), nullptr, false));
  };
  auto status = [&] {
    auto r = blackbox::request(daemon.sock(), "GET", "/status");
    EXPECT_TRUE(r && r->status == 200);
    auto j = ParseJSON(r ? r->body : "");
    return j ? *j : Json();
  };

  {
    SCOPED_TRACE("login to the same server keeps the enrollment, then enrolls into the stored room");
    auto r = login(loginRequest(t, coord.URL()));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, R"({"error":"enroll: server: database down"})" "\n");
    auto reqs = coord.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].target, "/v1/enroll");
    auto body = ParseJSON(reqs[0].body);
    ASSERT_TRUE(body);
    EXPECT_EQ((*body)["room"], "K7QM-X2PA");
    EXPECT_EQ((*body)["device_name"], "desk");
    // The sign-in's ID token was about to expire: the enrollment presents a refreshed one.
    auto stored = OrderedJson::parse(blackbox::readFile(state), nullptr, false);
    EXPECT_EQ(reqs[0].headers["authorization"], "Bearer " + stored.value("id_token", ""));
    EXPECT_NE(reqs[0].headers["authorization"], "Bearer " + t.idToken);
    EXPECT_EQ(stateKeys(), (std::vector<std::string>{"server_url", "device_id", "private_key", "oidc", "token",
                                                     "id_token", "enrollment", "room", "display_name"}));
    auto j = OrderedJson::parse(blackbox::readFile(state), nullptr, false);
    // As the refresh for the enrollment left it.
    EXPECT_EQ(keysOf(j["token"]),
              (std::vector<std::string>{"access_token", "token_type", "refresh_token", "expiry", "expires_in"}));
    EXPECT_EQ(j["token"]["token_type"], "Bearer");
    EXPECT_TRUE(j["private_key"].get<std::string>().starts_with("-----BEGIN VELMOR X25519 PRIVATE KEY-----\n"));
    EXPECT_EQ(j["oidc"]["issuer"], idp->Issuer());
    EXPECT_EQ(blackbox::fileMode(state), 0600u);
    Json s = status();
    EXPECT_EQ(s["phase"], "disconnected");
    EXPECT_FALSE(s.contains("error")) << "a login records no error";
    EXPECT_EQ(s["server_url"], coord.URL());
    EXPECT_EQ(s["user"], "alice");
  }
  {
    SCOPED_TRACE("login to another server drops the enrollment");
    // A new sign-in: the first login's refresh used up the refresh token of `t`.
    auto r = login(loginRequest(signInAt(), coord.URL() + "/coord"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, R"({"error":"enroll: server: database down"})" "\n");
    auto reqs = coord.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].target, "/coord/v1/enroll");
    EXPECT_EQ(stateKeys(), (std::vector<std::string>{"server_url", "device_id", "private_key", "oidc", "token",
                                                     "id_token", "room", "display_name"}));
  }
  {
    SCOPED_TRACE("logout forgets tokens, settings and enrollment, keeps the device");
    auto r = blackbox::request(daemon.sock(), "POST", "/logout");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204) << r->body;
    EXPECT_EQ(stateKeys(),
              (std::vector<std::string>{"server_url", "device_id", "private_key", "room", "display_name"}));
    Json s = status();
    EXPECT_EQ(s["phase"], "logged_out");
    EXPECT_FALSE(s.contains("error"));
  }
  {
    SCOPED_TRACE("refused logins change nothing");
    const std::string before = blackbox::readFile(state);
    struct Case {
      std::string serverURL;
      bool dropRefresh;
      std::string want;
      std::string issuer = "";  // empty: the provider's own
    };
    const Case kCases[] = {
        {"http://coord.example.com", false, "server URL must use https"},
        {"coord.example.com", false, "invalid server URL \"coord.example.com\""},
        {"https://coord.example.com", true,
         "sign-in did not return a refresh token and ID token, check the offline_access scope"},
        // The service would fetch the issuer itself, as root: the server URL's rule holds for it.
        {"https://coord.example.com", false, "issuer URL must use https", "http://id.example.com"},
        {"https://coord.example.com", false, "issuer URL must use https", "http://127.0.0.2:8080/realm"},
        {"https://coord.example.com", false, "issuer URL must use https", "ftp://id.example.com"},
        {"https://coord.example.com", false, "invalid issuer URL \"file:///etc/passwd\"", "file:///etc/passwd"},
        {"https://coord.example.com", false, "invalid issuer URL \"id.example.com\"", "id.example.com"},
        {"https://coord.example.com", false, "invalid issuer URL \"\"", "-"},
    };
    for (const Case& tc : kCases) {
      SCOPED_TRACE(tc.serverURL + " " + tc.issuer);
      ipc::LoginRequest req = loginRequest(t, tc.serverURL);
      if (tc.dropRefresh) req.RefreshToken.clear();
      if (!tc.issuer.empty()) req.OIDC.Issuer = tc.issuer == "-" ? "" : tc.issuer;
      auto r = login(req);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 400);
      EXPECT_EQ(r->body, MarshalJSON(api::ToJSON(api::ErrorBody{tc.want})) + "\n");
    }
    EXPECT_EQ(blackbox::readFile(state), before);
    EXPECT_EQ(status()["phase"], "logged_out");
  }

  daemon.signal(SIGTERM);
  EXPECT_EQ(daemon.wait(10s), 0);
  const std::string logs = daemon.stderrText() + blackbox::readFile(dir / "tovekd.log");
  // The key's base64 line: a log would show the PEM with its line breaks escaped.
  const std::string key = OrderedJson::parse(blackbox::readFile(state), nullptr, false).value("private_key", "");
  const std::string keyLine = key.substr(key.find('\n') + 1, 44);
  ASSERT_EQ(keyLine.size(), 44u);
  for (const std::string& secret : {t.refreshToken, t.idToken, t.accessToken, keyLine}) {
    EXPECT_EQ(logs.find(secret), std::string::npos);
  }
}

}  // namespace
}  // namespace tovek::tovekd
