// The identity-provider settings the coordination server publishes for the desktop app.
#pragma once

#include <chrono>
#include <string>

#include "common/api.h"
#include "common/context.h"
#include "common/error.h"

namespace tovek::auth {

inline constexpr std::chrono::seconds kFetchConfigTimeout{15};

// GET <server URL without trailing "/">/v1/config, at most 15 s. Errors: "reach server: <cause>"
// when no answer arrives, "server: <status line>" for any status but 200, and the JSON decoding
// error unchanged.
tovek::Result<api::ClientConfig> FetchClientConfig(const Context& ctx, const std::string& serverURL);

}  // namespace tovek::auth
