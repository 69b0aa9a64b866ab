/*
 * Tests FetchClientConfig() against an HTTP server on loopback. FakeServer gives one fixed reply
 * to each request and records its method and path, so the tests can check both the decoded config
 * and the URL built from the server address. Failures are told apart by how their messages begin.
 */
#include "tovek/auth/client_config.h"

#include <gtest/gtest.h>

#include "tovek/auth/loopback_server.h"

namespace tovek::auth {
namespace {

// A coordination server that answers GET /v1/config (below an optional path prefix) with a
// fixed status and body, and records the paths asked for.
class FakeServer {
 public:
  FakeServer(unsigned status, std::string body) {
    // Port 0 lets the system choose, so several servers can run at once; URL() reads the chosen
    // port back.
    server = std::move(*LoopbackServer::Listen(0));
    server->Serve([this, status, body](const LoopbackRequest& req) -> LoopbackReply {
      std::lock_guard lock(mu);
      paths.push_back(req.method + " " + req.target);
      return {status, "application/json", body, nullptr};
    });
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server->Port()); }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu);
    return paths;
  }

 private:
  std::mutex mu;
  std::vector<std::string> paths;  // guarded by mu
  // Declared last, so it is destroyed first, before the mutex and the list that its handler uses.
  std::unique_ptr<LoopbackServer> server;
};

TEST(FetchClientConfig, ReadsTheConfigBelowTheServerURL) {
  // The unknown member "extra" must not make decoding fail.
  FakeServer s(200, R"({"issuer":"https://id.example","client_id":"tovek","scopes":["openid","offline_access"],"redirect_port":53682,"extra":1})");
  for (std::string suffix : {"", "/", "///", "/prefix", "/prefix/"}) {
    SCOPED_TRACE(suffix);
    auto cfg = FetchClientConfig(Context::Background(), s.URL() + suffix);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(cfg->Issuer, "https://id.example");
    EXPECT_EQ(cfg->ClientID, "tovek");
    EXPECT_EQ(cfg->Scopes, (std::vector<std::string>{"openid", "offline_access"}));
    EXPECT_EQ(cfg->RedirectPort, 53682);
  }
  // Trailing slashes are dropped before the path is added: "", "/" and "///" all ask for
  // /v1/config.
  EXPECT_EQ(s.Paths(), (std::vector<std::string>{"GET /v1/config", "GET /v1/config", "GET /v1/config",
                                                 "GET /prefix/v1/config", "GET /prefix/v1/config"}));
}

TEST(FetchClientConfig, ReportsEachKindOfFailure) {
  FakeServer missing(404, R"({"error":"no such route"})");
  FakeServer broken(502, "");
  FakeServer garbage(200, "<html>");
  // Well-formed JSON with a number where the issuer string belongs, so it parses but cannot be
  // decoded.
  FakeServer wrongType(200, R"({"issuer":42})");
  struct Case {
    std::string url;
    std::string error;  // prefix for transport errors
  };
  const Case cases[] = {
      {missing.URL(), "server: 404 Not Found"},
      {broken.URL(), "server: 502 Bad Gateway"},
      {"http://127.0.0.1:1", "reach server: GET \"http://127.0.0.1:1/v1/config\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto cfg = FetchClientConfig(Context::Background(), c.url);
    ASSERT_FALSE(cfg);
    EXPECT_TRUE(cfg.error().Message().starts_with(c.error)) << cfg.error().Message();
  }
  for (const auto& url : {garbage.URL(), wrongType.URL()}) {
    auto cfg = FetchClientConfig(Context::Background(), url);
    ASSERT_FALSE(cfg);
    EXPECT_FALSE(cfg.error().Message().starts_with("server")) << "decoding errors pass unchanged";
  }
}

}  // namespace
}  // namespace tovek::auth
