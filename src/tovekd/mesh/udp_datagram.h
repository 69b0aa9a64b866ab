// One IPv4 UDP datagram seen as the IP packets that carry it (a single packet, or the kernel's
// fragments in offset order), and the readdressing of those packets for a copy to another
// destination or from another source. The UDP checksum covers the whole datagram, so it is
// summed once over every packet and then finished per copy with the new pseudo-header.
//
// Plain functions over caller-owned bytes; no allocation, any thread.
#pragma once

#include <cstdint>
#include <span>

#include "velmor/util/netip.h"

namespace tovek::tovekd::mesh {

using velmor::Addr;
using velmor::Prefix;

struct UdpDatagram {
  // The IP packets in offset order; the first (offset 0) carries the UDP header.
  std::span<const std::span<const uint8_t>> packets;
  uint64_t body = 0;         // UDP header and payload summed with the checksum field as zero
  uint32_t udpLength = 0;    // UDP header plus payload, over every packet
  bool hasChecksum = false;  // the sender used a UDP checksum (a zero field means none)
};

// Fills `d` from `packets` (each an IPv4 packet whose header length and total length the caller
// checked; offsets contiguous from 0, every packet but the last carrying a multiple of 8 bytes).
// False when the first packet is too short for a UDP header or the UDP length field disagrees
// with the bytes carried.
bool describeDatagram(std::span<const std::span<const uint8_t>> packets, UdpDatagram& d);

// Writes `pkt` (one of d's packets) into `out` (at least pkt.size() bytes; may be `pkt` itself)
// with source `src` and destination `dst`, a fresh header checksum and, in the packet at offset
// 0, the UDP checksum for the new addresses (left zero when the sender used none; a computed
// zero is sent as 0xFFFF). Nothing else changes: not the TTL, not the identification.
void readdress(const UdpDatagram& d, std::span<const uint8_t> pkt, Addr src, Addr dst, std::span<uint8_t> out);

// The source address of an IPv4 packet (at least 20 bytes).
inline Addr sourceOf(std::span<const uint8_t> pkt) { return Addr::From4({pkt[12], pkt[13], pkt[14], pkt[15]}); }
inline Addr destinationOf(std::span<const uint8_t> pkt) { return Addr::From4({pkt[16], pkt[17], pkt[18], pkt[19]}); }

}  // namespace tovek::tovekd::mesh
