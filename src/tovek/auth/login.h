// Browser sign-in: the OpenID Connect authorization-code flow with PKCE (S256) in the user's web
// browser, with the redirect received on a loopback listener on 127.0.0.1.
//
// `Login` runs on the caller's thread (the app's action thread) and blocks until the first
// /callback request carrying this sign-in's `state` has been handled, the time limit ends or `ctx`
// is cancelled. A /callback with a wrong or missing state is answered with the "sign-in state
// mismatch" page and otherwise ignored: it neither ends the wait nor uses up the one callback. Each call makes
// its own listener, random values and result slot; nothing survives into the next attempt.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "common/api.h"
#include "common/context.h"
#include "common/error.h"
#include "common/rfc3339.h"

namespace tovek::auth {

inline constexpr std::chrono::seconds kLoginTimeout{300};

// The token endpoint's answer.
struct Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  tovek::Time Expiry;  // zero when the answer gave no lifetime
  nlohmann::json Extra;  // the whole answer, for fields such as "id_token" and "scope"
};

// What a successful browser sign-in yields. (Not named Result: that is the error-or-value template.)
struct LoginResult {
  auth::Token Token;
  std::string IDToken;  // the raw, verified ID token
};

struct LoginOptions {
  // Overall limit of one sign-in; tests shorten it.
  std::chrono::milliseconds timeout = kLoginTimeout;
  // Shows the authorization URL to the user; `OpenBrowser` by default.
  std::function<Error(const std::string& url)> openBrowser;
};

// Runs one sign-in for `cfg`. Every failure is a final user-facing text ("sign-in timed out",
// "sign-in state mismatch", "oidc discovery: ...", ...).
tovek::Result<LoginResult> Login(const Context& ctx, const api::ClientConfig& cfg, const LoginOptions& opts = {});

// The page shown in the browser after the redirect: a minimal HTML document titled "tovek" with
// `message`, HTML-escaped, as its one paragraph.
std::string CallbackPage(std::string_view message);

// Escapes & < > " ' as character references.
std::string EscapeHTML(std::string_view s);

}  // namespace tovek::auth
