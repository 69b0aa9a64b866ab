/*
 * Tests the whole browser sign-in: Login() discovers the provider, opens a loopback listener,
 * hands an authorization URL to openBrowser, waits for the callback, exchanges the code and
 * verifies the ID token. FakeProvider plays the identity provider. ScriptedBrowser follows the URL
 * in most of the ordinary runs, while tests that need odd callbacks take the URL through a promise
 * and send the requests from their own thread, because Login() blocks its caller until the sign-in
 * ends. Both the returned result and the text of the callback page are checked.
 */
#include "tovek/auth/login.h"

#include <gtest/gtest.h>

#include "tovek/auth/held_port.h"
#include "tovek/auth/pkce.h"
#include "tovek/auth/test_idp.h"

namespace tovek::auth {
namespace {

using namespace std::chrono_literals;
using testing::FakeProvider;
using testing::KeyType;
using testing::ScriptedBrowser;
using testing::TestKey;

constexpr std::string_view kSignedInPage = "Signed in. You can close this tab and return to tovek.";

// The text of the page's one paragraph.
std::string pageMessage(const std::string& html) {
  // Both markers must match the markup of CallbackPage(). If either is missing, the whole page is
  // returned, so a failed comparison shows what came instead.
  auto start = html.find("sans-serif\">");
  auto end = html.find("</p>");
  if (start == std::string::npos || end == std::string::npos) return "<not a callback page: " + html + ">";
  start += std::strlen("sans-serif\">");
  return html.substr(start, end - start);
}

// Options whose browser only hands the authorization URL to the test.
LoginOptions handTo(std::promise<std::string>& opened) {
  LoginOptions o;
  o.timeout = 20s;
  // The promise is captured by reference and must outlive the Login() call. set_value() throws
  // when called a second time, so these options serve one sign-in.
  o.openBrowser = [&opened](const std::string& url) {
    opened.set_value(url);
    return Error();
  };
  return o;
}

// The signing key is shared by the suite, but provider, browser and config are new for each test,
// so a test may change them freely.
class LoginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { key = new TestKey(KeyType::EC256, "ec-1"); }
  static void TearDownTestSuite() { delete key; }
  void SetUp() override {
    idp.Publish({key});
    idp.SignWith(key);
    cfg.Issuer = idp.Issuer();
    cfg.ClientID = "tovek";
    cfg.Scopes = {"openid", "offline_access", "profile"};
  }
  tovek::Result<LoginResult> login(std::chrono::milliseconds timeout = 20s) {
    LoginOptions o;
    o.timeout = timeout;
    o.openBrowser = browser.Opener();
    return Login(Context::Background(), cfg, o);
  }

  static TestKey* key;
  FakeProvider idp;
  // Declared after idp, because members are initialized in order of declaration and this one is
  // built from it.
  ScriptedBrowser browser{idp};
  api::ClientConfig cfg;
};
TestKey* LoginTest::key;

TEST_F(LoginTest, SignsInWithPKCEAndReturnsTheVerifiedTokens) {
  auto r = login();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Token.AccessToken, "at-1");
  EXPECT_EQ(r->Token.RefreshToken, "rt-1");
  EXPECT_EQ(r->Token.TokenType, "Bearer");
  // Sub() counts nanoseconds, so dividing by 1e9 gives seconds: the token should last an hour,
  // give or take a minute.
  EXPECT_NEAR(static_cast<double>(r->Token.Expiry.Sub(Time::Now()).count()) / 1e9, 3600, 60);
  EXPECT_EQ(r->IDToken, r->Token.Extra["id_token"]);
  EXPECT_EQ(pageMessage(browser.Page()), kSignedInPage);

  auto p = browser.AuthParams();
  EXPECT_EQ(p["response_type"], "code");
  EXPECT_EQ(p["client_id"], "tovek");
  EXPECT_EQ(p["scope"], "openid offline_access profile");
  EXPECT_EQ(p["code_challenge_method"], "S256");
  EXPECT_EQ(p["state"].size(), 32u);
  EXPECT_EQ(p["nonce"].size(), 32u);
  EXPECT_NE(p["state"], p["nonce"]);
  // A SHA-256 digest has 32 bytes, or 256 bits; at six bits a character, unpadded base64url needs
  // 43 characters.
  EXPECT_EQ(p["code_challenge"].size(), 43u);
  EXPECT_TRUE(p["redirect_uri"].starts_with("http://127.0.0.1:")) << p["redirect_uri"];
  EXPECT_TRUE(p["redirect_uri"].ends_with("/callback"));
  EXPECT_NE(p["redirect_uri"], "http://127.0.0.1:0/callback") << "the bound port, not the asked one";
  auto form = idp.LastTokenForm();
  EXPECT_EQ(form["code_verifier"].size(), 43u);
  // Hashing the verifier sent to the token endpoint must give the challenge sent in the
  // authorization URL; this link is what PKCE relies on.
  EXPECT_EQ(S256Challenge(form["code_verifier"]), p["code_challenge"]);
}

TEST_F(LoginTest, ScopeIsLeftOutWithoutScopesAndFixedPortIsUsed) {
  cfg.Scopes.clear();
  testing::HeldPort probe;
  // The system picked this port for the probe. Login() must bind the same number next, so the
  // probe has to let go of it first.
  probe.Release();  // a free port we now name
  cfg.RedirectPort = probe.Port();

  auto r = login();
  ASSERT_TRUE(r) << r.error().Message();
  auto p = browser.AuthParams();
  // count() tells a parameter that is absent from one that is present but empty.
  EXPECT_EQ(p.count("scope"), 0u);
  EXPECT_EQ(p["redirect_uri"], "http://127.0.0.1:" + std::to_string(cfg.RedirectPort) + "/callback");
}

TEST_F(LoginTest, FailuresOfTheCallbackEndTheSignInAndShowOnThePage) {
  // Since the key ID matches the published key, the lookup succeeds and the failure comes from the
  // signature itself.
  TestKey other(KeyType::EC256, "ec-1");  // same key ID, not published
  struct Case {
    std::string name;
    std::function<void(ScriptedBrowser&, FakeProvider&)> arrange;
    std::string error;
  };
  // The cases follow the order of a sign-in: the callback's own parameters, the token endpoint's
  // answer, the presence of an ID token, its verification, and last the nonce. SignWith(nullptr)
  // makes the provider leave the ID token out.
  const Case cases[] = {
      {"provider error",
       [](auto& b, auto&) {
         b.bendCallback = [](auto& q) {
           q.erase("code");
           q["error"] = "access_denied";
           q["error_description"] = "End-User aborted interaction";
         };
       },
       "sign-in failed: access_denied End-User aborted interaction"},
      {"confidential client",
       [](auto&, auto& p) {
         p.AnswerToken(401, R"({"error":"unauthorized_client","error_description":"Client secret not provided"})");
       },
       "the identity provider rejected client \"tovek\": it must be a public client (in Keycloak: Client "
       "authentication off, PKCE S256)"},
      {"bad code", [](auto& b, auto&) { b.bendCallback = [](auto& q) { q["code"] = "stolen"; }; },
       "exchange code: token endpoint answered 400 Bad Request: invalid_grant: unknown code"},
      {"token endpoint without JSON", [](auto&, auto& p) { p.AnswerToken(502, "<html>bad gateway</html>"); },
       "exchange code: token endpoint answered 502 Bad Gateway: <html>bad gateway</html>"},
      {"no ID token", [](auto&, auto& p) { p.SignWith(nullptr); },
       "identity provider returned no ID token, is the openid scope enabled?"},
      {"forged signature", [&](auto&, auto& p) { p.SignWith(&other); },
       "verify ID token: failed to verify signature: signature does not match the published key"},
      {"wrong audience", [](auto&, auto& p) { p.TamperClaims([](auto& c) { c["aud"] = "other-app"; }); },
       "verify ID token: expected audience \"tovek\" got \"other-app\""},
      {"expired", [](auto&, auto& p) { p.TamperClaims([](auto& c) { c["exp"] = 1000000000; }); },
       "verify ID token: id token has expired (expiry 2001-09-09T01:46:40Z)"},
      {"wrong nonce", [](auto&, auto& p) { p.TamperClaims([](auto& c) { c["nonce"] = "replayed"; }); },
       "ID token nonce mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // These locals hide the fixture's members of the same names, so what one case arranges cannot
    // leak into the next.
    FakeProvider idp;
    idp.Publish({key});
    idp.SignWith(key);
    ScriptedBrowser browser(idp);
    c.arrange(browser, idp);
    api::ClientConfig cfg{idp.Issuer(), "tovek", {"openid"}, 0};
    LoginOptions o;
    o.timeout = 20s;
    o.openBrowser = browser.Opener();
    auto r = Login(Context::Background(), cfg, o);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
    // The page carries the same error as the result, but escaped: the quotes around "tovek" arrive
    // as &#34;.
    EXPECT_EQ(pageMessage(browser.Page()), EscapeHTML("Sign-in failed: " + c.error));
  }
}

TEST_F(LoginTest, OnlyTheFirstCallbackCountsAndOtherPathsDoNotUseItUp) {
  std::promise<std::string> opened;
  LoginOptions o = handTo(opened);
  // Plays the browser while Login() blocks the test's own thread.
  std::thread t([&] {
    auto url = opened.get_future().get();
    auto q = testing::QueryOf(url);
    std::string base = q["redirect_uri"].substr(0, q["redirect_uri"].rfind('/'));
    auto [status, body] = testing::Fetch(base + "/favicon.ico");
    EXPECT_EQ(status, 404);
    EXPECT_EQ(body, "404 page not found\n");
    std::string cb = q["redirect_uri"] + "?code=" + idp.Authorize(q) + "&state=" + q["state"];
    auto first = testing::Fetch(cb);
    EXPECT_EQ(pageMessage(first.second), kSignedInPage);
  });
  auto r = Login(Context::Background(), cfg, o);
  // The thread uses locals of this test by reference, so it must end before they go.
  t.join();
  EXPECT_TRUE(r) << r.error().Message();
}

TEST_F(LoginTest, StrayCallbacksGetTheMismatchPageAndDoNotEndTheSignIn) {
  std::promise<std::string> opened;
  LoginOptions o = handTo(opened);
  std::thread t([&] {
    auto q = testing::QueryOf(opened.get_future().get());
    // One code serves both the strays and the real callback. The final sign-in can succeed only if
    // no stray has redeemed it.
    std::string code = idp.Authorize(q);
    // In turn: a wrong state, no state, an error whose state lacks its first character, and no
    // parameters at all. The third shows that an error report needs the right state too before it
    // can end the sign-in.
    const std::string strays[] = {
        q["redirect_uri"] + "?code=" + code + "&state=forged",
        q["redirect_uri"] + "?code=" + code,
        q["redirect_uri"] + "?error=access_denied&state=" + q["state"].substr(1),
        q["redirect_uri"],
    };
    for (const auto& url : strays) {
      SCOPED_TRACE(url);
      auto [status, body] = testing::Fetch(url);
      EXPECT_EQ(status, 200);
      EXPECT_EQ(pageMessage(body), "Sign-in failed: sign-in state mismatch");
    }
    auto real = testing::Fetch(q["redirect_uri"] + "?code=" + code + "&state=" + q["state"]);
    EXPECT_EQ(pageMessage(real.second), kSignedInPage);
  });
  auto r = Login(Context::Background(), cfg, o);
  t.join();
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(idp.TokenRequests(), 1) << "no stray callback reached the token endpoint";
}

TEST_F(LoginTest, ReloadedCallbackSeesAlreadyUsedPageAndKeepsTheFirstResult) {
  // The first callback's exchange is held at the token endpoint while the tab is reloaded.
  std::promise<std::string> opened;
  LoginOptions o = handTo(opened);
  std::promise<void> reloaded;
  // A shared_future can be copied into the hook, which then does not depend on the promise's own
  // future object.
  std::shared_future<void> reloadedF = reloaded.get_future().share();
  // The wait is bounded, so a reload that never happens delays the test instead of hanging it.
  idp.BeforeToken([reloadedF] { reloadedF.wait_for(20s); });
  std::string cb, firstPage, reloadPage;
  // Declared out here because the driver starts this thread but the test joins it.
  std::thread first;
  std::thread driver([&] {
    auto q = testing::QueryOf(opened.get_future().get());
    cb = q["redirect_uri"] + "?code=" + idp.Authorize(q) + "&state=" + q["state"];
    // Fetched on a thread of its own, since this request gets no answer until the held exchange is
    // let go.
    first = std::thread([&] { firstPage = testing::Fetch(cb).second; });
    // Reload once the first callback is inside the code exchange.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (idp.TokenRequests() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    reloadPage = testing::Fetch(cb).second;
    // Lets the token endpoint answer, and with it the first callback, only after the reload has
    // its page.
    reloaded.set_value();
  });
  auto r = Login(Context::Background(), cfg, o);
  // The driver assigns first, so it must be joined before first is. The page strings are read only
  // after both joins.
  driver.join();
  first.join();
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(pageMessage(reloadPage), "This sign-in link was already used.");
  EXPECT_EQ(pageMessage(firstPage), kSignedInPage);
  EXPECT_EQ(idp.TokenRequests(), 1);
}

TEST_F(LoginTest, FailsEarlyWhenSomethingIsMissing) {
  testing::HeldPort held;  // taken for the whole test
  int taken = held.Port();

  bool opened = false;
  // Records that it was called and then fails, so every case ends in an error without a real
  // browser.
  auto noBrowser = [&](const std::string&) {
    opened = true;
    return Error::New("exec \"xdg-open\": no such file or directory");
  };
  struct Case {
    std::string name;
    api::ClientConfig cfg;
    std::string errorPrefix;
  };
  // The cases fail at successive steps: discovery, the listener, then the browser. In the mismatch
  // case the added slash still reaches the discovery document, but the issuers are compared
  // exactly. The last message includes the URL to visit and is matched up to the port, which
  // differs from run to run.
  const Case cases[] = {
      {"unreachable issuer", {"http://127.0.0.1:1", "tovek", {}, 0},
       "oidc discovery: GET \"http://127.0.0.1:1/.well-known/openid-configuration\": "},
      {"issuer mismatch", {idp.Issuer() + "/", "tovek", {}, 0},
       "oidc discovery: issuer did not match the issuer returned by provider, expected \"" + idp.Issuer() +
           "/\" got \"" + idp.Issuer() + "\""},
      {"taken port", {idp.Issuer(), "tovek", {}, taken},
       "open redirect listener: listen tcp 127.0.0.1:" + std::to_string(taken) + ": bind: address already in use"},
      {"no browser", {idp.Issuer(), "tovek", {}, 0},
       "open browser: exec \"xdg-open\": no such file or directory (visit " + idp.Issuer() +
           "/authorize?response_type=code&client_id=tovek&redirect_uri=http%3A%2F%2F127.0.0.1%3A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    opened = false;
    LoginOptions o;
    o.openBrowser = noBrowser;
    auto r = Login(Context::Background(), c.cfg, o);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.errorPrefix)) << r.error().Message();
    // A failure in discovery or in opening the listener must come before any browser is opened.
    EXPECT_EQ(opened, c.name == "no browser");
  }
}

TEST_F(LoginTest, SignInNobodyCompletesTimesOutAndClosesTheListener) {
  std::string url;
  LoginOptions o;
  o.timeout = 300ms;
  o.openBrowser = [&](const std::string& u) {
    url = u;
    return Error();
  };
  auto start = std::chrono::steady_clock::now();
  auto r = Login(Context::Background(), cfg, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sign-in timed out");
  // A loose bound: the timeout is 300 ms, and the slack keeps a slow machine from failing the
  // test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  auto q = testing::QueryOf(url);
  // The state is the right one, so a listener still running would have answered; status 0 means no
  // HTTP reply came.
  EXPECT_EQ(testing::Fetch(q["redirect_uri"] + "?state=" + q["state"]).first, 0) << "the listener is gone";
}

TEST(CallbackPage, ShowsMarkupLiterally) {
  // The ampersand must be replaced before, or together with, the other characters, or the & of
  // &lt; would itself be escaped.
  EXPECT_EQ(EscapeHTML(R"(<b>"Tom" & 'Jerry'</b>)"), "&lt;b&gt;&#34;Tom&#34; &amp; &#39;Jerry&#39;&lt;/b&gt;");
  std::string page = CallbackPage("Sign-in failed: <script>alert('x')</script> & \"more\"");
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_NE(page.find("<!doctype html>"), std::string::npos);
  EXPECT_NE(page.find("<title>tovek</title>"), std::string::npos);
  EXPECT_EQ(pageMessage(page), "Sign-in failed: &lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt; &amp; &#34;more&#34;");
}

TEST(RandomValues, HaveTheRightShapeAndDiffer) {
  auto a = randomString(), b = randomString();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  // find_first_not_of() returns npos when each character belongs to the base64url alphabet, which
  // needs no escaping in a URL query.
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_EQ(NewCodeVerifier().size(), 43u);
  // Expected value computed independently (Python hashlib and base64).
  EXPECT_EQ(S256Challenge("dBjftJeZ4CVP-mJ92K1fN6f6M6uaFTnMfPLRpgXXFGk"),
            "uA2CnH_9O-ICmtz5WYBEl_TzhBFXBIjxsJ4VP_l9j_s");
}

}  // namespace
}  // namespace tovek::auth
