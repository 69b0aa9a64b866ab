// Runs the test OpenID Connect provider (tests/support/oidc/provider.mjs, a real certified
// provider from the Node test peers) as a child process on 127.0.0.1, and signs users in at it
// with the scripted authorization-code flow (tests/support/oidc/code_flow.mjs).
//
// Usage:
//   OIDCProviderOptions opts;
//   opts.signInIDTokenTTL = std::chrono::seconds(10);  // sign-ins get ID tokens about to expire
//   auto idp = OIDCProvider::Start(opts);
//   ASSERT_TRUE(idp) << idp.error().Message();
//   auto tok = (*idp)->SignIn("alice");            // access, refresh and ID token of a fresh sign-in
//   std::string issuer = (*idp)->Issuer();         // "http://127.0.0.1:PORT"
//   (*idp)->Revoke(tok->refreshToken);             // the grant is gone: refreshing fails
//   auto n = (*idp)->Stats();                      // grants and token requests served so far
// The public client (default ID "tovek") uses PKCE S256 and may refresh; it is a native client,
// so its loopback redirect URI matches any port (an app's listener on 127.0.0.1:0 works). A
// browser can sign in too: the provider's login page has a "login" field (any name) and a
// "Sign in" button (#sign-in), its consent page an "Allow" button (#allow).
//
// Needs node and the test peers (scripts/setup-test-peers). The destructor ends the process
// (SIGTERM, then SIGKILL) and reaps it. Not thread-safe; one test thread drives it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace tovek::testing {

struct OIDCProviderOptions {
  uint16_t port = 0;                      // 0: a free port
  std::string clientID = "tovek";         // the public client
  std::vector<std::string> redirectURIs;  // empty: http://127.0.0.1/callback
  std::string confidentialClient;         // "ID:SECRET" registers one more client; empty for none
  std::chrono::seconds idTokenTTL{3600};
  // Lifetime of the ID tokens a sign-in (code exchange) issues; 0 = idTokenTTL. Refreshed ID
  // tokens keep idTokenTTL.
  std::chrono::seconds signInIDTokenTTL{0};
  std::chrono::seconds accessTokenTTL{3600};
};

struct OIDCTokens {
  std::string accessToken;
  std::string refreshToken;
  std::string idToken;
  std::string tokenType;
  std::string scope;
  int64_t expiresIn = 0;
  std::string expiry;  // RFC 3339, from expires_in
};

struct OIDCStats {
  int codeGrants = 0;     // successful authorization-code exchanges
  int refreshGrants = 0;  // successful refresh-token grants
  int basicRequests = 0;  // token endpoint requests carrying an Authorization header
  int bodyRequests = 0;   // token endpoint requests without one
};

class OIDCProvider {
 public:
  static Result<std::unique_ptr<OIDCProvider>> Start(const OIDCProviderOptions& opts = {});
  ~OIDCProvider();
  OIDCProvider(const OIDCProvider&) = delete;
  OIDCProvider& operator=(const OIDCProvider&) = delete;

  const std::string& Issuer() const { return issuer_; }
  uint16_t Port() const { return port_; }
  const std::string& ClientID() const { return opts_.clientID; }

  // A complete sign-in of `user` with the code flow and PKCE; `scope` is space-separated.
  Result<OIDCTokens> SignIn(const std::string& user = "alice",
                            const std::string& scope = "openid offline_access profile");
  // Revokes the grant behind a refresh token; later refreshes with it fail with invalid_grant.
  Error Revoke(const std::string& refreshToken);
  Result<OIDCStats> Stats();

  // The repository's root, where the scripts live.
  static std::string SourceDir();

 private:
  OIDCProvider() = default;

  OIDCProviderOptions opts_;
  pid_t pid_ = -1;
  std::string issuer_;
  uint16_t port_ = 0;
  std::string logPath_;  // the provider's stderr
};

}  // namespace tovek::testing
