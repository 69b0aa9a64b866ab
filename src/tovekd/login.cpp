// Sign-in operations of the Daemon: taking over the tokens the app obtained, forgetting them, and
// handing out a usable ID token, refreshed at the identity provider shortly before it expires.
// Runs on control-socket request threads and on session loops.
//
// Locks: Login and Logout take opMu; idToken takes tokenMu for its whole run (it may be called
// with opMu held), and mu only for short reads and writes, never across a network call.
// Tokens are secrets: they go to the state file and into request headers, never into a log line
// or an error text.
#include <chrono>
#include <string>

#include "tovekd/coord_client.h"
#include "tovekd/daemon.h"
#include "tovekd/oidc.h"

namespace tovek::tovekd {

namespace {

// An ID token with more than this much time left is used as it is.
constexpr std::chrono::seconds kIDTokenMargin{30};

const Error& errNotSignedIn() {
  static const Error e = Error::New("not signed in");
  return e;
}

}  // namespace

void Daemon::setError(const Error& err) {
  std::lock_guard lk(mu);
  lastErr = err ? err.Message() : std::string();
}

Error Daemon::Login(const Context& /*ctx*/, const ipc::LoginRequest& req) {
  if (Error e = checkServerURL(req.ServerURL)) return e;
  if (req.RefreshToken.empty() || req.IDToken.empty()) {
    return Error::New("sign-in did not return a refresh token and ID token, check the offline_access scope");
  }
  std::lock_guard op(opMu);
  stopSession();
  {
    std::lock_guard lk(mu);
    // An enrollment belongs to the server that issued it.
    if (req.ServerURL != st.ServerURL) st.Enrollment.reset();
    st.ServerURL = req.ServerURL;
    st.OIDC = req.OIDC;
    st.Token = api::OAuthToken{req.AccessToken, "Bearer", req.RefreshToken, req.Expiry, 0};
    st.IDToken = req.IDToken;
    lastErr.clear();
    if (Error e = st.save(dir)) return e;
  }
  // TODO: enroll into the stored room and start the session here once enrollment exists; until
  // then a login leaves the service signed in and disconnected.
  return {};
}

Error Daemon::Logout() {
  std::lock_guard op(opMu);
  stopSession();
  std::lock_guard lk(mu);
  st.Token.reset();
  st.IDToken.clear();
  st.Enrollment.reset();
  st.OIDC.reset();
  lastErr.clear();
  return st.save(dir);
}

Result<std::string> Daemon::idToken(const Context& ctx) {
  // One refresh at a time: a second caller waits here and then finds the fresh token.
  std::lock_guard tk(tokenMu);
  api::OAuthToken token;
  api::ClientConfig cfg;
  std::string id;
  {
    std::lock_guard lk(mu);
    if (!st.Token || !st.OIDC) return errNotSignedIn();
    token = *st.Token;
    cfg = *st.OIDC;
    id = st.IDToken;
  }
  if (jwtExpiry(id) > Time::Now().Add(kIDTokenMargin)) return id;

  if (!provider || providerIssuer != cfg.Issuer) {
    auto p = discoverProvider(ctx, cfg.Issuer);
    if (!p) return Error::Wrap("oidc discovery", p.error());
    provider = std::make_shared<const oidcProvider>(std::move(*p));
    providerIssuer = cfg.Issuer;
  }

  auto answer = refreshTokenGrant(ctx, *provider, cfg.ClientID, token);
  if (!answer) {
    if (const auto* refused = answer.error().As<oauthError>()) {
      return Error::WithCause(fmt::format("{} ({})", errSignInRejected().Message(), refused->code),
                              errSignInRejected());
    }
    return Error::Wrap("refresh token", answer.error());
  }
  if (!answer->idToken.empty()) id = answer->idToken;

  Error saveErr;
  {
    std::lock_guard lk(mu);
    st.Token = answer->token;
    st.IDToken = id;
    saveErr = st.save(dir);
  }
  if (saveErr) {
    // The fresh token still serves this request; the disk keeps the old, possibly rotated-out,
    // refresh token until the next successful save.
    log.Error("save refreshed token", {{"err", saveErr.Message()}});
    setError(Error::Wrap("save refreshed token", saveErr));
  }
  return id;
}

}  // namespace tovek::tovekd
