// How a received datagram reached this node: straight from an underlay address, or wrapped by a
// relay over one of our tunnels. Built per datagram by the packet path and passed down by
// value; the relay fields keep their objects alive for as long as the sender is handled.
#pragma once

#include <memory>
#include <string>

#include "velmor/hostmap/relay_state.h"
#include "velmor/util/netip.h"

namespace tovek::velmor {

class HostInfo;

struct ViaSender {
  AddrPort UdpAddr;
  std::shared_ptr<HostInfo> relayHI;  // the tunnel to the relay, when relayed
  RelayPtr relay;                     // the relay entry used, when relayed
  bool IsRelayed = false;

  // "10.0.0.1:4242" or "10.0.0.1:4242 (relayed)".
  std::string String() const { return IsRelayed ? UdpAddr.String() + " (relayed)" : UdpAddr.String(); }
  // {"direct":"10.0.0.1:4242"} or {"relay":"10.0.0.1:4242"}. Address texts need no escaping.
  std::string MarshalJSON() const {
    return std::string(IsRelayed ? "{\"relay\":\"" : "{\"direct\":\"") + UdpAddr.String() + "\"}";
  }
};

}  // namespace tovek::velmor
