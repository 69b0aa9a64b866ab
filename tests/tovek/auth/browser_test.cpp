// Browser sign-in against a real OpenID Connect provider (oidc-provider) and a real browser
// (headless Chromium driven as a person would), wired as on a desktop: the app starts
// "xdg-open", which honours BROWSER, which hands the URL to the browser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "common/oidc/jwt.h"
#include "tovek/auth/child_process.h"
#include "tovek/auth/held_port.h"
#include "tovek/auth/login.h"

namespace tovek::auth {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

const std::string kHere = std::string(TOVEK_SOURCE_DIR) + "/tests/tovek/auth";

class BrowserSignIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (testing::TestPeersDir().empty()) return;
    // The URL opener must take the BROWSER path, not a desktop session's handler.
    for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                          "GNOME_DESKTOP_SESSION_ID"}) {
      unsetenv(v);
    }
    setenv("BROWSER", (kHere + "/open_in_agent.sh").c_str(), 1);
    idp = new ChildProcess({"node", kHere + "/idp.mjs"});
    auto line = idp->ReadLine(30s);
    ASSERT_TRUE(line) << "test provider did not start";
    issuer = nlohmann::json::parse(*line)["issuer"];
  }
  static void TearDownTestSuite() {
    delete idp;
    idp = nullptr;
  }

  void SetUp() override {
    if (testing::TestPeersDir().empty()) GTEST_SKIP() << "Node test peers are not installed (scripts/setup-test-peers)";
    inbox = std::filesystem::temp_directory_path() / ("tovek-inbox-" + std::to_string(getpid()) + "-" +
                                                      ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(inbox);
    std::filesystem::create_directories(inbox);
    setenv("TOVEK_TEST_BROWSER_INBOX", inbox.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(inbox); }

  // Starts the person at the browser; `flags` are browser_agent.mjs options.
  std::unique_ptr<ChildProcess> person(std::vector<std::string> flags) {
    std::vector<std::string> argv = {"node", kHere + "/browser_agent.mjs", "--inbox", inbox.string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    auto p = std::make_unique<ChildProcess>(argv);
    auto ready = p->ReadLine(60s);
    EXPECT_TRUE(ready && ready->find("ready") != std::string::npos) << "browser did not start";
    return p;
  }
  // The next event the browser reports, as {"event":..., "text":...}.
  static nlohmann::json next(ChildProcess& p) {
    auto line = p.ReadLine(60s);
    if (!line) return {{"event", "none"}};
    return nlohmann::json::parse(*line);
  }

  api::ClientConfig config(std::string clientID = "tovek") const {
    return {issuer, std::move(clientID), {"openid", "offline_access", "profile"}, 0};
  }

  static ChildProcess* idp;
  static std::string issuer;
  std::filesystem::path inbox;
};
ChildProcess* BrowserSignIn::idp;
std::string BrowserSignIn::issuer;

TEST_F(BrowserSignIn, PersonSignsInAndConsents) {
  // The provider holds this client's code exchange until one of the two tabs (the sign-in and a
  // reload of its callback) has its answer, so the reload always comes while the app is still
  // finishing the sign-in.
  auto browser = person({"--reload"});
  auto r = Login(Context::Background(), config("tovek-held"));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Token.AccessToken.empty());
  EXPECT_FALSE(r->Token.RefreshToken.empty()) << "offline_access yields a refresh token";
  EXPECT_FALSE(r->Token.Expiry.IsZero());

  auto page = next(*browser);
  auto reload = next(*browser);
  ASSERT_EQ(page["event"], "page") << page.dump();
  ASSERT_EQ(reload["event"], "reload") << reload.dump();
  // One tab finished the sign-in, the other was told the link is used up.
  std::set<std::string> texts = {page["text"], reload["text"]};
  EXPECT_EQ(texts, (std::set<std::string>{"Signed in. You can close this tab and return to tovek.",
                                          "This sign-in link was already used."}));

  // The ID token is the provider's, for this client, and verifies on its own.
  oidc::KeySet keys(issuer + "/jwks");
  auto id = oidc::VerifyIDToken(Context::Background(), keys, {issuer, "tovek-held", {"RS256"}}, r->IDToken);
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_EQ(id->subject, "alice");
}

TEST_F(BrowserSignIn, FailuresShowInTheAppAndInTheBrowser) {
  struct Case {
    std::vector<std::string> flags;
    std::string clientID;
    std::string error;  // prefix
  };
  const Case cases[] = {
      {{"--consent", "deny"}, "tovek", "sign-in failed: access_denied End-User aborted interaction"},
      {{}, "tovek-confidential",
       "the identity provider rejected client \"tovek-confidential\": it must be a public client (in Keycloak: "
       "Client authentication off, PKCE S256)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    std::filesystem::remove(inbox / "url");
    auto browser = person(c.flags);
    auto r = Login(Context::Background(), config(c.clientID));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
    auto page = next(*browser);
    EXPECT_EQ(page["text"], "Sign-in failed: " + r.error().Message()) << page.dump();
  }
}

TEST_F(BrowserSignIn, ForgedStateIsRefusedAndTheRealCallbackStillSignsIn) {
  // The provider is sent a forged state, so the browser comes back with it; the person then opens
  // the callback with the real state.
  auto browser = person({"--tamper-state"});
  auto r = Login(Context::Background(), config());
  ASSERT_TRUE(r) << r.error().Message();
  auto page = next(*browser);
  auto retry = next(*browser);
  EXPECT_EQ(page["text"], "Sign-in failed: sign-in state mismatch") << page.dump();
  EXPECT_EQ(retry["text"], "Signed in. You can close this tab and return to tovek.") << retry.dump();
}

TEST_F(BrowserSignIn, TakenRedirectPortFailsAtOnce) {
  testing::HeldPort taken;
  auto cfg = config();
  cfg.RedirectPort = taken.Port();
  auto r = Login(Context::Background(), cfg);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open redirect listener: listen tcp 127.0.0.1:" + std::to_string(cfg.RedirectPort) +
                                     ": bind: address already in use");
  EXPECT_FALSE(std::filesystem::exists(inbox / "url")) << "no browser was opened";
}

}  // namespace
}  // namespace tovek::auth
