// The sign-in action of the desktop app: signs the user in through the web browser and hands the
// tokens to the service.
//
// Contract (the window's action runner, `UI::Do`, is the only caller):
// - Runs on the action's own thread, never on the window thread, and may block for as long as
//   `ctx` allows (the runner gives each action 360 s; `ctx` is also cancelled when the app closes).
//   It must give up promptly once `ctx` is done.
// - `client` is the app's control-socket client; the flow ends by sending POST /login with it
//   (`client.Post(ctx, "/login", LoginRequest{...})`) and returns that request's error.
// - `serverURL` is the server field's text with white space trimmed at both ends and every
//   trailing "/" removed (see `trimServerURL` in ui.h). When it is empty the flow fails at once
//   with "enter the server URL".
// - Returns nil when the service accepted the login. Any other result is an error whose text the
//   window shows as the notice (first letter upper-cased), so texts are final, user-facing and
//   lower-case without a full stop.
// - Touches no window or UI state: the runner clears the busy text, stores the notice and
//   refreshes the status afterwards.
#pragma once

#include <string>

#include "common/context.h"
#include "common/error.h"
#include "tovek/client/client.h"

namespace tovek::ui {

Error signInFlow(const Context& ctx, const ipc::Client& client, const std::string& serverURL);

}  // namespace tovek::ui
