#include "velmor/runtime/relay_manager.h"

namespace tovek::velmor {

std::unique_ptr<RelayManager> RelayManager::NewRelayManager(const Context& /*ctx*/, Logger l, HostMap& hm,
                                                            config::C& /*c*/) {
  return std::make_unique<RelayManager>(std::move(l), hm);
}

void RelayManager::HandleControlMsg(HostInfo& h, std::span<const uint8_t> payload, EncWriter& /*f*/) {
  if (l.Enabled(LogLevel::Debug)) {
    l.Debug("Relay control message dropped", {{"localIndex", h.localIndexId.load()}, {"length", payload.size()}});
  }
}

}  // namespace tovek::velmor
