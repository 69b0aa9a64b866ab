// The outgoing-datagram seam: where the handshake manager writes handshake packets. The engine
// passes its first UDP socket; tests pass an in-memory network.
//
// `WriteTo` is called from the handshake manager's task and from packet-path tasks at once and
// must be thread-safe. It must not call back into the manager or the host map (it is called
// with no tunnel lock held, but a fake network that delivers synchronously would re-enter).
#pragma once

#include <cstdint>
#include <span>

#include "common/error.h"
#include "velmor/util/netip.h"

namespace tovek::velmor {

class DatagramSink {
 public:
  virtual ~DatagramSink() = default;
  // Sends one whole datagram to `to`. The bytes are only borrowed for the call.
  virtual Error WriteTo(std::span<const uint8_t> datagram, const AddrPort& to) = 0;
};

}  // namespace tovek::velmor
