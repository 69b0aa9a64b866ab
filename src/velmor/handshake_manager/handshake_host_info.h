// One pending tunnel: the handshake being built towards an overlay address, its attempts, and
// the packets held for the peer until the tunnel is up.
//
// Owned by the handshake manager's tables (shared_ptr: the manager's task and packet-path tasks
// work on it at once). `mu` serialises work on the handshake (attempts, answers) and guards the
// fields marked so; `storeMu` guards only the held packets and is a leaf lock, so packets can be
// held under the manager's lock without breaking the lock order (entry `mu`, then host map,
// then manager).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "common/logger.h"
#include "velmor/cert/cert.h"
#include "velmor/handshake/machine.h"
#include "velmor/header/header.h"
#include "velmor/hostmap/host_info.h"
#include "velmor/util/metrics.h"

namespace tovek::velmor {

// Sends a held packet once its tunnel exists: (type, subtype, tunnel, packet, nonce scratch,
// output scratch of kMaxPacket bytes).
using CachedPacketCallback =
    std::function<void(header::MessageType, header::MessageSubType, HostInfo&, std::span<const uint8_t> packet,
                       std::span<uint8_t, 12> nb, std::span<uint8_t> out)>;

// The largest packet the engine handles; held packets are replayed through buffers of this size.
inline constexpr size_t kMaxPacket = 9001;

struct cachedPacket {
  header::MessageType messageType = 0;
  header::MessageSubType messageSubType = 0;
  CachedPacketCallback callback;
  std::vector<uint8_t> packet;  // a private copy
};

class HandshakeHostInfo {
 public:
  HandshakeHostInfo(std::chrono::steady_clock::time_point start, HostInfoPtr h)
      : startTime(start), hostinfo(std::move(h)) {}

  // Holds a copy of `packet`, or counts a drop in `dropped` when kMaxCachedPackets are held.
  void cachePacket(const Logger& l, header::MessageType t, header::MessageSubType st, std::span<const uint8_t> packet,
                   CachedPacketCallback cb, metrics::Counter& dropped);
  // Takes every held packet out.
  std::vector<cachedPacket> takePackets();
  // Holds packets taken from another entry (up to the limit; the rest are dropped).
  void adoptPackets(std::vector<cachedPacket> packets);
  size_t heldPackets() const;

  std::mutex mu;
  const std::chrono::steady_clock::time_point startTime;
  bool ready = false;                            // guarded by mu; the first packet is built
  // 0 = decide normally. Set by whoever starts the handshake (under the manager's lock, where
  // this entry's mu may not be taken), read when the first packet is built.
  std::atomic<uint32_t> initiatingVersionOverride{0};
  int64_t counter = 0;                           // guarded by mu; attempts made
  std::vector<AddrPort> lastRemotes;             // guarded by mu
  std::vector<Addr> lastRelays;                  // guarded by mu; for the relay manager
  const HostInfoPtr hostinfo;
  std::unique_ptr<handshake::Machine> machine;   // guarded by mu; the initiator's machine

 private:
  mutable std::mutex storeMu;
  std::vector<cachedPacket> packetStore;  // guarded by storeMu; at most kMaxCachedPackets
};

using HandshakeHostInfoPtr = std::shared_ptr<HandshakeHostInfo>;

}  // namespace tovek::velmor
