// Sign-in operations of the Daemon: taking over the tokens the app obtained, forgetting them,
// and handing out a usable ID token. Runs on control-socket request threads and session loops.
//
// TODO: this is the signed-out core only. The coordination client's URL check, the token
// refresh against the identity provider and the ID token's expiry check replace the local
// stand-ins below.
#include <string>

#include "tovekd/daemon.h"

namespace tovek::tovekd {

namespace {

const Error& errNotSignedIn() {
  static const Error e = Error::New("not signed in");
  return e;
}

// Stand-in for the coordination client's check: https, or http on the loopback host names.
Error checkServerURLLocal(const std::string& text) {
  auto scheme = text.find("://");
  std::string host;
  if (scheme != std::string::npos) {
    host = text.substr(scheme + 3);
    host = host.substr(0, host.find_first_of("/?#"));
    if (auto at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  }
  if (scheme == std::string::npos || host.empty()) return Errorf("invalid server URL {}", Quote(text));
  std::string s = text.substr(0, scheme);
  if (s == "https") return Error();
  std::string name = host;
  if (!name.empty() && name[0] == '[') {
    name = name.substr(0, name.find(']') + 1);
  } else if (auto colon = name.find(':'); colon != std::string::npos) {
    name.resize(colon);
  }
  if (s == "http" && (name == "localhost" || name == "127.0.0.1")) return Error();
  return Error::New("server URL must use https");
}

}  // namespace

void Daemon::setError(const Error& err) {
  std::lock_guard lk(mu);
  lastErr = err ? err.Message() : std::string();
}

Error Daemon::Login(const Context& ctx, const ipc::LoginRequest& req) {
  if (Error e = checkServerURLLocal(req.ServerURL)) return e;
  if (req.RefreshToken.empty() || req.IDToken.empty())
    return Error::New("sign-in did not return a refresh token and ID token, check the offline_access scope");
  std::lock_guard op(opMu);
  stopSession();
  {
    std::lock_guard lk(mu);
    if (req.ServerURL != st.ServerURL) st.Enrollment.reset();
    st.ServerURL = req.ServerURL;
    st.OIDC = req.OIDC;
    st.Token = api::OAuthToken{req.AccessToken, "Bearer", req.RefreshToken, req.Expiry, 0};
    st.IDToken = req.IDToken;
    lastErr.clear();
    if (Error e = st.save(dir)) return e;
  }
  if (Error e = enroll(ctx)) return e;
  return startSession();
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
  std::lock_guard tk(tokenMu);
  std::lock_guard lk(mu);
  if (!st.Token || !st.OIDC) return errNotSignedIn();
  if (ctx.Done()) return ctx.Err();
  return st.IDToken;
}

}  // namespace tovek::tovekd
