/*
 * Turns an Authorization header into a user by checking its bearer ID token, and keeps accepted
 * tokens so that repeats skip the check. A request first looks in the cache; on a miss it gets the
 * key set, which the first caller obtains by discovery, and verifies the token against it. mu_
 * guards the shared fields and is released during discovery and verification, so cached tokens are
 * still answered meanwhile.
 */
#include "coord/auth.h"

#include <algorithm>
#include <cctype>

#include "common/oidc/discovery.h"

namespace tovek::coord {
namespace {

// After a failed discovery, requests fail fast for this long instead of each asking the provider.
constexpr std::chrono::seconds kDiscoveryRetry{5};
constexpr size_t kMaxTokenBytes = 16 * 1024;

std::string claimText(const nlohmann::json& claims, const char* key) {
  auto it = claims.find(key);
  return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

const Error& ErrUnauthorized() {
  static const Error e = Error::New("sign-in not accepted");
  return e;
}
const Error& ErrProviderUnavailable() {
  static const Error e = Error::New("identity provider unavailable");
  return e;
}

Authenticator::Authenticator(api::ClientConfig cfg, Logger log) : cfg_(std::move(cfg)), log_(std::move(log)) {}

Error Authenticator::Discover(const Context& ctx) { return keySet(ctx).error(); }

// Callers queue on discoverMu_ and look again once they hold it, since the one before may have
// stored the keys or a failure. Keys, once stored, are never replaced here.
Result<std::shared_ptr<oidc::KeySet>> Authenticator::keySet(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    if (keys_) return keys_;
  }
  std::lock_guard one(discoverMu_);
  {
    std::lock_guard lock(mu_);
    if (keys_) return keys_;
    // A default time point means no failure so far. After a failure at 100 s, a call at 103 s
    // fails at once and one at 105 s asks again.
    if (lastFailure_ != std::chrono::steady_clock::time_point() &&
        std::chrono::steady_clock::now() - lastFailure_ < kDiscoveryRetry) {
      return ErrProviderUnavailable();
    }
  }
  auto p = oidc::Discover(ctx, cfg_.Issuer);
  std::lock_guard lock(mu_);
  if (!p) {
    lastFailure_ = std::chrono::steady_clock::now();
    log_.Warn("oidc discovery failed", {{"issuer", cfg_.Issuer}, {"err", p.error()}});
    return Error::Wrap(p.error().Message(), ErrProviderUnavailable());
  }
  keys_ = std::make_shared<oidc::KeySet>(p->jwksURI);
  algorithms_ = p->idTokenAlgorithms;
  return keys_;
}

Result<User> Authenticator::Authenticate(const Context& ctx, std::string_view authorization) {
  constexpr std::string_view kBearer = "Bearer ";
  // The length test comes first: it keeps std::equal from reading past the end of a short header.
  if (authorization.size() <= kBearer.size() || authorization.size() > kMaxTokenBytes ||
      !std::equal(kBearer.begin(), kBearer.end(), authorization.begin(),
                  [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b)); })) {
    return Error::Wrap("missing bearer token", ErrUnauthorized());
  }
  std::string token(authorization.substr(kBearer.size()));
  auto now = std::chrono::system_clock::now();
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(token); it != cache_.end()) {
      if (now < it->second.expiry) return it->second.user;
      cache_.erase(it);
    }
  }
  auto keys = keySet(ctx);
  if (!keys) return keys.error();
  oidc::VerifierConfig vc;
  {
    std::lock_guard lock(mu_);
    vc = {cfg_.Issuer, cfg_.ClientID, algorithms_};
  }
  auto id = oidc::VerifyIDToken(ctx, **keys, vc, token);
  if (!id) return Error::Wrap(id.error().Message(), ErrUnauthorized());
  if (id->subject.empty()) return Error::Wrap("id token has no subject", ErrUnauthorized());
  User u{{id->issuer, id->subject}, ""};
  for (const char* key : {"name", "preferred_username", "email"}) {
    u.name = claimText(id->claims, key);
    if (!u.name.empty()) break;
  }
  if (u.name.empty()) u.name = id->subject;
  std::lock_guard lock(mu_);
  // A full cache first loses its expired entries; if it is still full it is emptied, and the
  // tokens dropped are verified again on their next use.
  if (cache_.size() >= kMaxCached) {
    std::erase_if(cache_, [&](const auto& kv) { return kv.second.expiry <= now; });
    if (cache_.size() >= kMaxCached) cache_.clear();
  }
  cache_.emplace(std::move(token), cached{u, id->expiry});
  return u;
}

}  // namespace tovek::coord
