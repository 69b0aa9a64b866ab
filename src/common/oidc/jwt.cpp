// JWKS parsing and JWS verification go through OpenSSL's EVP interface only; keys are imported
// from their JWK parameters with EVP_PKEY_fromdata, so nothing here touches deprecated
// per-algorithm APIs.
#include "common/oidc/jwt.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <ctime>

#include "common/oidc/fetch.h"

namespace tovek::oidc {

// One imported entry of the key set. parseJwks stores an entry only when `key` is non-null, so
// verifyWith can use it without a check.
struct Jwk {
  std::string kid;
  std::string kty;  // "RSA", "EC" or "OKP"
  std::string crv;  // "P-256", "P-384", "Ed25519"
  std::string alg;  // as published, may be empty
  std::shared_ptr<EVP_PKEY> key;
};

namespace {

constexpr int kMinRSABits = 2048;
// Accepted clock difference between the provider and this computer for "nbf".
constexpr std::chrono::minutes kClockSkew{5};

// One row ties a JWS algorithm name to the key type, curve and digest it demands. A non-zero
// ecCoordSize also tells verifyWith to convert the signature to DER.
struct AlgInfo {
  std::string_view name;
  std::string_view kty;
  std::string_view crv;  // for EC and OKP
  const EVP_MD* (*md)();  // null for EdDSA
  bool pss;
  size_t ecCoordSize;  // ECDSA: size of r and of s
};

// Gives the EdDSA row something callable, so verifyWith can call a.md() for each row; Ed25519
// hashes internally and OpenSSL expects a null digest for it.
const EVP_MD* noMD() { return nullptr; }

// The closed list of accepted algorithms. A name without a row, such as "none" or the HMAC family,
// gets null from findAlg and is refused before any key is tried.
constexpr std::array<AlgInfo, 9> kAlgs = {{
    {"RS256", "RSA", "", EVP_sha256, false, 0},
    {"RS384", "RSA", "", EVP_sha384, false, 0},
    {"RS512", "RSA", "", EVP_sha512, false, 0},
    {"PS256", "RSA", "", EVP_sha256, true, 0},
    {"PS384", "RSA", "", EVP_sha384, true, 0},
    {"PS512", "RSA", "", EVP_sha512, true, 0},
    {"ES256", "EC", "P-256", EVP_sha256, false, 32},
    {"ES384", "EC", "P-384", EVP_sha384, false, 48},
    {"EdDSA", "OKP", "Ed25519", noMD, false, 0},
}};

const AlgInfo* findAlg(std::string_view name) {
  for (const auto& a : kAlgs) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// Value of one base64url digit, or -1. The "+" and "/" of ordinary base64 are not digits here.
int b64val(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

struct BnDeleter {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

// Imports public parameters as a key, or returns null on any failure. The builder refers to pushed
// BIGNUMs until OSSL_PARAM_BLD_to_param runs, so the caller must keep both the builder and those
// numbers alive through this call.
std::shared_ptr<EVP_PKEY> fromData(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld), OSSL_PARAM_free);
  if (!params) return nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr),
                                                                   EVP_PKEY_CTX_free);
  EVP_PKEY* pkey = nullptr;
  if (!pctx || EVP_PKEY_fromdata_init(pctx.get()) <= 0 ||
      EVP_PKEY_fromdata(pctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return nullptr;
  }
  return std::shared_ptr<EVP_PKEY>(pkey, EVP_PKEY_free);
}

// Absent and non-string members both give an empty string; callers that must tell the two apart
// have to look at the object themselves.
std::string jsonText(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

std::shared_ptr<EVP_PKEY> rsaKey(const nlohmann::json& j) {
  auto n = Base64URLDecode(jsonText(j, "n"));
  auto e = Base64URLDecode(jsonText(j, "e"));
  if (!n || !e || n->empty() || e->empty()) return nullptr;
  BnPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr));
  BnPtr be(BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr));
  // BN_num_bits counts from the highest set bit, so leading zero bytes cannot lift a short modulus
  // over the limit: 256 bytes whose first bit is clear give at most 2047 and are refused.
  if (!bn || !be || BN_num_bits(bn.get()) < kMinRSABits) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get())) {
    return nullptr;
  }
  return fromData("RSA", bld.get());
}

std::shared_ptr<EVP_PKEY> ecKey(const nlohmann::json& j, const std::string& crv) {
  const char* group = nullptr;
  size_t size = 0;
  if (crv == "P-256") {
    group = "prime256v1";
    size = 32;
  } else if (crv == "P-384") {
    group = "secp384r1";
    size = 48;
  } else {
    return nullptr;
  }
  auto x = Base64URLDecode(jsonText(j, "x"));
  auto y = Base64URLDecode(jsonText(j, "y"));
  // Both coordinates must have the full field width, leading zeros included, because the point
  // built next has no separators and is split by length alone.
  if (!x || !y || x->size() != size || y->size() != size) return nullptr;
  // The byte 0x04 marks an uncompressed point, followed by x and y: 1 + 32 + 32 = 65 bytes for
  // P-256 and 97 for P-384.
  std::string point = "\x04" + *x + *y;
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
    return nullptr;
  }
  return fromData("EC", bld.get());
}

// Ed25519 public keys are 32 raw bytes, so they are imported directly and need no parameter
// builder.
std::shared_ptr<EVP_PKEY> okpKey(const nlohmann::json& j, const std::string& crv) {
  if (crv != "Ed25519") return nullptr;
  auto x = Base64URLDecode(jsonText(j, "x"));
  if (!x || x->size() != 32) return nullptr;
  EVP_PKEY* k = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(x->data()), x->size());
  if (!k) return nullptr;
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// Keys that cannot be used for signatures or are malformed are left out, so one odd entry in a
// provider's set does not break sign-in.
std::vector<Jwk> parseJwks(const nlohmann::json& doc) {
  std::vector<Jwk> out;
  auto it = doc.find("keys");
  if (it == doc.end() || !it->is_array()) return out;
  for (const auto& j : *it) {
    if (!j.is_object()) continue;
    std::string use = jsonText(j, "use");
    // "use" is optional in a JWK; an entry without it is kept, and one marked for another purpose,
    // such as "enc", is skipped.
    if (!use.empty() && use != "sig") continue;
    Jwk k{jsonText(j, "kid"), jsonText(j, "kty"), jsonText(j, "crv"), jsonText(j, "alg"), nullptr};
    if (k.kty == "RSA") k.key = rsaKey(j);
    else if (k.kty == "EC") k.key = ecKey(j, k.crv);
    else if (k.kty == "OKP") k.key = okpKey(j, k.crv);
    // An unknown key type matches no branch above and leaves the key null, so it is dropped here
    // together with the malformed ones.
    if (k.key) out.push_back(std::move(k));
  }
  return out;
}

// Stops a key from being used with an algorithm it was not published for. An RSA key without "alg"
// fits RS256 and PS512 alike, one marked RS256 fits only RS256, and a P-384 key never fits ES256.
bool keyFits(const Jwk& k, const AlgInfo& a) {
  if (k.kty != a.kty) return false;
  if (!a.crv.empty() && k.crv != a.crv) return false;
  return k.alg.empty() || k.alg == a.name;
}

// JWS carries ECDSA signatures as the fixed-size concatenation r||s; OpenSSL wants DER.
std::optional<std::string> ecdsaToDER(std::string_view sig, size_t coord) {
  // The length must match exactly, 64 bytes for ES256 and 96 for ES384; this also keeps the two
  // reads below inside the buffer.
  if (sig.size() != 2 * coord) return std::nullopt;
  auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  BIGNUM* r = BN_bin2bn(p, static_cast<int>(coord), nullptr);
  BIGNUM* s = BN_bin2bn(p + coord, static_cast<int>(coord), nullptr);
  ECDSA_SIG* es = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. Until then each is freed separately,
  // which is fine for null pointers too; afterwards freeing es releases both.
  if (!r || !s || !es || !ECDSA_SIG_set0(es, r, s)) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(es);
    return std::nullopt;
  }
  // A null pointer asks i2d_ECDSA_SIG to allocate the buffer itself, which is why it is released
  // with OPENSSL_free after copying.
  unsigned char* der = nullptr;
  int len = i2d_ECDSA_SIG(es, &der);
  ECDSA_SIG_free(es);
  if (len <= 0) return std::nullopt;
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return out;
}

// Checks one signature with one key. A malformed signature, an OpenSSL error and a plain mismatch
// all give false, so the caller can simply move on to the next key.
bool verifyWith(const Jwk& k, const AlgInfo& a, std::string_view input, std::string_view sig) {
  // Declared outside the block because `sig` is redirected to view this buffer and is read again
  // at the end.
  std::string der;
  if (a.ecCoordSize) {
    auto d = ecdsaToDER(sig, a.ecCoordSize);
    if (!d) return false;
    der = std::move(*d);
    sig = der;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // This context belongs to `md` and is released with it; freeing it here would free it twice.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, a.md(), nullptr, k.key.get()) <= 0) return false;
  // JWS fixes the PSS salt length to the digest length, 32 bytes for PS256, so signatures with any
  // other salt length are rejected.
  if (a.pss && (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) <= 0 ||
                EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) <= 0)) {
    return false;
  }
  // The one-shot call is needed because Ed25519 has no incremental form. Only 1 means valid; 0 is
  // a mismatch and negative values are errors, so testing for non-zero would accept errors.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

// NumericDate of JWT, clamped to the years 1970 to 9999 so that absurd values cannot overflow.
std::chrono::system_clock::time_point unixTime(double secs) {
  if (!(secs > 0)) secs = 0;
  if (secs > 253402300799.0) secs = 253402300799.0;
  return std::chrono::system_clock::time_point(std::chrono::seconds(static_cast<int64_t>(secs)));
}

std::string formatUTC(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the local struct, so threads formatting at the same time do not share a buffer.
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

std::string Base64URLEncode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Exact output length, rounded up: 1 byte gives 2 characters, 2 give 3 and 3 give 4.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  // The cast to unsigned char matters: a negative char would be sign-extended and spill into the
  // other bytes of the group.
  auto u = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8) | u(i + 2);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // A rest of one byte has 8 bits and needs two characters, a rest of two has 16 and needs three;
  // the missing low bits are zeros and no padding is written.
  if (bytes.size() - i == 1) {
    uint32_t v = u(i) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (bytes.size() - i == 2) {
    uint32_t v = (u(i) << 16) | (u(i + 1) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::string> Base64URLDecode(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // One character over a multiple of four carries just 6 bits, too few for a byte, so no encoder
  // produces such a length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = b64val(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // Emits a byte as soon as 8 bits are waiting. Over four characters the count left runs 6, 4,
    // 2, 0, giving three bytes; older bits may shift out of `acc` because they were already
    // written.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

KeySet::KeySet(std::string jwksURL) : url(std::move(jwksURL)) {}
KeySet::~KeySet() = default;

int KeySet::Fetches() const {
  std::lock_guard lock(mu);
  return fetches;
}

// The request runs without the mutex, so a slow provider does not block threads that can use the
// cached set. Failed requests are counted too, and any failure leaves the cached set as it was.
// Two threads may fetch at once; the later one to finish determines what stays cached.
Result<std::shared_ptr<const std::vector<Jwk>>> KeySet::fetch(const Context& ctx) {
  auto resp = GetJSON(ctx, url);
  {
    std::lock_guard lock(mu);
    ++fetches;
  }
  if (!resp) return Error::Wrap("fetch keys", resp.error());
  if (resp->status != 200) return Errorf("fetch keys: {}: {}", url, resp->statusLine);
  auto doc = nlohmann::json::parse(resp->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Errorf("fetch keys: {}: not a JSON key set", url);
  // The set is never changed after this point. Renewal swaps the pointer, so a verification still
  // reading the older set keeps it alive through its own shared_ptr.
  auto set = std::make_shared<const std::vector<Jwk>>(parseJwks(doc));
  std::lock_guard lock(mu);
  keys = set;
  return set;
}

Error KeySet::VerifySignature(const Context& ctx, std::string_view alg, std::string_view kid,
                              std::string_view signingInput, std::string_view signature) {
  const AlgInfo* a = findAlg(alg);
  if (!a) return Errorf("unsupported signing algorithm {}", Quote(alg));
  std::shared_ptr<const std::vector<Jwk>> set;
  {
    std::lock_guard lock(mu);
    set = keys;
  }
  // Records that this call has already downloaded the set, so an unknown key ID right after the
  // first fetch does not cause a second request.
  bool fresh = false;
  if (!set) {
    auto f = fetch(ctx);
    if (!f) return f.error();
    set = *f;
    fresh = true;
  }
  auto hasKid = [&](const std::vector<Jwk>& ks) {
    for (const auto& k : ks) {
      if (k.kid == kid) return true;
    }
    return false;
  };
  // Key rotation: a token signed with a key published after our fetch names a new key ID.
  if (!kid.empty() && !fresh && !hasKid(*set)) {
    // If this second download fails, the verification ends with the fetch error and does not fall
    // back to the older set.
    auto f = fetch(ctx);
    if (!f) return f.error();
    set = *f;
  }
  // Separates two outcomes for the error text: no published key suited the token, or suitable keys
  // were tried and none matched.
  bool candidate = false;
  for (const auto& k : *set) {
    // Key IDs need not be unique; entries sharing one are tried in turn until a signature
    // verifies.
    if (!kid.empty() && k.kid != kid) continue;
    if (!keyFits(k, *a)) continue;
    candidate = true;
    if (verifyWith(k, *a, signingInput, signature)) return Error();
  }
  if (!candidate) {
    if (!kid.empty()) return Errorf("no published {} key with key ID {}", alg, Quote(kid));
    return Errorf("no published {} key", alg);
  }
  return Error::New("signature does not match the published key");
}

// Works from the outside in: split, decode, algorithm, signature, then claims. Cheap structural
// checks come before VerifySignature, which may go to the network, and the claims are copied out
// only once the signature holds.
Result<IDToken> VerifyIDToken(const Context& ctx, KeySet& keys, const VerifierConfig& cfg, std::string_view raw) {
  auto dot1 = raw.find('.');
  // A missing first dot passes npos on to dot2, so the single test below covers too few dots as
  // well as too many.
  auto dot2 = dot1 == std::string_view::npos ? dot1 : raw.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || raw.find('.', dot2 + 1) != std::string_view::npos) {
    return Error::New("malformed token: expected three dot-separated parts");
  }
  auto headerJSON = Base64URLDecode(raw.substr(0, dot1));
  auto payloadJSON = Base64URLDecode(raw.substr(dot1 + 1, dot2 - dot1 - 1));
  auto signature = Base64URLDecode(raw.substr(dot2 + 1));
  if (!headerJSON || !payloadJSON || !signature) return Error::New("malformed token: bad base64url");
  auto header = nlohmann::json::parse(*headerJSON, nullptr, false);
  auto payload = nlohmann::json::parse(*payloadJSON, nullptr, false);
  // A failed parse yields a discarded value, which is not an object either, so this check also
  // catches invalid JSON.
  if (!header.is_object()) return Error::New("malformed token: header is not a JSON object");
  if (!payload.is_object()) return Error::New("malformed token: payload is not a JSON object");

  std::string alg = jsonText(header, "alg");
  // The token names its own algorithm, so that name counts only if the configuration allows it and
  // the table implements it.
  std::vector<std::string> allowed = cfg.algorithms.empty() ? std::vector<std::string>{"RS256"} : cfg.algorithms;
  if (std::find(allowed.begin(), allowed.end(), alg) == allowed.end() || !findAlg(alg)) {
    return Errorf("token signed with unexpected algorithm {}", Quote(alg));
  }
  // "crit" lists extensions a verifier must understand or else refuse the token; none are
  // implemented here, so its mere presence is enough to refuse.
  if (header.contains("crit")) return Error::New("token has critical header parameters");
  // The signature covers the encoded text up to the second dot, exactly as received. Re-encoding
  // the parsed JSON could change its bytes and break the match.
  if (Error e = keys.VerifySignature(ctx, alg, jsonText(header, "kid"), raw.substr(0, dot2), *signature)) {
    return Error::Wrap("failed to verify signature", e);
  }

  IDToken t;
  t.claims = payload;
  t.issuer = jsonText(payload, "iss");
  t.subject = jsonText(payload, "sub");
  // The nonce is only copied out here; comparing it with the one sent is left to the caller.
  t.nonce = jsonText(payload, "nonce");
  if (t.issuer != cfg.issuer) {
    return Errorf("id token issued by a different provider, expected {} got {}", Quote(cfg.issuer), Quote(t.issuer));
  }
  // "aud" may be one string or an array of them. Without a usable value the list stays empty and
  // the client ID lookup below fails.
  if (auto aud = payload.find("aud"); aud != payload.end()) {
    if (aud->is_string()) {
      t.audience.push_back(aud->get<std::string>());
    } else if (aud->is_array()) {
      for (const auto& a : *aud) {
        if (a.is_string()) t.audience.push_back(a.get<std::string>());
      }
    }
  }
  if (std::find(t.audience.begin(), t.audience.end(), cfg.clientID) == t.audience.end()) {
    std::string got;
    for (const auto& a : t.audience) got += (got.empty() ? "" : " ") + a;
    return Errorf("expected audience {} got {}", Quote(cfg.clientID), Quote(got));
  }
  // Presence is tested apart from the value: an absent "azp" passes, while a non-string one reads
  // as empty and is compared like any other value.
  if (std::string azp = jsonText(payload, "azp"); payload.contains("azp") && azp != cfg.clientID) {
    return Errorf("id token authorized party is {}, expected {}", Quote(azp), Quote(cfg.clientID));
  }
  auto exp = payload.find("exp");
  if (exp == payload.end() || !exp->is_number() || !std::isfinite(exp->get<double>())) {
    return Error::New("id token has no expiry");
  }
  auto now = std::chrono::system_clock::now();
  t.expiry = unixTime(exp->get<double>());
  // Expiry gets no clock allowance, and the exact second of expiry already counts as expired.
  if (now >= t.expiry) return Errorf("id token has expired (expiry {})", formatUTC(t.expiry));
  if (auto nbf = payload.find("nbf"); nbf != payload.end() && nbf->is_number()) {
    // With the five-minute allowance, a token valid from four minutes ahead passes and one from
    // six minutes ahead is refused.
    if (now + kClockSkew < unixTime(nbf->get<double>())) return Error::New("id token is not valid yet");
  }
  return t;
}

}  // namespace tovek::oidc
