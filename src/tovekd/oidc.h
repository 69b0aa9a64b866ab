// The service's side of OpenID Connect: provider discovery, the OAuth 2.0 refresh-token grant as
// a public client, and reading an ID token's expiry.
//
// The service never verifies ID token signatures: it only needs to know when to refresh, and the
// coordination server, which accepts the token, is the party that verifies it. Functions here are
// stateless apart from the per-token-endpoint memory of the client authentication form that
// worked (process-wide, guarded by its own mutex); safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/api.h"
#include "common/context.h"
#include "common/error.h"
#include "common/rfc3339.h"

namespace tovek::tovekd {

// The parts of a provider's configuration document the service uses.
struct oidcProvider {
  std::string issuer;
  std::string authorizationEndpoint;
  std::string deviceAuthorizationEndpoint;  // may be empty
  std::string tokenEndpoint;
  std::string jwksURI;
};

// Fetches `issuer` + "/.well-known/openid-configuration" and checks that the document names the
// same issuer. Errors are not prefixed; the caller says "oidc discovery".
Result<oidcProvider> discoverProvider(const Context& ctx, std::string_view issuer);

// An OAuth 2.0 error answer of a token endpoint (RFC 6749, section 5.2).
class oauthError : public ErrorBase {
 public:
  oauthError(std::string code, std::string description, std::string statusLine)
      : code(std::move(code)), description(std::move(description)), statusLine(std::move(statusLine)) {}
  std::string Message() const override;

  std::string code;  // "invalid_grant"
  std::string description;
  std::string statusLine;  // "400 Bad Request"; empty for an error inside a 2xx answer
};

struct tokenAnswer {
  api::OAuthToken token;  // refresh token carried over from the old token when none came back
  std::string idToken;    // "" when the answer had no "id_token" text
};

// The refresh-token grant (RFC 6749, section 6) at the provider's token endpoint with `old`'s
// refresh token. The client authenticates as a public client: its ID as HTTP Basic user with an
// empty secret first and, when the provider refuses that, in the form body; the form that worked
// is remembered for the endpoint. A refusal by the provider is an oauthError; anything else
// (transport, malformed answer) a plain error.
Result<tokenAnswer> refreshTokenGrant(const Context& ctx, const oidcProvider& provider, std::string_view clientID,
                                      const api::OAuthToken& old);

// The "exp" claim of a JWT, read without checking the signature; the zero time when the text is
// no three-part JWT with a readable integer "exp".
Time jwtExpiry(std::string_view token);

}  // namespace tovek::tovekd
