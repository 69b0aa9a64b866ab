// Where the lighthouse hands hole-punch work: punches to addresses a lighthouse reported for a
// peer, and the delayed punch back (a test message that makes this node handshake towards a
// peer that is trying to reach it). Punchy implements it; tests record the calls.
#pragma once

#include "velmor/util/netip.h"

namespace tovek::velmor {

class PunchScheduler {
 public:
  virtual ~PunchScheduler() = default;
  // A single hole-punch byte to `target` after the configured delay (a no-op when punching is off).
  virtual void Schedule(const AddrPort& target, const Addr& vpnAddr) = 0;
  // The punch back towards `vpnAddr` after the respond delay (a no-op when responding is off).
  virtual void ScheduleRespond(const Addr& vpnAddr) = 0;
};

}  // namespace tovek::velmor
