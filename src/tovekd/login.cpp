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

// The issuer is fetched by this root service (discovery, then the token endpoint it names), so it
// is held to the server URL's rule: https, or http to this machine only.
Error checkIssuerURL(const std::string& issuer) {
  if (!checkServerURL(issuer)) return Error();
  // checkServerURL either rejects the form or only the scheme; the same URL with https tells which.
  auto colon = issuer.find(':');
  if (colon != std::string::npos && !checkServerURL("https" + issuer.substr(colon))) {
    return Error::New("issuer URL must use https");
  }
  return Errorf("invalid issuer URL {}", Quote(issuer));
}

}  // namespace

void Daemon::setError(const Error& err) {
  std::lock_guard lk(mu);
  lastErr = err ? err.Message() : std::string();
}

Error Daemon::Login(const Context& ctx, const ipc::LoginRequest& req) {
  if (Error e = checkServerURL(req.ServerURL)) return e;
  if (req.RefreshToken.empty() || req.IDToken.empty()) {
    return Error::New("sign-in did not return a refresh token and ID token, check the offline_access scope");
  }
  if (Error e = checkIssuerURL(req.OIDC.Issuer)) return e;
  std::lock_guard op(opMu);
  stopSession();
  Error saveErr = updateState([&req](State& s) {
    // An enrollment belongs to the server that issued it.
    if (req.ServerURL != s.ServerURL) s.Enrollment.reset();
    s.ServerURL = req.ServerURL;
    s.OIDC = req.OIDC;
    s.Token = api::OAuthToken{req.AccessToken, "Bearer", req.RefreshToken, req.Expiry, 0};
    s.IDToken = req.IDToken;
  });
  if (saveErr) return saveErr;
  setError(Error());
  // Signed in from here on, whatever follows: a failure is the command's answer only, not the
  // status error, and the user can connect later.
  if (Error e = enroll(ctx)) return e;
  return startSession();
}

Error Daemon::Logout() {
  std::lock_guard op(opMu);
  stopSession();
  Error saveErr = updateState([](State& s) {
    s.Token.reset();
    s.IDToken.clear();
    s.Enrollment.reset();
    s.OIDC.reset();
  });
  if (!saveErr) setError(Error());
  return saveErr;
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
    // A state written before issuers were checked at login must not make us fetch one either.
    if (Error e = checkIssuerURL(cfg.Issuer)) return Error::Wrap("oidc discovery", e);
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

  Error saveErr = updateState([&](State& s) {
    s.Token = answer->token;
    s.IDToken = id;
  });
  if (saveErr) {
    // The fresh token still serves this request. Memory keeps what the disk has, the old and
    // possibly rotated-out refresh token, so the next use refreshes again.
    log.Error("save refreshed token", {{"err", saveErr.Message()}});
    setError(Error::Wrap("save refreshed token", saveErr));
  }
  return id;
}

}  // namespace tovek::tovekd
