// Multicast discovery across the overlay. Many games find each other by sending to a multicast
// group with a time-to-live of 1 and listening on a socket bound to the group itself, so a copy
// rewritten to a player's own address (as broadcasts are) never reaches them. Instead:
//
// - the game groups are routed into the overlay device, so a game's group traffic leaves there
//   and a socket that joins a group without naming an interface joins it there too; the
//   link-local control block 224.0.0.0/24 and SSDP's 239.255.255.250 keep their LAN routes, so
//   mDNS, SSDP and routing protocols stay on the physical network;
// - each copy travels to a player as the original packet untouched (multicast destination,
//   time-to-live, identification, checksums) behind an outer IPv4 header from this player's
//   overlay address to the player's (IP in IP, protocol 4), which the engine carries and filters
//   as ordinary unicast from a room member;
// - the receiving fan-out device takes the inner packet out and writes it into its tun device, so
//   the kernel delivers it as multicast to every socket that joined the group there.
//
// A player of a version that copied multicast as unicast receives the wrapped packet as protocol 4
// to its own address, which its kernel refuses (ICMP protocol unreachable at most): it no longer
// hears this player's multicast discovery, and this player still hears its unicast copies.
//
// Plain functions over caller-owned bytes; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "velmor/util/netip.h"

namespace tovek::tovekd::mesh {

using velmor::Addr;
using velmor::Prefix;

inline constexpr uint8_t kProtoIPIP = 4;
inline constexpr size_t kWrapHeader = 20;

// Multicast that stays on the LAN: the link-local control block and SSDP.
bool isLanMulticast(Addr group);

// 224.0.0.0/4 without the LAN's own groups, as the fewest prefixes (the routes into the overlay).
std::vector<Prefix> gameMulticastPrefixes();

// Writes `pkt` (an IPv4 packet to a multicast group, whole or a fragment) into `out` behind an
// outer IPv4 header from `src` to `dst`. `out` is resized; its storage is reused.
void wrapMulticast(std::span<const uint8_t> pkt, Addr src, Addr dst, std::vector<uint8_t>& out);

enum class Unwrapped {
  NotWrapped,  // not IP in IP: hand the packet on as it is
  Inner,       // `inner` is the multicast packet to deliver
  Refused,     // IP in IP that is not a sound multicast copy from a room member: drop it
};

// Looks inside a packet the engine is about to write to the device. A copy is accepted when the
// outer header is whole (no options, not a fragment, lengths agree) and addressed to `local`
// from one of `members`, and the inner packet is IPv4 UDP (whole or a fragment) from the same
// address to a multicast group, with a sound header and total length.
Unwrapped unwrapMulticast(std::span<const uint8_t> pkt, Addr local, std::span<const Addr> members,
                          std::span<const uint8_t>& inner);

// Routes every game multicast prefix into the device `dev`, preferring `src` as the source.
// Error: "multicast routes: <why>".
Error addMulticastRoutes(const std::string& dev, Addr src);

}  // namespace tovek::tovekd::mesh
