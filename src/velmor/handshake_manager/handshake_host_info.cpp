/*
 * Keeps a bounded queue of packets for a tunnel that is still pending. cachePacket copies packets
 * in, takePackets empties the queue for replay or for a move to another entry, and adoptPackets
 * refills it after such a move. They lock storeMu alone, so callers need not hold the entry's mu.
 */
#include "velmor/handshake_manager/handshake_host_info.h"

#include "velmor/handshake_manager/handshake_config.h"

#include <utility>

namespace tovek::velmor {

void HandshakeHostInfo::cachePacket(const Logger& l, header::MessageType t, header::MessageSubType st,
                                    std::span<const uint8_t> packet, CachedPacketCallback cb,
                                    metrics::Counter& dropped) {
  std::lock_guard lk(storeMu);
  if (packetStore.size() >= kMaxCachedPackets) {
    dropped.Inc();
    if (l.Enabled(LogLevel::Debug)) {
      l.Debug("Packet store", {{"length", packetStore.size()}, {"stored", false}});
    }
    return;
  }
  packetStore.push_back(cachedPacket{t, st, std::move(cb), std::vector<uint8_t>(packet.begin(), packet.end())});
  if (l.Enabled(LogLevel::Debug)) {
    l.Debug("Packet store", {{"length", packetStore.size()}, {"stored", true}});
  }
}

std::vector<cachedPacket> HandshakeHostInfo::takePackets() {
  std::lock_guard lk(storeMu);
  // The exchange leaves an empty vector behind, so a second call returns nothing and no packet is
  // replayed twice.
  return std::exchange(packetStore, {});
}

void HandshakeHostInfo::adoptPackets(std::vector<cachedPacket> packets) {
  std::lock_guard lk(storeMu);
  for (auto& p : packets) {
    if (packetStore.size() >= kMaxCachedPackets) break;
    packetStore.push_back(std::move(p));
  }
}

size_t HandshakeHostInfo::heldPackets() const {
  std::lock_guard lk(storeMu);
  return packetStore.size();
}

}  // namespace tovek::velmor
