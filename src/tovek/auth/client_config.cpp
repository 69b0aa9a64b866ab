/*
 * Fetches the server's sign-in settings with one GET and decodes the JSON body.
 */
#include "tovek/auth/client_config.h"

#include "tovek/auth/http_client.h"

namespace tovek::auth {

tovek::Result<api::ClientConfig> FetchClientConfig(const Context& ctx, const std::string& serverURL) {
  // Trailing slashes are dropped so that the joined path does not start with "//".
  std::string base = serverURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto resp = HttpGetJSON(ctx, base + "/v1/config", kFetchConfigTimeout);
  if (!resp) return Error::Wrap("reach server", resp.error());
  if (resp->status != 200) return Errorf("server: {}", resp->statusLine);
  api::ClientConfig cfg;
  if (Error e = UnmarshalJSON(resp->body, cfg)) return e;
  return cfg;
}

}  // namespace tovek::auth
