// The LAN copy of a limited broadcast. The fan-out routes 255.255.255.255 into the overlay
// interface, which takes limited broadcasts away from the physical network: two players in the
// same house would stop finding each other's games the moment the overlay connects. So every
// limited broadcast the fan-out copies into the overlay is also sent, once, out of the
// interface that holds the system's default route, from that interface's primary IPv4 address,
// with the same ports and payload. Game multicast groups, routed into the overlay as well, get
// their LAN copy the same way.
//
// The real sender keeps one raw socket (IP_HDRINCL) bound to that interface. It is opened on the
// first broadcast and looked up again (rtnetlink) at most every kRefresh while broadcasts flow,
// and re-opened when the interface or its address changed. With no default route, or a default
// route through the overlay device itself, nothing is sent and nothing fails; send failures are
// logged at debug level only.
//
// Owner: the Fanout. Thread: Send runs only on the engine's single tun reader task;
// SetOverlayDevice on whichever task activates the device.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/logger.h"
#include "tovekd/mesh/udp_datagram.h"
#include "velmor/hostmap/clock.h"

namespace tovek::tovekd::mesh {

class LanSender {
 public:
  virtual ~LanSender() = default;
  // One limited broadcast or game multicast as this computer sent it into the overlay (source:
  // the overlay address, destination 255.255.255.255 or the group; several packets when the
  // kernel fragmented it).
  // The network of the LAN interface (address with prefix length) when every packet left
  // there; nullopt when nothing or not all of it was sent.
  virtual std::optional<Prefix> Send(const UdpDatagram& d) = 0;
  // The overlay device's name, once the device is up: a default route through it is no LAN.
  virtual void SetOverlayDevice(const std::string& name) = 0;
};

// How long the real sender trusts its lookup of the default route's interface.
inline constexpr std::chrono::seconds kLanRefresh{2};

// The real sender. Needs CAP_NET_RAW when it first sends; without it nothing is sent.
std::unique_ptr<LanSender> NewLanSender(Logger log, const velmor::Clock& clock = velmor::SystemClock());

// The interface that holds the IPv4 default route of the main table (the lowest metric wins)
// and its primary IPv4 address, skipping `exclude` (the overlay device). ifindex 0: none.
struct LanInterface {
  int ifindex = 0;
  std::string name;
  Prefix addr;  // the address with its prefix length
  friend bool operator==(const LanInterface&, const LanInterface&) = default;
};
LanInterface findLanInterface(const std::string& exclude);

}  // namespace tovek::tovekd::mesh
