/*
 * Plays both remote sides of a sign-in: a small OpenID Connect provider on a loopback port, and a
 * browser that visits it. The browser's opener parses the authorization URL, registers its
 * parameters with the provider under a fresh code, then requests the redirect URI with that code
 * and state on its own thread. The token endpoint looks the code up and checks the form against
 * those stored parameters before signing an ID token. Test setters and request handlers share
 * their settings under one mutex. Keys are held by plain pointer, so a TestKey must outlive its
 * use by the provider.
 */
#include "tovek/auth/test_idp.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "common/oidc/jwt.h"
#include "tovek/auth/http_client.h"
#include "tovek/auth/pkce.h"

namespace tovek::auth::testing {
namespace {

// Returns a key number as big-endian bytes. Without pad the length is minimal, as a JWK wants for
// RSA: an exponent of 65537 gives the three bytes 01 00 01. With pad the number is filled with
// zeros on the left, because P-256 coordinates are 32 bytes wide even when they start with a zero
// byte.
std::string bnParam(EVP_PKEY* k, const char* name, int pad = 0) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(k, name, &bn)) throw std::runtime_error("key parameter");
  int len = pad ? pad : BN_num_bytes(bn);
  std::string out(static_cast<size_t>(len), '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), len);
  BN_free(bn);
  return out;
}

// Undoes form encoding: "a%2Fb+c" becomes "a/b c". A percent sign with fewer than two characters
// after it is kept literally.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The first value of a repeated name wins and a name without "=" maps to an empty string:
// "a=1&a=2&b" gives a="1" and b="".
std::map<std::string, std::string> parseForm(std::string_view q) {
  std::map<std::string, std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    auto pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = pair.find('=');
    auto k = percentDecode(pair.substr(0, eq));
    if (!out.count(k)) out[k] = eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1));
  }
  return out;
}

LoopbackReply json(unsigned status, const nlohmann::json& j) {
  return {status, "application/json", j.dump(), nullptr};
}

}  // namespace

TestKey::TestKey(KeyType t, std::string k) : type(t), kid(std::move(k)) {
  EVP_PKEY* p = nullptr;
  switch (type) {
    // The bit count passes through a variadic argument that OpenSSL reads as size_t, so a plain
    // int would not do here.
    case KeyType::RSA: p = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}); break;
    case KeyType::EC256: p = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"); break;
    case KeyType::Ed25519: p = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"); break;
  }
  if (!p) throw std::runtime_error("key generation failed");
  // The deleter belongs to the shared pointer, so copies of a TestKey share one key and the last
  // one frees it.
  key.reset(p, EVP_PKEY_free);
}

std::string TestKey::Alg() const {
  switch (type) {
    case KeyType::RSA: return "RS256";
    case KeyType::EC256: return "ES256";
    case KeyType::Ed25519: return "EdDSA";
  }
  return "";
}

nlohmann::json TestKey::Jwk() const {
  nlohmann::json j = {{"kid", kid}, {"use", "sig"}};
  switch (type) {
    case KeyType::RSA:
      j["kty"] = "RSA";
      j["n"] = oidc::Base64URLEncode(bnParam(key.get(), OSSL_PKEY_PARAM_RSA_N));
      j["e"] = oidc::Base64URLEncode(bnParam(key.get(), OSSL_PKEY_PARAM_RSA_E));
      break;
    case KeyType::EC256:
      j["kty"] = "EC";
      j["crv"] = "P-256";
      j["x"] = oidc::Base64URLEncode(bnParam(key.get(), OSSL_PKEY_PARAM_EC_PUB_X, 32));
      j["y"] = oidc::Base64URLEncode(bnParam(key.get(), OSSL_PKEY_PARAM_EC_PUB_Y, 32));
      break;
    case KeyType::Ed25519: {
      unsigned char raw[32];
      size_t len = sizeof raw;
      EVP_PKEY_get_raw_public_key(key.get(), raw, &len);
      j["kty"] = "OKP";
      j["crv"] = "Ed25519";
      j["x"] = oidc::Base64URLEncode(std::string_view(reinterpret_cast<char*>(raw), len));
      break;
    }
  }
  return j;
}

// An override of "none" or "PS256" changes how the token is signed; other values change the header
// alone. An RSA key given "ES256" still makes a PKCS#1 signature, which yields a token whose
// header and signature disagree.
std::string TestKey::Sign(const nlohmann::json& payload, std::string alg, std::optional<std::string> kidOverride) const {
  if (alg.empty()) alg = Alg();
  nlohmann::json header = {{"alg", alg}, {"typ", "JWT"}};
  std::string k = kidOverride.value_or(kid);
  if (!k.empty()) header["kid"] = k;
  std::string input = oidc::Base64URLEncode(header.dump()) + "." + oidc::Base64URLEncode(payload.dump());
  // An unsigned token keeps its final dot, so it still has three parts, the last one empty.
  if (alg == "none") return input + ".";

  // Ed25519 hashes internally and OpenSSL requires a null digest for it.
  const EVP_MD* md = type == KeyType::Ed25519 ? nullptr : EVP_sha256();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key.get()) <= 0) throw std::runtime_error("sign init");
  // The padding can be set only after the init call, which supplies pctx. PS256 asks for a salt as
  // long as the digest, 32 bytes for SHA-256.
  if (alg == "PS256") {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  size_t len = 0;
  auto in = reinterpret_cast<const unsigned char*>(input.data());
  // The null buffer asks for the largest possible signature size. The second call stores the real
  // length, which can be smaller for ECDSA, hence the resize below. Ed25519 works only with this
  // one-shot call, not with separate updates.
  EVP_DigestSign(ctx.get(), nullptr, &len, in, input.size());
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, input.size()) <= 0) {
    throw std::runtime_error("sign");
  }
  sig.resize(len);
  // OpenSSL returns ECDSA signatures as DER, while JWS wants r and s side by side, each padded to
  // 32 bytes: 64 bytes in all.
  if (type == KeyType::EC256) {
    auto p = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
    std::string raw(64, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data()) + 32, 32);
    ECDSA_SIG_free(es);
    sig = raw;
  }
  return input + "." + oidc::Base64URLEncode(sig);
}

std::map<std::string, std::string> QueryOf(const std::string& url) {
  auto q = url.find('?');
  return q == std::string::npos ? std::map<std::string, std::string>{} : parseForm(std::string_view(url).substr(q + 1));
}

FakeProvider::FakeProvider() {
  auto s = LoopbackServer::Listen(0);
  if (!s) throw std::runtime_error(s.error().Message());
  server = std::move(*s);
  // Set before serving starts and not changed afterwards, so the handler can read it without the
  // lock.
  issuer = "http://127.0.0.1:" + std::to_string(server->Port());
  server->Serve([this](const LoopbackRequest& req) { return handle(req); });
}

FakeProvider::~FakeProvider() { server->Close(); }

void FakeProvider::Publish(std::vector<const TestKey*> keys) {
  std::lock_guard lock(mu);
  published = std::move(keys);
}

// With a null key the token answer carries no id_token. An empty alg leaves the choice to the
// key's default.
void FakeProvider::SignWith(const TestKey* key, std::string alg) {
  std::lock_guard lock(mu);
  signer = key;
  signAlg = std::move(alg);
}

void FakeProvider::TamperClaims(std::function<void(nlohmann::json&)> f) {
  std::lock_guard lock(mu);
  tamper = std::move(f);
}

void FakeProvider::AnswerToken(unsigned status, std::string body) {
  std::lock_guard lock(mu);
  tokenAnswer.emplace(status, std::move(body));
}

void FakeProvider::BeforeToken(std::function<void()> f) {
  std::lock_guard lock(mu);
  beforeToken = std::move(f);
}

void FakeProvider::Algorithms(std::vector<std::string> algs) {
  std::lock_guard lock(mu);
  algorithms = std::move(algs);
}

std::string FakeProvider::Authorize(const std::map<std::string, std::string>& params) {
  std::lock_guard lock(mu);
  // Codes are numbered from "code-1". None is removed, so the count gives a new name each time and
  // a code can be redeemed more than once.
  std::string code = "code-" + std::to_string(codes.size() + 1);
  codes[code] = params;
  return code;
}

std::map<std::string, std::string> FakeProvider::LastTokenForm() const {
  std::lock_guard lock(mu);
  return lastTokenForm;
}

LoopbackReply FakeProvider::handle(const LoopbackRequest& req) {
  std::string path = req.target.substr(0, req.target.find('?'));
  if (path == "/.well-known/openid-configuration") {
    std::lock_guard lock(mu);
    return json(200, {{"issuer", issuer},
                      {"authorization_endpoint", issuer + "/authorize"},
                      {"token_endpoint", issuer + "/token"},
                      {"jwks_uri", issuer + "/jwks"},
                      {"id_token_signing_alg_values_supported", algorithms}});
  }
  if (path == "/jwks") {
    ++jwksFetches;
    std::lock_guard lock(mu);
    nlohmann::json keys = nlohmann::json::array();
    for (const auto* k : published) keys.push_back(k->Jwk());
    return json(200, {{"keys", keys}});
  }
  if (path == "/token" && req.method == "POST") return token(req.body);
  return {404, "text/plain", "not found", nullptr};
}

LoopbackReply FakeProvider::token(const std::string& body) {
  std::function<void()> hold;
  {
    std::lock_guard lock(mu);
    // The hook is copied under the lock and run after releasing it, so a blocked exchange does not
    // stop a test from calling the setters.
    hold = beforeToken;
  }
  // Counted before the hook runs, so a test can see that a request has arrived while it is being
  // held.
  ++tokenRequests;
  if (hold) hold();
  auto form = parseForm(body);
  std::lock_guard lock(mu);
  lastTokenForm = form;
  // A canned answer bypasses the code and PKCE checks, but the form has already been recorded for
  // LastTokenForm.
  if (tokenAnswer) return {tokenAnswer->first, "application/json", tokenAnswer->second, nullptr};
  auto it = codes.find(form["code"]);
  if (form["grant_type"] != "authorization_code" || it == codes.end()) {
    return json(400, {{"error", "invalid_grant"}, {"error_description", "unknown code"}});
  }
  const auto& auth = it->second;
  // PKCE: only the party that made the challenge knows the verifier.
  if (S256Challenge(form["code_verifier"]) != auth.at("code_challenge") ||
      form["redirect_uri"] != auth.at("redirect_uri") || form["client_id"] != auth.at("client_id")) {
    return json(400, {{"error", "invalid_grant"}, {"error_description", "PKCE verification failed"}});
  }
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  nlohmann::json claims = {{"iss", issuer}, {"sub", "alice"}, {"aud", auth.at("client_id")},
                           {"exp", now + 3600}, {"iat", now}, {"nonce", auth.count("nonce") ? auth.at("nonce") : ""}};
  // Runs with mu held: calling one of this provider's locking methods from the callback would
  // deadlock.
  if (tamper) tamper(claims);
  nlohmann::json answer = {{"access_token", "at-1"}, {"token_type", "Bearer"}, {"refresh_token", "rt-1"},
                           {"expires_in", 3600}, {"scope", auth.count("scope") ? auth.at("scope") : ""}};
  if (signer) answer["id_token"] = signer->Sign(claims, signAlg);
  return json(200, answer);
}

ScriptedBrowser::~ScriptedBrowser() {
  // The thread writes to this object's promise, so it has to finish before the members go away.
  if (visit.joinable()) visit.join();
}

std::function<Error(const std::string&)> ScriptedBrowser::Opener() {
  // Serves one opening per browser: the promise takes a single value, and assigning over a thread
  // that is still joinable ends the program.
  return [this](const std::string& url) {
    auto q = QueryOf(url);
    {
      std::lock_guard lock(mu);
      params = q;
    }
    std::map<std::string, std::string> cb = {{"code", provider.Authorize(q)}, {"state", q["state"]}};
    // Runs before encoding, so a test can replace, drop or add parameters in plain text.
    if (bendCallback) bendCallback(cb);
    std::string target = q["redirect_uri"];
    // The first parameter follows "?" and later ones "&", which assumes a redirect URI without a
    // query of its own.
    char sep = '?';
    for (const auto& [k, v] : cb) {
      target += sep + PercentEncode(k) + "=" + PercentEncode(v);
      sep = '&';
    }
    // The visit runs apart from the caller, so the opener returns without waiting for the callback
    // to be answered.
    visit = std::thread([this, target] { page.set_value(Fetch(target).second); });
    return Error();
  };
}

std::map<std::string, std::string> ScriptedBrowser::AuthParams() {
  std::lock_guard lock(mu);
  return params;
}

std::string ScriptedBrowser::Page() {
  // A callback that gets no answer shows up as a marker text instead of hanging the test. The
  // shared future lets the page be read repeatedly.
  if (pageFuture.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "<no page>";
  return pageFuture.get();
}

std::string ScriptedBrowser::RedirectURI() { return AuthParams()["redirect_uri"]; }

std::pair<long, std::string> Fetch(const std::string& url) {
  HttpRequest r;
  r.url = url;
  r.timeout = std::chrono::seconds(20);
  auto resp = HttpDo(Context::Background(), r);
  if (!resp) return {0, ""};
  return {resp->status, resp->body};
}

}  // namespace tovek::auth::testing
