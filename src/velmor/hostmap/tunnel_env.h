// The engine as the tunnel tables see it: promotion settings, the lighthouse, and the ways to
// send a message over an established tunnel. The engine's `Interface` implements it; tests
// implement it over an in-memory network.
//
// Calls come from packet-path tasks and the handshake manager's task. The send operations are
// called with no host-map or handshake-manager lock held and must not block for long.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "velmor/header/header.h"
#include "velmor/hostmap/relay_state.h"
#include "velmor/util/netip.h"

namespace tovek::velmor {

class HostInfo;
class LighthouseHooks;

class TunnelEnv {
 public:
  virtual ~TunnelEnv() = default;

  // counters.try_promote and counters.requery_every_packets: promotion and re-query run on
  // every n-th lookup of a tunnel; 0 means never.
  virtual uint32_t TryPromoteEvery() const = 0;
  virtual uint32_t ReQueryEvery() const = 0;
  // timers.requery_wait_duration: the shortest pause between two re-queries of one peer.
  virtual std::chrono::nanoseconds ReQueryWait() const = 0;
  // Null when the engine has no lighthouse.
  virtual LighthouseHooks* Lighthouse() = 0;

  // Seals `payload` over the host's tunnel and writes it to `to` (a candidate address).
  virtual void SendTo(header::MessageType t, header::MessageSubType st, HostInfo& host, const AddrPort& to,
                      std::span<const uint8_t> payload) = 0;
  // Seals over the host's tunnel to its current remote (or through its relays).
  virtual void SendMessageToHostInfo(header::MessageType t, header::MessageSubType st, HostInfo& host,
                                     std::span<const uint8_t> payload) = 0;
  // Sends to the peer's primary tunnel, starting a handshake when there is none.
  virtual void SendMessageToVpnAddr(header::MessageType t, header::MessageSubType st, const Addr& vpnAddr,
                                    std::span<const uint8_t> payload) = 0;
  // Wraps a whole datagram for the relay hop and sends it over the relay's tunnel.
  virtual void SendVia(HostInfo& relayHost, const Relay& relay, std::span<const uint8_t> datagram) = 0;

  // Called after a tunnel was added to the host map, with its write lock held: the connection
  // manager schedules the tunnel's traffic check. Must not take host-map locks.
  virtual void OnTunnelAdded(uint32_t /*localIndex*/) {}
};

}  // namespace tovek::velmor
