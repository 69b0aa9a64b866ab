// The one entry point that builds an overlay engine from a loaded configuration store.
#pragma once

#include <memory>
#include <string>

#include "common/error.h"
#include "common/logger.h"
#include "velmor/config/config.h"
#include "velmor/hostmap/clock.h"
#include "velmor/runtime/control.h"
#include "velmor/tun/tun.h"

namespace tovek::velmor {

// Builds every part of the engine in a fixed order and returns its Control in the ready state
// (null in configuration-test mode, where no device or socket is made). An empty
// `deviceFactory` means the engine's own tun device. Failures are ContextualErrors (except
// "failed to initialize interface: ..."); everything made so far is released first. `c` must
// outlive the returned Control. `clock` is read by the host map, the handshake manager and the
// connection upkeep (tests pass a fake one); it must outlive the Control.
Result<std::unique_ptr<Control>> Main(config::C& c, bool configTest, std::string buildVersion, Logger l,
                                      tun::DeviceFactory deviceFactory, const Clock& clock = SystemClock());

}  // namespace tovek::velmor
