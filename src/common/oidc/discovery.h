// OpenID Connect Discovery 1.0: the provider's configuration document at
// <issuer>/.well-known/openid-configuration.
#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace tovek::oidc {

struct Provider {
  std::string issuer;
  std::string authorizationEndpoint;
  std::string tokenEndpoint;
  std::string jwksURI;
  std::vector<std::string> idTokenAlgorithms;  // "id_token_signing_alg_values_supported"
};

// Fetches and checks the document: it must name exactly `issuer` and carry the authorization,
// token and key-set endpoints. Errors are plain reasons; the caller adds "oidc discovery: ".
Result<Provider> Discover(const Context& ctx, const std::string& issuer);

}  // namespace tovek::oidc
