// Token upkeep against a scripted identity provider on a local test server: when the daemon
// refreshes, what it keeps from an answer, how it presents the public client, and how each
// failure reads. The same paths against a real provider are in login_test.cpp.
#include "tovekd/oidc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <mutex>

#include "support/http/test_http_server.h"
#include "tovekd/coord_client.h"
#include "tovekd/daemon.h"
#include "tovekd/harness.h"

namespace tovek::tovekd {
namespace {

using namespace std::chrono_literals;
using tovek::testing::TestHTTPServer;
using tovek::testing::TestRequest;
using tovek::testing::TestResponse;
using blackbox::base64URL;
using blackbox::jwtExpiringIn;
using blackbox::makeJWT;

TEST(JWTExpiry, ReadsTheExpClaimOnly) {
  struct Case {
    std::string token;
    int64_t want;  // seconds since 1970; 0 = the zero time
  };
  // A token yields a time only if it has exactly three parts and its middle part is an unpadded
  // base64url JSON object with a whole-number exp. A fraction is not truncated: 1797400000.5 gives
  // the zero time, not 1797400000. A negative value such as -5 is still a valid time.
  const Case kCases[] = {
      {makeJWT(R"({"exp":1797400000})"), 1797400000},
      {makeJWT(R"({"sub":"a","exp":1,"aud":["x"]})"), 1},
      {makeJWT(R"({"exp":-5})"), -5},
      {makeJWT(R"({"exp":1797400000.5})"), 0},
      {makeJWT(R"({"exp":"1797400000"})"), 0},
      {makeJWT(R"({"iat":1797400000})"), 0},
      {makeJWT(R"(["exp",1])"), 0},
      {makeJWT("not json"), 0},
      {base64URL("{}") + "." + base64URL(R"({"exp":1797400000})"), 0},
      {makeJWT(R"({"exp":1797400000})") + ".extra", 0},
      {base64URL("{}") + "." + base64URL(R"({"exp":1797400000})") + "==.sig", 0},
      {base64URL("{}") + ".eyJleHAiOjE3OTc0MDAwMDB9!.sig", 0},
      {"", 0},
      {"..", 0},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1 << ": " << kCases[i].token);
    Time got = jwtExpiry(kCases[i].token);
    // A want of 0 stands for IsZero(), so the table cannot hold a case that expects exp 0 itself.
    if (kCases[i].want == 0) {
      EXPECT_TRUE(got.IsZero()) << FormatRFC3339(got);
    } else {
      EXPECT_EQ(got.Unix(), kCases[i].want);
    }
  }
}

// A scripted provider: discovery plus a token endpoint whose answer a test sets.
class fakeProvider {
 public:
  fakeProvider()
      : srv_([this](const TestRequest& r) { return handle(r); }) {}

  // Takes no lock, which lets handle() and the functions given to set() call it while mu_ is held.
  std::string Issuer() const { return srv_.URL(); }
  TestHTTPServer& server() { return srv_; }

  // Runs f with mu_ held, so a request sees either all of its changes or none. f must not call
  // set() again, since std::mutex is not recursive.
  void set(std::function<void(fakeProvider&)> f) {
    std::lock_guard lk(mu_);
    f(*this);
  }
  // Reads the server's own record of requests rather than the fields under mu_, and keeps its
  // order, which the client authentication test relies on.
  std::vector<TestRequest> tokenRequests() const {
    std::vector<TestRequest> out;
    for (auto& r : srv_.Requests()) {
      if (r.target == "/token") out.push_back(r);
    }
    return out;
  }
  int discoveries() const {
    int n = 0;
    // The comparison adds 1 for each matching request and 0 for the others.
    for (auto& r : srv_.Requests()) n += r.target == "/.well-known/openid-configuration";
    return n;
  }

  // Guarded by mu_ (set through `set`).
  std::string advertisedIssuer;       // "" = Issuer()
  std::string tokenEndpoint;          // "" = Issuer() + "/token"
  bool refuseBasic = false;           // answer 400 invalid_request to an Authorization header
  TestResponse answer{200, ""};       // the token endpoint's answer; empty body = a fresh token set

 private:
  TestResponse handle(const TestRequest& r) {
    std::lock_guard lk(mu_);
    if (r.target == "/.well-known/openid-configuration") {
      // Doubled braces are fmt's escape for literal ones. The overrides replace only the issuer
      // and token endpoint values; the other two addresses are always built from Issuer().
      return TestResponse{200, fmt::format(R"({{"issuer":"{}","authorization_endpoint":"{}/auth",)"
                                           R"("token_endpoint":"{}","jwks_uri":"{}/jwks"}})",
                                           advertisedIssuer.empty() ? Issuer() : advertisedIssuer, Issuer(),
                                           tokenEndpoint.empty() ? Issuer() + "/token" : tokenEndpoint, Issuer())};
    }
    if (r.target == "/token") {
      // Checked before the scripted answer, so a request with Basic is refused whatever answer
      // holds, and the answer goes to the attempt without the header.
      if (refuseBasic && r.headers.contains("authorization")) {
        return TestResponse{400, R"({"error":"invalid_request","error_description":"no Basic for public clients"})"};
      }
      // Only the body decides: an answer with a status but an empty body is ignored, and the
      // default token set goes out with status 200.
      if (!answer.body.empty()) return answer;
      return TestResponse{200, fmt::format(R"({{"access_token":"at2","token_type":"Bearer","expires_in":600,)"
                                           R"("refresh_token":"rt2","id_token":"{}"}})",
                                           jwtExpiringIn(1h))};
    }
    return TestResponse{404, "not found"};
  }

  std::mutex mu_;
  // Declared last, so the script fields and mu_ exist before the server can call handle() and are
  // destroyed only after the server is gone.
  TestHTTPServer srv_;
};

class tempDir {
 public:
  tempDir() {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/tovek-oidc-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~tempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

// Members are destroyed in reverse order: the daemon goes first, and only then does dir remove the
// directory it works in. Swapping the two would delete the state under a live daemon.
struct signedIn {
  tempDir dir;
  std::unique_ptr<Daemon> d;
};

// A daemon in a fresh state directory holding what a login with `idTok` at `issuer` stores. (A
// login also enrolls and connects, which would use the token before these tests look.)
std::unique_ptr<signedIn> signIn(const std::string& issuer, const std::string& idTok) {
  auto s = std::make_unique<signedIn>();
  auto d = Daemon::New(s->dir.path, Logger());
  EXPECT_TRUE(d) << d.error().Message();
  // The failure is already recorded above; callers get null and stop at their own ASSERT_TRUE(s).
  if (!d) return nullptr;
  s->d = std::move(*d);
  ipc::LoginRequest req;
  req.ServerURL = "https://coord.example.com";
  req.OIDC = api::ClientConfig{issuer, "tovek", {"openid", "offline_access"}, 0};
  req.AccessToken = "at1";
  req.RefreshToken = "rt1";
  req.IDToken = idTok;
  // The access token is good for an hour, so a refresh in these tests is due to the ID token
  // alone. The values at1 and rt1 mark the old tokens; the provider answers with at2 and rt2.
  req.Expiry = Time::Now().Add(1h);
  Error err = s->d->updateState([&req](State& st) {
    st.ServerURL = req.ServerURL;
    st.OIDC = req.OIDC;
    st.Token = api::OAuthToken{req.AccessToken, "Bearer", req.RefreshToken, req.Expiry, 0};
    st.IDToken = req.IDToken;
  });
  EXPECT_FALSE(err) << err.Message();
  return s;
}

TEST(IDToken, RefreshesOnlyWithinThirtySecondsOfExpiry) {
  struct Case {
    std::string idToken;
    bool refreshed;
  };
  // The tokens are made when the table is built, so the 31s case comes first: it has only about a
  // second before it falls inside the window. At 30s the token already counts as due.
  const Case kCases[] = {
      {jwtExpiringIn(31s), false},
      {jwtExpiringIn(1h), false},
      {jwtExpiringIn(30s), true},
      {jwtExpiringIn(5s), true},
      {jwtExpiringIn(-1h), true},
      {"not-a-jwt", true},
      {makeJWT(R"({"sub":"alice"})"), true},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1);
    // A new provider for each case, so the request count starts at zero.
    fakeProvider idp;
    auto s = signIn(idp.Issuer(), kCases[i].idToken);
    ASSERT_TRUE(s);
    auto tok = s->d->idToken(Context::Background());
    ASSERT_TRUE(tok) << tok.error().Message();
    EXPECT_EQ(idp.tokenRequests().size(), kCases[i].refreshed ? 1u : 0u);
    // The default answer carries a new one-hour ID token, so after a refresh the result must
    // differ from the stored text, and without one it must be the same.
    EXPECT_EQ(*tok == kCases[i].idToken, !kCases[i].refreshed);
  }
}

TEST(IDToken, AnUnreadableTokenIsRefreshedOnEveryUse) {
  fakeProvider idp;
  // The provider sends no ID token back, so the stored one (no JWT) stays.
  idp.set([](fakeProvider& p) { p.answer = {200, R"({"access_token":"at2","token_type":"Bearer"})"}; });
  auto s = signIn(idp.Issuer(), "opaque");
  ASSERT_TRUE(s);
  for (int i = 0; i < 3; ++i) {
    auto tok = s->d->idToken(Context::Background());
    ASSERT_TRUE(tok) << tok.error().Message();
    EXPECT_EQ(*tok, "opaque");
  }
  // "opaque" has no expiry to read, and no answer replaces it, so each of the three calls
  // refreshes again.
  EXPECT_EQ(idp.tokenRequests().size(), 3u);
  EXPECT_EQ(idp.discoveries(), 1);  // the provider is cached
}

TEST(IDToken, KeepsWhatTheRefreshAnswerLeavesOut) {
  const std::string fresh = jwtExpiringIn(1h);
  struct Case {
    std::string body;
    std::string wantRefresh;
    bool newIDToken;
  };
  // An absent, empty or wrongly typed field leaves the stored value in place. In the last case the
  // numeric id_token and the unknown key do not fail the refresh: access_token is still taken,
  // while rt1 and the old ID token stay.
  const Case kCases[] = {
      {R"({"access_token":"at2","token_type":"Bearer","expires_in":600,"refresh_token":"rt2","id_token":")" + fresh + "\"}",
       "rt2", true},
      {R"({"access_token":"at2","token_type":"Bearer","expires_in":600,"refresh_token":"rt2"})", "rt2", false},
      {R"({"access_token":"at2","token_type":"Bearer","expires_in":600,"id_token":")" + fresh + "\"}", "rt1", true},
      {R"({"access_token":"at2","token_type":"Bearer","expires_in":600,"id_token":"","refresh_token":""})", "rt1", false},
      {R"({"access_token":"at2","token_type":"Bearer","expires_in":600,"id_token":7,"unknown":{}})", "rt1", false},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1);
    fakeProvider idp;
    idp.set([&](fakeProvider& p) { p.answer = {200, kCases[i].body}; });
    // Ten seconds is inside the refresh window, so every case contacts the provider, and the text
    // differs from the one-hour token in fresh.
    const std::string old = jwtExpiringIn(10s);
    auto s = signIn(idp.Issuer(), old);
    ASSERT_TRUE(s);
    auto tok = s->d->idToken(Context::Background());
    ASSERT_TRUE(tok) << tok.error().Message();
    EXPECT_EQ(*tok, kCases[i].newIDToken ? fresh : old);

    // Memory and disk agree.
    for (const State& st : {s->d->stateCopy(), *loadState(s->dir.path)}) {
      ASSERT_TRUE(st.Token);
      EXPECT_EQ(st.Token->AccessToken, "at2");
      EXPECT_EQ(st.Token->TokenType, "Bearer");
      EXPECT_EQ(st.Token->RefreshToken, kCases[i].wantRefresh);
      EXPECT_EQ(st.Token->ExpiresIn, 600);
      // The relative expires_in becomes an absolute time, 600 seconds from the refresh. The margin
      // of 5 seconds covers the time the test itself takes.
      EXPECT_NEAR(static_cast<double>(st.Token->Expiry.Unix()), static_cast<double>(Time::Now().Add(600s).Unix()), 5);
      EXPECT_EQ(st.IDToken, *tok);
    }
  }
}

TEST(IDToken, PresentsThePublicClientAsTheProviderAccepts) {
  // Basic with an empty secret first; a provider that refuses it gets the ID in the form body
  // from then on. Each fake provider has its own token endpoint, so each learns separately.
  const std::string kBasic = "Basic dG92ZWs6";  // "tovek:"
  for (bool refuseBasic : {false, true}) {
    SCOPED_TRACE(refuseBasic ? "provider refuses Basic" : "provider takes Basic");
    fakeProvider idp;
    idp.set([&](fakeProvider& p) {
      p.refuseBasic = refuseBasic;
      p.answer = {200, R"({"access_token":"at2","token_type":"Bearer"})"};  // no ID token: refresh each time
    });
    auto s = signIn(idp.Issuer(), "opaque");
    ASSERT_TRUE(s);
    // Two refreshes show whether the daemon remembers what the provider accepted.
    for (int i = 0; i < 2; ++i) {
      auto tok = s->d->idToken(Context::Background());
      ASSERT_TRUE(tok) << tok.error().Message();
    }
    std::vector<std::string> forms;
    for (const auto& r : idp.tokenRequests()) {
      auto auth = r.headers.find("authorization");
      bool inBody = r.body.find("client_id=tovek") != std::string::npos;
      // Exactly one of the two forms may be used: a request with both, or with neither, makes the
      // sides equal and fails.
      EXPECT_NE(auth != r.headers.end(), inBody) << r.body;
      if (auth != r.headers.end()) {
        EXPECT_EQ(auth->second, kBasic);
      }
      EXPECT_NE(r.body.find("grant_type=refresh_token"), std::string::npos) << r.body;
      forms.push_back(inBody ? "body" : "basic");
    }
    if (refuseBasic) {
      // The first refresh takes two requests, Basic and then the retry with the ID in the body.
      // The second goes straight to the body, which makes three in all.
      EXPECT_EQ(forms, (std::vector<std::string>{"basic", "body", "body"}));
    } else {
      EXPECT_EQ(forms, (std::vector<std::string>{"basic", "basic"}));
    }
  }
}

TEST(IDToken, RediscoversWhenTheIssuerChanges) {
  fakeProvider first, second;
  auto s = signIn(first.Issuer(), "opaque");
  ASSERT_TRUE(s);
  // Makes the daemon discover and cache the first provider, so the login below has something to
  // replace.
  ASSERT_TRUE(s->d->idToken(Context::Background()));
  // The login goes on to enroll, which needs a token from the new issuer; the server then refuses.
  TestHTTPServer coord([](const TestRequest&) { return TestResponse{500, R"({"error":"database down"})"}; });
  ipc::LoginRequest req;
  req.ServerURL = coord.URL();
  req.OIDC = api::ClientConfig{second.Issuer(), "tovek", {"openid"}, 0};
  req.AccessToken = "at1";
  req.RefreshToken = "rt1";
  req.IDToken = "opaque";
  Error err = s->d->Login(Context::Background(), req);
  ASSERT_TRUE(err);
  // An error from the coordination server shows that the login got past the token refresh at the
  // new issuer.
  EXPECT_EQ(err.Message(), "enroll: server: database down");
  // The failed enrollment does not undo the switch of issuer. The login's refresh already brought
  // a one-hour ID token from the second provider, so this call needs no request of its own and the
  // second provider's counts stay at one.
  ASSERT_TRUE(s->d->idToken(Context::Background()));
  EXPECT_EQ(first.discoveries(), 1);
  EXPECT_EQ(second.discoveries(), 1);
  EXPECT_EQ(first.tokenRequests().size(), 1u);
  EXPECT_EQ(second.tokenRequests().size(), 1u);
}

TEST(IDToken, FailuresReadAsTheUserSeesThem) {
  uint16_t closedPort;
  {
    TestHTTPServer gone([](const TestRequest&) { return TestResponse{}; });
    // The server runs only to obtain a port number. It is destroyed at the end of the block, after
    // which nothing is expected to listen there.
    closedPort = gone.Port();
  }
  const std::string closed = "http://127.0.0.1:" + std::to_string(closedPort);
  struct Case {
    std::string name;
    std::function<void(fakeProvider&)> setup;
    // A function, because the issuer's address contains a port that is known only once the case's
    // provider runs.
    std::function<std::string(const std::string& issuer)> wantPrefix;
    // True when the provider itself turned the refresh token down: the error must then be
    // errSignInRejected and its message must match in full, not just by prefix.
    bool rejected = false;
  };
  // An OAuth error counts as a rejection even in a 200 answer. A mismatched issuer, a dead
  // endpoint, a 500 with an HTML body or a missing access_token does not, so these must not tell
  // the user to sign in again.
  const Case kCases[] = {
      {"issuer mismatch", [](fakeProvider& p) { p.advertisedIssuer = p.Issuer() + "/other"; },
       [](const std::string& iss) {
         return "oidc discovery: issuer did not match the issuer returned by the provider, expected \"" + iss +
                "\" got \"" + iss + "/other\"";
       }},
      {"token endpoint gone", [&](fakeProvider& p) { p.tokenEndpoint = closed + "/token"; },
       [&](const std::string&) { return "refresh token: Post \"" + closed + "/token\": "; }},
      {"refused", [](fakeProvider& p) { p.answer = {400, R"({"error":"invalid_grant","error_description":"gone"})"}; },
       [](const std::string&) { return "the server rejected the sign-in, please sign in again (invalid_grant)"; }, true},
      {"error in a 200 answer", [](fakeProvider& p) { p.answer = {200, R"({"error":"access_denied"})"}; },
       [](const std::string&) { return "the server rejected the sign-in, please sign in again (access_denied)"; }, true},
      {"broken answer", [](fakeProvider& p) { p.answer = {500, "<html>oops</html>"}; },
       [](const std::string&) {
         return "refresh token: token endpoint answered 500 Internal Server Error: \"<html>oops</html>\"";
       }},
      {"no access token", [](fakeProvider& p) { p.answer = {200, R"({"token_type":"Bearer"})"}; },
       [](const std::string&) { return "refresh token: token endpoint answer has no access_token"; }},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    fakeProvider idp;
    idp.set(tc.setup);
    auto s = signIn(idp.Issuer(), "opaque");
    ASSERT_TRUE(s);
    auto tok = s->d->idToken(Context::Background());
    ASSERT_FALSE(tok);
    const std::string msg = tok.error().Message();
    const std::string want = tc.wantPrefix(idp.Issuer());
    // Only the start is compared, because a failed connection ends in text from the system that
    // varies.
    EXPECT_TRUE(msg.starts_with(want)) << msg << "\nwant prefix: " << want;
    if (tc.rejected) {
      EXPECT_EQ(msg, want);
    }
    EXPECT_EQ(tok.error().Is(errSignInRejected()), tc.rejected);
    // The stored refresh token must not leak into a message that the user sees.
    EXPECT_EQ(msg.find("rt1"), std::string::npos) << msg;
    // A failed refresh signs nobody out and keeps the old tokens.
    State st = s->d->stateCopy();
    ASSERT_TRUE(st.Token);
    EXPECT_EQ(st.Token->RefreshToken, "rt1");
    EXPECT_EQ(st.IDToken, "opaque");
  }
}

TEST(IDToken, UnreachableProviderFailsDiscovery) {
  uint16_t closedPort;
  {
    TestHTTPServer gone([](const TestRequest&) { return TestResponse{}; });
    closedPort = gone.Port();
  }
  const std::string issuer = "http://127.0.0.1:" + std::to_string(closedPort);
  // The ID token is readable but due, so the daemon needs the provider, and with none cached yet
  // it has to start with discovery.
  auto s = signIn(issuer, jwtExpiringIn(10s));
  ASSERT_TRUE(s);
  auto tok = s->d->idToken(Context::Background());
  ASSERT_FALSE(tok);
  EXPECT_TRUE(tok.error().Message().starts_with("oidc discovery: Get \"" + issuer + "/.well-known/openid-configuration\": "))
      << tok.error().Message();
}

TEST(IDToken, NeedsASignIn) {
  tempDir dir;
  // The directory is new and holds no stored login, so the call has to fail with a plain message
  // instead of attempting a refresh.
  auto d = Daemon::New(dir.path, Logger());
  ASSERT_TRUE(d) << d.error().Message();
  auto tok = (*d)->idToken(Context::Background());
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().Message(), "not signed in");
}

}  // namespace
}  // namespace tovek::tovekd
