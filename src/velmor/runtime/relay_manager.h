// Relays: asks peers to carry tunnels for this node and carries tunnels for others.
//
// Placeholder until relaying lands: relay control messages are logged at debug level and
// dropped, and no relay is ever requested. Called from outside-reader tasks.
#pragma once

#include <span>

#include "common/context.h"
#include "common/logger.h"
#include "velmor/config/config.h"
#include "velmor/hostmap/host_info.h"
#include "velmor/hostmap/hostmap.h"

namespace tovek::velmor {

class EncWriter;

class RelayManager {
 public:
  RelayManager(Logger l, HostMap& hm) : l(std::move(l)), hostMap(hm) {}
  static std::unique_ptr<RelayManager> NewRelayManager(const Context& ctx, Logger l, HostMap& hm, config::C& c);

  // A decrypted control message (type 6) from the peer of `h`.
  void HandleControlMsg(HostInfo& h, std::span<const uint8_t> payload, EncWriter& f);

 private:
  Logger l;
  HostMap& hostMap;
};

}  // namespace tovek::velmor
