// The sign-in action: settings from the coordination server, the browser sign-in, then the
// tokens to the service, which keeps and refreshes them from here on.
#include "tovek/sign_in_flow.h"

#include "common/ipc.h"
#include "tovek/auth/client_config.h"
#include "tovek/auth/login.h"

namespace tovek::ui {

Error signInFlow(const Context& ctx, const ipc::Client& client, const std::string& serverURL) {
  if (serverURL.empty()) return Error::New("enter the server URL");
  auto cfg = auth::FetchClientConfig(ctx, serverURL);
  if (!cfg) return cfg.error();
  auto res = auth::Login(ctx, *cfg);
  if (!res) return res.error();
  ipc::LoginRequest req;
  req.ServerURL = serverURL;
  req.OIDC = *cfg;
  req.AccessToken = res->Token.AccessToken;
  req.RefreshToken = res->Token.RefreshToken;
  req.IDToken = res->IDToken;
  req.Expiry = res->Token.Expiry;
  nlohmann::json body = nlohmann::json::parse(MarshalJSON(ipc::ToJSON(req)));
  return client.Do(ctx, "POST", "/login", &body);
}

}  // namespace tovek::ui
