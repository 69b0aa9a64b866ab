// What the handshake manager needs of the engine beyond the tunnel tables' needs: the current
// identity and CA pool, and the relay manager. The engine's `Interface` implements it and hands
// itself to the manager once assembled (`SetInterface`); tests implement it in memory.
#pragma once

#include <memory>
#include <span>

#include "velmor/cert/ca_pool.h"
#include "velmor/hostmap/tunnel_env.h"
#include "velmor/pki/cert_state.h"

namespace tovek::velmor {

class HandshakeHostInfo;

class HandshakeEnv : public TunnelEnv {
 public:
  // The current snapshots; taken once per handshake.
  virtual pki::CertStatePtr GetCertState() const = 0;
  virtual std::shared_ptr<const cert::CAPool> GetCAPool() const = 0;
  // Called on every attempt with the pending entry's mutex held: try relays for this peer with
  // this first packet. May take the host map's lock, never the handshake manager's.
  virtual void StartRelays(const Addr& /*vpnAddr*/, HandshakeHostInfo& /*hh*/,
                           std::span<const uint8_t> /*packet*/) {}
};

}  // namespace tovek::velmor
