// Test doubles for sign-in: signing keys made with OpenSSL, a small OpenID Connect provider on
// 127.0.0.1 whose answers a test can bend (keys, ID-token claims, token endpoint answer), and a
// scripted "browser" that follows an authorization URL straight back to the redirect URI.
#pragma once

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "tovek/auth/loopback_server.h"

namespace tovek::auth::testing {

enum class KeyType { RSA, EC256, Ed25519 };

class TestKey {
 public:
  TestKey(KeyType type, std::string kid);
  // The public JWK, with "alg" and "use".
  nlohmann::json Jwk() const;
  // The JWS algorithm this key signs with by default (RS256, ES256, EdDSA).
  std::string Alg() const;
  // A compact JWS over `payload`; `alg` overrides the header's algorithm (PS256 for an RSA key),
  // `kid` the header's key ID (empty string: no "kid").
  std::string Sign(const nlohmann::json& payload, std::string alg = "", std::optional<std::string> kid = {}) const;
  const std::string& Kid() const { return kid; }

 private:
  KeyType type;
  std::string kid;
  std::shared_ptr<EVP_PKEY> key;
};

// Splits an URL's query into its first values.
std::map<std::string, std::string> QueryOf(const std::string& url);

class FakeProvider {
 public:
  FakeProvider();
  ~FakeProvider();

  std::string Issuer() const { return issuer; }
  int JwksFetches() const { return jwksFetches; }
  int TokenRequests() const { return tokenRequests; }

  // Published keys and the key that signs ID tokens. Thread-safe.
  void Publish(std::vector<const TestKey*> keys);
  void SignWith(const TestKey* key, std::string alg = "");
  // Called on the claims of each ID token before signing.
  void TamperClaims(std::function<void(nlohmann::json&)> f);
  // Replaces the token endpoint's answer (status and body) for every request.
  void AnswerToken(unsigned status, std::string body);
  // Runs at the start of every token request, outside any lock (to hold an exchange).
  void BeforeToken(std::function<void()> f);
  // The algorithms the discovery document lists.
  void Algorithms(std::vector<std::string> algs);

  // What the authorization step saw: remembers the request and returns a code for it.
  std::string Authorize(const std::map<std::string, std::string>& params);
  // The last token request's form.
  std::map<std::string, std::string> LastTokenForm() const;

 private:
  LoopbackReply handle(const LoopbackRequest& req);
  LoopbackReply token(const std::string& body);

  mutable std::mutex mu;
  std::vector<const TestKey*> published;  // guarded by mu
  const TestKey* signer = nullptr;        // guarded by mu
  std::string signAlg;                    // guarded by mu
  std::function<void(nlohmann::json&)> tamper;  // guarded by mu
  std::function<void()> beforeToken;            // guarded by mu
  std::optional<std::pair<unsigned, std::string>> tokenAnswer;  // guarded by mu
  std::vector<std::string> algorithms{"RS256", "ES256", "EdDSA", "PS256"};  // guarded by mu
  std::map<std::string, std::map<std::string, std::string>> codes;  // guarded by mu
  std::map<std::string, std::string> lastTokenForm;  // guarded by mu
  std::atomic<int> jwksFetches{0};
  std::atomic<int> tokenRequests{0};
  std::string issuer;
  std::unique_ptr<LoopbackServer> server;
};

// Stands in for the browser: on Open it asks the provider for a code and requests the redirect
// URI with it (on a thread of its own, as a browser would), keeping the page it got.
class ScriptedBrowser {
 public:
  explicit ScriptedBrowser(FakeProvider& p) : provider(p) {}
  ~ScriptedBrowser();

  // Changes the callback query before it is sent.
  std::function<void(std::map<std::string, std::string>&)> bendCallback;

  // For LoginOptions::openBrowser.
  std::function<Error(const std::string&)> Opener();

  // The authorization URL's query and the redirect page (body), once the callback was answered.
  std::map<std::string, std::string> AuthParams();
  std::string Page();
  std::string RedirectURI();

 private:
  FakeProvider& provider;
  std::mutex mu;
  std::map<std::string, std::string> params;  // guarded by mu
  std::promise<std::string> page;
  std::shared_future<std::string> pageFuture = page.get_future().share();
  std::thread visit;
};

// GET `url` on 127.0.0.1, returning status and body ("" and 0 on transport failure).
std::pair<long, std::string> Fetch(const std::string& url);

}  // namespace tovek::auth::testing
