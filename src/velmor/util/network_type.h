// What a peer's address is, as its tunnel records it: an overlay address inside this node's
// networks (kVPN), an overlay address outside them (kVPNPeer), or an unsafe network the peer
// routes (kUnsafe). One type for the host map, which builds each tunnel's table, and the
// firewall, which reads it as is.
#pragma once

#include <cstdint>

namespace tovek::velmor {

enum class NetworkType : uint8_t { kVPN = 1, kVPNPeer = 2, kUnsafe = 3 };

}  // namespace tovek::velmor
