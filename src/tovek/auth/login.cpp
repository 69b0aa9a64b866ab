// 1. discovery  2. loopback listener  3. authorization URL with PKCE, state and nonce
// 4. browser  5. wait for the one outcome (or the time limit).
// The listener's handler runs on the listener's I/O threads; it shares only the run-once guard
// (taken by the first callback whose state matches) and the one-slot outcome queue with the
// waiting `Login`. Everything else it reads is written before
// serving starts.
#include "tovek/auth/login.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "common/oidc/discovery.h"
#include "common/secret.h"
#include "common/oidc/jwt.h"
#include "tovek/auth/browser.h"
#include "tovek/auth/http_client.h"
#include "tovek/auth/loopback_server.h"
#include "tovek/auth/pkce.h"

namespace tovek::auth {
namespace {

constexpr std::string_view kSignedIn = "Signed in. You can close this tab and return to tovek.";
constexpr std::string_view kAlreadyUsed = "This sign-in link was already used.";
constexpr std::string_view kStateMismatch = "sign-in state mismatch";

struct outcome {
  std::optional<LoginResult> res;
  Error err;
};

// Room for exactly one outcome; Put never blocks.
class outcomeQueue {
 public:
  void Put(outcome o) {
    {
      std::lock_guard lock(mu);
      if (slot) return;
      slot = std::move(o);
    }
    cv.notify_all();
  }
  // The outcome, or nullopt once `ctx` is done.
  std::optional<outcome> Wait(const Context& ctx) {
    auto wake = ctx.OnCancel([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return slot.has_value() || ctx.Done(); });
    if (slot) return std::move(slot);
    return std::nullopt;
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::optional<outcome> slot;  // guarded by mu
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string queryUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() + 0 && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of `key` in the raw query, empty when absent.
std::string queryValue(std::string_view query, std::string_view key) {
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    if (queryUnescape(pair.substr(0, eq)) == key) {
      return eq == std::string_view::npos ? std::string() : queryUnescape(pair.substr(eq + 1));
    }
  }
  return "";
}

// An OAuth 2.0 error answer of the token endpoint (RFC 6749 section 5.2).
class oauthError : public ErrorBase {
 public:
  oauthError(std::string code, std::string description, std::string statusLine)
      : code(std::move(code)), description(std::move(description)), statusLine(std::move(statusLine)) {}
  std::string Message() const override {
    std::string m = "token endpoint answered " + statusLine + ": " + code;
    if (!description.empty()) m += ": " + description;
    return m;
  }
  std::string code, description, statusLine;
};

std::string jsonText(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The code exchange at the token endpoint as a public client: the client ID travels in the form,
// the PKCE verifier proves this app started the flow.
tovek::Result<Token> exchangeCode(const Context& ctx, const oidc::Provider& p, const api::ClientConfig& cfg,
                                  const std::string& redirectURI, const std::string& code,
                                  const std::string& verifier) {
  auto resp = HttpPostForm(ctx, p.tokenEndpoint,
                           {{"grant_type", "authorization_code"},
                            {"code", code},
                            {"redirect_uri", redirectURI},
                            {"client_id", cfg.ClientID},
                            {"code_verifier", verifier}});
  if (!resp) return resp.error();
  auto doc = nlohmann::json::parse(resp->body, nullptr, false);
  bool isObject = !doc.is_discarded() && doc.is_object();
  if (resp->status < 200 || resp->status > 299 || (isObject && !jsonText(doc, "error").empty())) {
    std::string code = isObject ? jsonText(doc, "error") : "";
    if (code.empty()) {
      return Errorf("token endpoint answered {}: {}", resp->statusLine, resp->body.substr(0, 200));
    }
    return Error::Make<oauthError>(code, jsonText(doc, "error_description"), resp->statusLine);
  }
  if (!isObject) return Error::New("token endpoint answer is not a JSON object");
  Token t;
  t.AccessToken = jsonText(doc, "access_token");
  t.TokenType = jsonText(doc, "token_type");
  t.RefreshToken = jsonText(doc, "refresh_token");
  if (t.AccessToken.empty()) return Error::New("token endpoint answer is missing access_token");
  if (auto it = doc.find("expires_in"); it != doc.end()) {
    int64_t secs = 0;
    if (it->is_number()) secs = static_cast<int64_t>(it->get<double>());
    if (it->is_string()) secs = std::atoll(it->get<std::string>().c_str());
    if (secs > 0) t.Expiry = tovek::Time::Now().Add(std::chrono::seconds(secs));
  }
  t.Extra = std::move(doc);
  return t;
}

// Everything one sign-in's callback needs; written before serving starts, then read only.
struct flow {
  Context ctx = Context::Background();
  api::ClientConfig cfg;
  oidc::Provider provider;
  std::string redirectURI, verifier, state, nonce;
  std::unique_ptr<oidc::KeySet> keys;
};

// The callback steps after the state check, on the one callback whose state matched.
tovek::Result<LoginResult> finishSignIn(const flow& f, std::string_view query) {
  if (std::string err = queryValue(query, "error"); !err.empty()) {
    return Errorf("sign-in failed: {} {}", err, queryValue(query, "error_description"));
  }
  auto tok = exchangeCode(f.ctx, f.provider, f.cfg, f.redirectURI, queryValue(query, "code"), f.verifier);
  if (!tok) {
    // Keycloak refuses a confidential client's unauthenticated exchange with
    // unauthorized_client; standard providers say invalid_client (RFC 6749 section 5.2: "no
    // client authentication included"). The client ID was accepted at the authorization
    // endpoint, so both mean the client is not set up as a public client.
    const auto* oe = tok.error().As<oauthError>();
    if (oe && (oe->code == "unauthorized_client" || oe->code == "invalid_client")) {
      return Errorf(
          "the identity provider rejected client {}: it must be a public client (in Keycloak: Client "
          "authentication off, PKCE S256)",
          Quote(f.cfg.ClientID));
    }
    return Error::Wrap("exchange code", tok.error());
  }
  std::string rawID = jsonText(tok->Extra, "id_token");
  if (rawID.empty()) return Error::New("identity provider returned no ID token, is the openid scope enabled?");
  oidc::VerifierConfig vc{f.cfg.Issuer, f.cfg.ClientID, f.provider.idTokenAlgorithms};
  auto id = oidc::VerifyIDToken(f.ctx, *f.keys, vc, rawID);
  if (!id) return Error::Wrap("verify ID token", id.error());
  if (!ConstantTimeEqual(id->nonce, f.nonce)) return Error::New("ID token nonce mismatch");
  return LoginResult{std::move(*tok), std::move(rawID)};
}

std::string authorizationURL(const flow& f, const std::string& challenge) {
  std::string scope;
  for (const auto& s : f.cfg.Scopes) scope += (scope.empty() ? "" : " ") + s;
  std::vector<std::pair<std::string, std::string>> params = {
      {"response_type", "code"}, {"client_id", f.cfg.ClientID}, {"redirect_uri", f.redirectURI}};
  if (!scope.empty()) params.emplace_back("scope", scope);
  params.insert(params.end(), {{"state", f.state},
                               {"code_challenge", challenge},
                               {"code_challenge_method", "S256"},
                               {"nonce", f.nonce}});
  std::string url = f.provider.authorizationEndpoint;
  char sep = url.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [k, v] : params) {
    url += sep;
    url += PercentEncode(k) + "=" + PercentEncode(v);
    sep = '&';
  }
  return url;
}

}  // namespace

std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string CallbackPage(std::string_view message) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>tovek</title></head><body>"
         "<p style=\"font-family: sans-serif\">" +
         EscapeHTML(message) + "</p></body></html>\n";
}

tovek::Result<LoginResult> Login(const Context& parent, const api::ClientConfig& cfg, const LoginOptions& opts) {
  auto [ctx, cancel] = Context::WithTimeout(parent, opts.timeout);
  struct cancelOnReturn {
    CancelFunc f;
    ~cancelOnReturn() { f(); }
  } cancelGuard{cancel};

  flow f;
  f.ctx = ctx;
  f.cfg = cfg;
  auto provider = oidc::Discover(ctx, cfg.Issuer);
  if (!provider) return Error::Wrap("oidc discovery", provider.error());
  f.provider = std::move(*provider);
  f.keys = std::make_unique<oidc::KeySet>(f.provider.jwksURI);

  if (cfg.RedirectPort < 0 || cfg.RedirectPort > 65535) {
    return Errorf("open redirect listener: invalid port {}", cfg.RedirectPort);
  }
  // Declared before the server so that it outlives the server's afterWrite hooks.
  outcomeQueue queue;
  std::atomic<bool> used{false};
  auto server = LoopbackServer::Listen(static_cast<uint16_t>(cfg.RedirectPort));
  if (!server) return Error::Wrap("open redirect listener", server.error());
  f.redirectURI = fmt::format("http://127.0.0.1:{}/callback", (*server)->Port());
  f.verifier = NewCodeVerifier();
  f.state = randomString();
  f.nonce = randomString();
  std::string authURL = authorizationURL(f, S256Challenge(f.verifier));

  (*server)->Serve([&](const LoopbackRequest& req) -> LoopbackReply {
    std::string_view target = req.target;
    auto q = target.find('?');
    std::string_view path = target.substr(0, q);
    std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
    if (path != "/callback") return {404, "text/plain; charset=utf-8", "404 page not found\n", nullptr};
    // A callback without our state is not the browser coming back from this sign-in (another
    // page, a stale tab, a guess): it is told so but uses nothing up, so it can neither end the
    // wait nor lock the real redirect out.
    if (!ConstantTimeEqual(queryValue(query, "state"), f.state)) {
      return {200, "text/html; charset=utf-8", CallbackPage("Sign-in failed: " + std::string(kStateMismatch)),
              nullptr};
    }
    if (used.exchange(true)) return {200, "text/html; charset=utf-8", CallbackPage(kAlreadyUsed), nullptr};
    auto res = finishSignIn(f, query);
    std::string message = res ? std::string(kSignedIn) : "Sign-in failed: " + res.error().Message();
    outcome o;
    if (res) o.res = std::move(*res);
    else o.err = res.error();
    // The outcome is handed over once the page has been written, so the browser shows it before
    // the listener closes.
    auto shared = std::make_shared<outcome>(std::move(o));
    return {200, "text/html; charset=utf-8", CallbackPage(message), [&queue, shared] { queue.Put(std::move(*shared)); }};
  });

  // Stops the listener (and waits for a callback still running) before anything it uses goes.
  struct closeOnReturn {
    LoopbackServer& s;
    CancelFunc cancel;
    ~closeOnReturn() {
      cancel();
      s.Close();
    }
  } closeGuard{**server, cancel};

  auto open = opts.openBrowser ? opts.openBrowser : OpenBrowser;
  if (Error e = open(authURL)) return Error::WithCause(fmt::format("open browser: {} (visit {})", e.Message(), authURL), e);

  auto o = queue.Wait(ctx);
  if (!o) return Error::New("sign-in timed out");
  if (o->err) return o->err;
  return std::move(*o->res);
}

}  // namespace tovek::auth
