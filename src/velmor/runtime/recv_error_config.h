// Who receive errors are sent to and accepted from: every underlay address, none, or only
// private ones. Read by the packet path from an atomic; replaced by the reload hooks.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "velmor/util/netip.h"

namespace tovek::velmor {

enum class RecvErrorConfig : int32_t { kAlways = 0, kNever = 1, kPrivate = 2 };

// "always", "never", "private", or "invalid(%d)".
std::string RecvErrorConfigText(RecvErrorConfig c);

// Whether the policy lets a receive error go to / come from `addr`. Any value outside the enum is
// a programming error and aborts with "invalid recvErrorConfig value: %d".
bool ShouldRecvError(RecvErrorConfig c, const Addr& addr);

}  // namespace tovek::velmor
