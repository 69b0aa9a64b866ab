#include "velmor/runtime/connection_manager.h"

#include <mutex>

namespace tovek::velmor {

std::unique_ptr<ConnectionManager> ConnectionManager::newConnectionManagerFromConfig(Logger l, config::C& /*c*/,
                                                                                   HostMap& hm,
                                                                                   Punchy& punchy) {
  return std::make_unique<ConnectionManager>(std::move(l), hm, punchy);
}

void ConnectionManager::Start(const Context& /*ctx*/) {}

void ConnectionManager::RelayUsed(uint32_t relayIndex) {
  {
    std::shared_lock lk(relayUsedLock);
    if (relayUsed.count(relayIndex) != 0) return;
  }
  std::unique_lock lk(relayUsedLock);
  relayUsed.insert(relayIndex);
}

bool ConnectionManager::WasRelayUsed(uint32_t relayIndex) const {
  std::shared_lock lk(relayUsedLock);
  return relayUsed.count(relayIndex) != 0;
}

}  // namespace tovek::velmor
