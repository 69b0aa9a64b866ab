// Opens a URL in the desktop's web browser through the desktop's URL opener "xdg-open".
#pragma once

#include <string>

#include "common/error.h"

namespace tovek::auth {

// Starts "xdg-open" with `url` as its one argument and does not wait for it; the child is reaped
// in the background. Fails only when the program cannot be started.
Error OpenBrowser(const std::string& url);

}  // namespace tovek::auth
