// The whole sign-in as a user does it: the app's sign-in action fetches the provider settings
// from the coordination server, a person signs in in a real browser (opened through xdg-open)
// at a real OpenID Connect provider, the app's callback page says so, and the service (the
// built tovekd, socket-activated in a temporary directory) stores the tokens and reports a
// signed-in phase.
#include "tovek/sign_in_flow.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/api.h"
#include "tovek/auth/child_process.h"
#include "tovek/auth/loopback_server.h"
#include "tovekd/harness.h"

namespace tovek::ui {
namespace {

using namespace std::chrono_literals;
using auth::testing::ChildProcess;

const std::string kHere = std::string(TOVEK_SOURCE_DIR) + "/tests/tovek/auth";

// The coordination server as far as sign-in meets it: GET /v1/config names the provider; an
// enrollment is refused, which a signed-in service survives.
class FakeCoordinationServer {
 public:
  explicit FakeCoordinationServer(api::ClientConfig cfg) {
    server = std::move(*auth::LoopbackServer::Listen(0));
    server->Serve([this, body = ToJSON(cfg).dump()](const auth::LoopbackRequest& req) -> auth::LoopbackReply {
      {
        std::lock_guard lock(mu);
        seen.push_back(req.method + " " + req.target);
      }
      if (req.method == "GET" && req.target == "/coord/v1/config") return {200, "application/json", body, nullptr};
      return {503, "application/json", R"({"error":"enrollment is closed in this test"})", nullptr};
    });
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server->Port()) + "/coord"; }
  std::vector<std::string> Seen() {
    std::lock_guard lock(mu);
    return seen;
  }

 private:
  std::mutex mu;
  std::vector<std::string> seen;  // guarded by mu
  std::unique_ptr<auth::LoopbackServer> server;
};

TEST(SignInFlow, EmptyServerFieldFailsAtOnce) {
  ipc::Client client("/nonexistent/tovekd.sock");
  EXPECT_EQ(signInFlow(Context::Background(), client, "").Message(), "enter the server URL");
}

TEST(SignInFlow, CoordinationServerProblemsAreTheNotice) {
  ipc::Client client("/nonexistent/tovekd.sock");
  auto err = signInFlow(Context::Background(), client, "http://127.0.0.1:1");
  EXPECT_TRUE(err.Message().starts_with("reach server: ")) << err.Message();
}

TEST(SignInFlow, BrowserSignInEndsWithTheServiceSignedIn) {
  if (auth::testing::TestPeersDir().empty()) GTEST_SKIP() << "Node test peers are not installed";
  for (const char* v : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION"}) unsetenv(v);
  tovekd::blackbox::TempDir dir;
  setenv("BROWSER", (kHere + "/open_in_agent.sh").c_str(), 1);
  setenv("TOVEK_TEST_BROWSER_INBOX", dir.path().c_str(), 1);

  ChildProcess idp({"node", kHere + "/idp.mjs"});
  auto line = idp.ReadLine(30s);
  ASSERT_TRUE(line) << "test provider did not start";
  std::string issuer = nlohmann::json::parse(*line)["issuer"];
  api::ClientConfig cfg{issuer, "tovek", {"openid", "offline_access", "profile"}, 0};
  FakeCoordinationServer coord(cfg);

  tovekd::blackbox::Daemon daemon(dir, {"--state", dir.path(), "--idle-exit", "0"});
  ASSERT_TRUE(daemon.ready()) << daemon.stderrText();
  ChildProcess person({"node", kHere + "/browser_agent.mjs", "--inbox", dir.path()});
  ASSERT_TRUE(person.ReadLine(60s)) << "browser did not start";

  ipc::Client client(daemon.sock());
  // As the window hands it over: the field's text trimmed of blanks and trailing slashes.
  Error err = signInFlow(Context::Background(), client, coord.URL());

  auto page = nlohmann::json::parse(person.ReadLine(60s).value_or(R"({"event":"none"})"));
  EXPECT_EQ(page["text"], "Signed in. You can close this tab and return to tovek.") << page.dump();
  // The service enrolls right after storing the tokens; this server refuses, and the refusal is
  // the service's own text. Either way the user is signed in now.
  if (err) {
    EXPECT_NE(err.Message().find("enrollment is closed in this test"), std::string::npos) << err.Message();
  }
  EXPECT_EQ(coord.Seen().at(0), "GET /coord/v1/config");

  auto status = tovekd::blackbox::request(daemon.sock(), "GET", "/status");
  ASSERT_TRUE(status);
  auto s = nlohmann::json::parse(status->body);
  EXPECT_NE(s["phase"], "logged_out") << s.dump();
  EXPECT_EQ(s["server_url"], coord.URL());

  auto state = nlohmann::json::parse(tovekd::blackbox::readFile(dir / "state.json"));
  EXPECT_EQ(state["server_url"], coord.URL());
  EXPECT_EQ(state["oidc"]["issuer"], issuer);
  EXPECT_EQ(state["oidc"]["client_id"], "tovek");
  EXPECT_FALSE(state["token"]["refresh_token"].get<std::string>().empty());
  std::string idToken = state["id_token"];
  EXPECT_EQ(std::count(idToken.begin(), idToken.end(), '.'), 2) << "a JWT";
}

}  // namespace
}  // namespace tovek::ui
