// Who is asking: bearer ID tokens of the one configured OpenID Connect issuer, checked against
// its discovery document and key set, audience = the configured client ID. A user is (issuer,
// subject); the shown name is the token's "name", else "preferred_username", else "email", else
// the subject.
//
// Thread-safe. Verified tokens are remembered until they expire (bounded), so a device's roster
// polling costs one signature check per token, not one per request.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/api.h"
#include "common/context.h"
#include "common/error.h"
#include "common/logger.h"
#include "common/oidc/jwt.h"
#include "coord/store/store.h"

namespace tovek::coord {

struct User {
  store::UserRef ref;
  std::string name;
};

// The token was missing or not accepted (the answer is 401).
const Error& ErrUnauthorized();
// The identity provider could not be reached to learn its keys (the answer is 503).
const Error& ErrProviderUnavailable();

class Authenticator {
 public:
  Authenticator(api::ClientConfig cfg, Logger log);

  // `authorization` is the Authorization header value. Errors wrap ErrUnauthorized or
  // ErrProviderUnavailable; their text never contains the token.
  Result<User> Authenticate(const Context& ctx, std::string_view authorization);

  // Runs discovery now (at start, so that a wrong issuer shows in the log at once).
  Error Discover(const Context& ctx);

 private:
  struct cached {
    User user;
    std::chrono::system_clock::time_point expiry;
  };
  static constexpr size_t kMaxCached = 20000;

  Result<std::shared_ptr<oidc::KeySet>> keySet(const Context& ctx);

  const api::ClientConfig cfg_;
  const Logger log_;
  std::mutex discoverMu_;  // one discovery at a time; never held with mu_
  mutable std::mutex mu_;
  std::shared_ptr<oidc::KeySet> keys_;                 // guarded by mu_; shared with verifications in flight
  std::vector<std::string> algorithms_;                // guarded by mu_
  std::chrono::steady_clock::time_point lastFailure_;  // guarded by mu_
  std::unordered_map<std::string, cached> cache_;      // guarded by mu_; the raw token is the key
};

}  // namespace tovek::coord
