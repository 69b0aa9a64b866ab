/*
 * Turns an issuer string into a checked Provider with one GetJSON call. The reply passes through
 * its HTTP status, its JSON shape, the issuer comparison and the three required endpoints in that
 * order, and the first failure ends the call with its own error. The list of signing algorithms is
 * optional and stays empty when the document has no such array.
 */
#include "common/oidc/discovery.h"

#include <nlohmann/json.hpp>

#include "common/oidc/fetch.h"

namespace tovek::oidc {

Result<Provider> Discover(const Context& ctx, const std::string& issuer) {
  // Slashes are trimmed for the URL only; the issuer comparison further down still uses the
  // untrimmed argument.
  std::string base = issuer;
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string url = base + "/.well-known/openid-configuration";
  auto resp = GetJSON(ctx, url);
  if (!resp) return resp.error();
  if (resp->status != 200) {
    std::string body = resp->body.substr(0, 200);
    return Errorf("{}: {}", resp->statusLine, body);
  }
  auto doc = nlohmann::json::parse(resp->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Error::New("failed to decode provider discovery object");
  // A missing key and a non-string value both read as empty, so the emptiness checks below cover
  // both cases.
  auto text = [&](const char* key) {
    auto it = doc.find(key);
    return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Provider p{text("issuer"), text("authorization_endpoint"), text("token_endpoint"), text("jwks_uri"), {}};
  // The issuer check keeps a document served from one place from speaking for another provider.
  if (p.issuer != issuer) {
    return Errorf("issuer did not match the issuer returned by provider, expected {} got {}", Quote(issuer),
                  Quote(p.issuer));
  }
  if (p.authorizationEndpoint.empty()) return Error::New("provider names no authorization_endpoint");
  if (p.tokenEndpoint.empty()) return Error::New("provider names no token_endpoint");
  if (p.jwksURI.empty()) return Error::New("provider names no jwks_uri");
  if (auto it = doc.find("id_token_signing_alg_values_supported"); it != doc.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) p.idTokenAlgorithms.push_back(a.get<std::string>());
    }
  }
  return p;
}

}  // namespace tovek::oidc
