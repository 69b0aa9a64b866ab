// OpenID Connect ID-token verification on OpenSSL: the provider's published JSON Web Key Set,
// JWS signatures (RS256/384/512, PS256/384/512, ES256/384, EdDSA) and the claims a relying party
// must check (issuer, audience, authorized party, expiry).
//
// A `KeySet` is shared by the verifications of one sign-in; it is thread-safe.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace tovek::oidc {

// Unpadded base64url (RFC 4648 section 5).
std::string Base64URLEncode(std::string_view bytes);
// Accepts unpadded or padded base64url; nullopt on any other character or a bad length.
std::optional<std::string> Base64URLDecode(std::string_view text);

// One usable public key of a JWKS.
struct Jwk;

// The provider's signing keys, fetched from its jwks_uri on first use and fetched again (once per
// verification) when a token names a key ID the cached set does not have.
class KeySet {
 public:
  explicit KeySet(std::string jwksURL);
  ~KeySet();
  KeySet(const KeySet&) = delete;
  KeySet& operator=(const KeySet&) = delete;

  // Checks the JWS signature of `signingInput` ("header.payload") made with `alg`.
  // `kid` may be empty, then every key of a fitting type is tried.
  Error VerifySignature(const Context& ctx, std::string_view alg, std::string_view kid,
                        std::string_view signingInput, std::string_view signature);

  // How many times the set was fetched (for tests of the key-rotation path).
  int Fetches() const;

 private:
  Result<std::shared_ptr<const std::vector<Jwk>>> fetch(const Context& ctx);

  std::string url;
  mutable std::mutex mu;
  std::shared_ptr<const std::vector<Jwk>> keys;  // guarded by mu; null before the first fetch
  int fetches = 0;                               // guarded by mu
};

struct IDToken {
  std::string issuer;
  std::string subject;
  std::vector<std::string> audience;
  std::chrono::system_clock::time_point expiry;
  std::string nonce;
  nlohmann::json claims;  // the whole payload
};

struct VerifierConfig {
  std::string issuer;
  std::string clientID;
  // Algorithms the provider says it signs ID tokens with; empty means RS256 only.
  std::vector<std::string> algorithms;
};

// Verifies a compact-serialized ID token: structure, algorithm, signature against `keys`, then
// the issuer, the audience containing the client ID (and "azp" naming it when present), and
// that it has not expired. Errors read as plain reasons ("id token has expired ...").
Result<IDToken> VerifyIDToken(const Context& ctx, KeySet& keys, const VerifierConfig& cfg,
                              std::string_view rawToken);

}  // namespace tovek::oidc
