// Placeholder sign-in action until browser sign-in is built: it checks the server field and
// reports that signing in from the app is not available yet.
#include "tovek/sign_in_flow.h"

namespace tovek::ui {

Error signInFlow(const Context& ctx, const ipc::Client& client, const std::string& serverURL) {
  (void)ctx;
  (void)client;
  if (serverURL.empty()) return Error::New("enter the server URL");
  return Error::New("browser sign-in is not available in this build yet");
}

}  // namespace tovek::ui
