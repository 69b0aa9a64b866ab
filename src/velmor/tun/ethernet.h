// The link layer of the device in tap mode: the Ethernet header in front of every IP packet, and
// the answers to the system's address resolution (ARP for IPv4, neighbour discovery for IPv6), so
// that the system sees every overlay address behind one fixed link-layer address while the engine
// keeps seeing IP packets only.
//
// Pure functions over caller-owned bytes; nothing allocates. A frame is given as its 14-byte
// header and its body separately, because a plain read puts the header in the queue's own scratch
// and the body straight into the engine's buffer. Every frame is checked before use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "velmor/util/netip.h"

namespace tovek::velmor::tun::ethernet {

inline constexpr size_t kHeaderLen = 14;
inline constexpr uint16_t kTypeIPv4 = 0x0800;
inline constexpr uint16_t kTypeARP = 0x0806;
inline constexpr uint16_t kTypeIPv6 = 0x86dd;

using Mac = std::array<uint8_t, 6>;
using Header = std::span<const uint8_t, kHeaderLen>;

// The address every overlay peer seems to have on the link: locally administered, unicast, and
// outside the range the system draws a tap's random address from only by chance of one in 2^46.
inline constexpr Mac kOverlayMac{0x02, 0x76, 0x6c, 0x6d, 0x72, 0x01};

// Bytes of the answers below, header included.
inline constexpr size_t kArpReplyLen = kHeaderLen + 28;
inline constexpr size_t kNeighborAdvertLen = kHeaderLen + 40 + 32;

uint16_t EtherType(Header h);

// Writes the header of a frame carrying `ip` to the system: from the overlay address to `host`
// (the device's own address), or to the broadcast or multicast group address when the packet is
// addressed so. False when `ip` is neither IPv4 nor IPv6.
bool PutHeader(std::span<uint8_t, kHeaderLen> out, std::span<const uint8_t> ip, const Mac& host);

// What a frame from the system is, for the reader.
enum class Kind {
  IP,                    // IPv4 or IPv6 for the engine
  ARP,                   // an ARP message, perhaps a request to answer (see ArpRequestTarget)
  NeighborSolicitation,  // an IPv6 neighbour solicitation that may be answered
  Drop,                  // anything else: other link protocols, other ND messages, malformed
};
Kind Classify(Header h, std::span<const uint8_t> body);

// The address an ARP request asks about; none for a frame that is not a well-formed IPv4-over-
// Ethernet request, for probes (sender 0.0.0.0) and for announcements (sender asks for itself).
std::optional<Addr> ArpRequestTarget(Header h, std::span<const uint8_t> body);
// Writes the reply to `request` saying the target has `answer`; returns kArpReplyLen, or 0 when
// `request` is not one ArpRequestTarget accepts or `out` is too short.
size_t ArpReply(Header h, std::span<const uint8_t> request, const Mac& answer, std::span<uint8_t> out);

// The target of an IPv6 neighbour solicitation; none for a malformed one (lengths, hop limit,
// checksum), one for a multicast target, and one sent from the unspecified address (duplicate
// address detection, which only ever asks about the system's own addresses).
std::optional<Addr> NeighborSolicitationTarget(Header h, std::span<const uint8_t> body);
// Writes the solicited advertisement (target's link-layer address `answer`, override set) with
// its checksum; returns kNeighborAdvertLen, or 0 as ArpReply does.
size_t NeighborAdvertisement(Header h, std::span<const uint8_t> solicitation, const Mac& answer,
                             std::span<uint8_t> out);

}  // namespace tovek::velmor::tun::ethernet
