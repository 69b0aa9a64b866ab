/*
 * Fetches a provider's configuration, trades a refresh token for new tokens and reads the expiry
 * out of a JWT. discoverProvider yields the token endpoint, refreshTokenGrant posts to it through
 * postToken, and parseTokenAnswer turns the reply into tokens or an error. The form in which the
 * client ID is sent comes from authStyleCache, which all threads share and which is filled only
 * after a reply that held a token. jwtExpiry works on the text alone, without a request.
 */
#include "tovekd/oidc.h"

#include <fmt/format.h>

#include <map>
#include <mutex>
#include <optional>

#include "tovekd/coord_client.h"

namespace tovek::tovekd {
namespace {

// How a public client presents its ID at a token endpoint.
enum class authStyle { unknown, basicHeader, formBody };

// Per token endpoint, the form the provider accepted last. Lives for the process.
class authStyleCache {
 public:
  static authStyleCache& Get() {
    // Never deleted, so a thread still running while the process exits can't find it destroyed.
    // The language makes the first initialization thread-safe.
    static authStyleCache* c = new authStyleCache();
    return *c;
  }
  authStyle lookup(const std::string& endpoint) {
    std::lock_guard lk(mu_);
    auto it = styles_.find(endpoint);
    return it == styles_.end() ? authStyle::unknown : it->second;
  }
  void remember(const std::string& endpoint, authStyle s) {
    std::lock_guard lk(mu_);
    // The lock isn't held during requests, so two threads may probe one endpoint at once; the
    // later write wins.
    styles_[endpoint] = s;
  }

 private:
  std::mutex mu_;
  std::map<std::string, authStyle> styles_;  // guarded by mu_
};

// Unpadded base64url (RFC 4648, section 5); nullopt on any character outside the alphabet,
// padding, or an impossible length.
std::optional<std::string> decodeBase64URL(std::string_view in) {
  // A single leftover character carries 6 bits, too few for a byte.
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return std::nullopt;
    }
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // At most 12 bits are pending here. For "TWE" (19, 22, 4): after 'W' there are 12, so 'M' goes
    // out and 4 remain; after 'E' there are 10, so 'a' goes out and the last 2 are dropped. Older
    // bits shifted off the top of acc were already written.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string trimForMessage(std::string_view body) {
  // Keeps a long error page from filling the message; trailing blanks are removed after the cut.
  constexpr size_t kMax = 200;
  std::string s(body.substr(0, kMax));
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string formEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    if (!out.empty()) out.push_back('&');
    // Names and values are both escaped, so an '&' or '=' inside a token can't be taken for a
    // separator.
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

struct tokenReply {
  httpResponse resp;
  Json body;  // null when the body was no JSON object
};

// Classifies a token endpoint answer: an OAuth error (status >= 400 or "error" in the body), a
// malformed answer, or a token.
Result<tokenAnswer> parseTokenAnswer(const tokenReply& r, const api::OAuthToken& old) {
  std::string code;
  std::string description;
  if (r.body.is_object()) {
    if (auto it = r.body.find("error"); it != r.body.end() && it->is_string()) code = it->get<std::string>();
    if (auto it = r.body.find("error_description"); it != r.body.end() && it->is_string()) {
      description = it->get<std::string>();
    }
  }
  // Any status outside 2xx fails, redirects included. A 400 with {"error":"invalid_grant"} becomes
  // an oauthError that callers can tell apart; a 502 with an HTML page becomes a plain error
  // quoting the start of the page.
  if (r.resp.status < 200 || r.resp.status > 299) {
    if (!code.empty()) return Error::Make<oauthError>(code, description, r.resp.statusLine);
    return Errorf("token endpoint answered {}: {}", r.resp.statusLine, Quote(trimForMessage(r.resp.body)));
  }
  if (!code.empty()) return Error::Make<oauthError>(code, description, "");
  if (!r.body.is_object()) return Error::New("token endpoint answered with no JSON object");

  tokenAnswer ans;
  JsonReader rd(r.body, "token answer");
  std::string idToken;
  rd.Str("access_token", ans.token.AccessToken);
  rd.Str("token_type", ans.token.TokenType);
  rd.Str("refresh_token", ans.token.RefreshToken);
  rd.Int("expires_in", ans.token.ExpiresIn);
  if (Error e = rd.Err()) return e;
  if (auto it = r.body.find("id_token"); it != r.body.end() && it->is_string()) ans.idToken = it->get<std::string>();
  if (ans.token.AccessToken.empty()) return Error::New("token endpoint answer has no access_token");
  // A provider may leave out the refresh token when it hasn't changed; without the old one the
  // next refresh would have nothing to send.
  if (ans.token.RefreshToken.empty()) ans.token.RefreshToken = old.RefreshToken;
  // The lifetime counts from now: 3600 gives an expiry one hour ahead. Without a positive lifetime
  // Expiry keeps its default.
  if (ans.token.ExpiresIn > 0) ans.token.Expiry = Time::Now().Add(std::chrono::seconds(ans.token.ExpiresIn));
  return ans;
}

// The form is taken by value because the body style appends client_id to it; the caller's list
// stays unchanged for a second attempt.
Result<tokenReply> postToken(const Context& ctx, const std::string& endpoint, std::string_view clientID,
                             std::vector<std::pair<std::string, std::string>> form, authStyle style) {
  httpRequest req;
  req.method = "POST";
  req.url = endpoint;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  if (style == authStyle::basicHeader) {
    // RFC 6749, section 2.3.1: the ID and secret are form-encoded before they go into Basic.
    req.basicAuth = std::make_pair(queryEscape(clientID), std::string());
  } else {
    form.emplace_back("client_id", std::string(clientID));
  }
  req.body = formEncode(form);
  auto resp = sendHTTP(ctx, req);
  if (!resp) return resp.error();
  tokenReply r{std::move(*resp), Json()};
  // A body that is no JSON object isn't an error at this point: it stays null, and
  // parseTokenAnswer decides with the status at hand.
  if (auto j = ParseJSON(r.resp.body); j && j->is_object()) r.body = std::move(*j);
  return r;
}

}  // namespace

std::string oauthError::Message() const {
  std::string m = "oauth2: " + Quote(code);
  if (!description.empty()) m += " " + Quote(description);
  return m;
}

Result<oidcProvider> discoverProvider(const Context& ctx, std::string_view issuer) {
  std::string base(issuer);
  while (!base.empty() && base.back() == '/') base.pop_back();
  httpRequest req;
  req.url = base + "/.well-known/openid-configuration";
  req.headers = {{"Accept", "application/json"}};
  auto resp = sendHTTP(ctx, req);
  if (!resp) return resp.error();
  if (resp->status != 200) {
    return Errorf("{}: {}", resp->statusLine, Quote(trimForMessage(resp->body)));
  }
  auto doc = ParseJSON(resp->body);
  if (!doc) return Error::Wrap("decode provider configuration", doc.error());
  oidcProvider p;
  JsonReader rd(*doc, "provider configuration");
  rd.Str("issuer", p.issuer);
  rd.Str("authorization_endpoint", p.authorizationEndpoint);
  rd.Str("device_authorization_endpoint", p.deviceAuthorizationEndpoint);
  rd.Str("token_endpoint", p.tokenEndpoint);
  rd.Str("jwks_uri", p.jwksURI);
  if (Error e = rd.Err()) return Error::Wrap("decode provider configuration", e);
  // Compared with the issuer as given, not with the stripped base, so a difference of one trailing
  // slash is already a mismatch.
  if (p.issuer != issuer) {
    return Errorf("issuer did not match the issuer returned by the provider, expected {} got {}", Quote(issuer),
                  Quote(p.issuer));
  }
  if (p.tokenEndpoint.empty()) return Error::New("provider configuration names no token endpoint");
  return p;
}

Result<tokenAnswer> refreshTokenGrant(const Context& ctx, const oidcProvider& provider, std::string_view clientID,
                                      const api::OAuthToken& old) {
  const std::vector<std::pair<std::string, std::string>> form = {{"grant_type", "refresh_token"},
                                                                 {"refresh_token", old.RefreshToken}};
  authStyleCache& cache = authStyleCache::Get();
  authStyle known = cache.lookup(provider.tokenEndpoint);
  // With a known form there is one request and its answer is final; a refusal neither tries the
  // other form nor changes the entry.
  if (known != authStyle::unknown) {
    auto r = postToken(ctx, provider.tokenEndpoint, clientID, form, known);
    if (!r) return r.error();
    return parseTokenAnswer(*r, old);
  }

  // Not known yet: Basic first. A provider that wants the ID in the body refuses Basic with an
  // error status; only then is the body form tried.
  auto first = postToken(ctx, provider.tokenEndpoint, clientID, form, authStyle::basicHeader);
  if (!first) return first.error();
  // Below 400 the answer stands even when malformed, so a refresh token the provider may already
  // have used up isn't sent twice.
  if (first->resp.status < 400) {
    auto ans = parseTokenAnswer(*first, old);
    if (ans) cache.remember(provider.tokenEndpoint, authStyle::basicHeader);
    return ans;
  }
  // Any status from 400 up leads here, so a revoked refresh token costs two requests and the
  // second answer is the one reported.
  auto second = postToken(ctx, provider.tokenEndpoint, clientID, form, authStyle::formBody);
  if (!second) return second.error();
  auto ans = parseTokenAnswer(*second, old);
  // When both forms are refused nothing is stored, and the next call probes again.
  if (ans) cache.remember(provider.tokenEndpoint, authStyle::formBody);
  return ans;
}

Time jwtExpiry(std::string_view token) {
  size_t dot1 = token.find('.');
  if (dot1 == std::string_view::npos) return {};
  size_t dot2 = token.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || token.find('.', dot2 + 1) != std::string_view::npos) return {};
  // For "aa.bbb.c" the dots are at 2 and 6, so this takes 3 characters from index 3.
  auto payload = decodeBase64URL(token.substr(dot1 + 1, dot2 - dot1 - 1));
  if (!payload) return {};
  auto claims = ParseJSON(*payload);
  if (!claims || !claims->is_object()) return {};
  auto it = claims->find("exp");
  if (it == claims->end() || !it->is_number_integer()) return {};
  // Values above INT64_MAX are clamped, as a plain cast would turn them negative and make the
  // token look long expired.
  int64_t exp = it->is_number_unsigned() ? static_cast<int64_t>(std::min<uint64_t>(it->get<uint64_t>(), INT64_MAX))
                                         : it->get<int64_t>();
  return Time::FromUnix(exp, 0);
}

}  // namespace tovek::tovekd
