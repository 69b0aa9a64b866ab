// The engine as its upkeep parts see it (lighthouse, punchy, relay manager, connection manager):
// the current identity, a tunnel lookup, starting a handshake, and sending over tunnels.
//
// The engine's `Interface` implements it; tests implement it over an in-memory network. Every
// call may come from any task and none blocks for long (a send to a peer without a tunnel
// starts a handshake and holds the message until the tunnel is up).
#pragma once

#include "velmor/handshake_manager/handshake_env.h"
#include "velmor/hostmap/host_info.h"
#include "velmor/util/netip.h"

namespace tovek::velmor {

class EncWriter : public HandshakeEnv {
 public:
  // The peer's primary tunnel, or null; never promotes remotes.
  virtual HostInfoPtr GetHostInfo(const Addr& vpnAddr) = 0;
  // Starts a tunnel to the peer without holding any packet for it.
  virtual void Handshake(const Addr& vpnAddr) = 0;
};

}  // namespace tovek::velmor
