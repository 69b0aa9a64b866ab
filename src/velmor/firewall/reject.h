// The answer a real host gives to a packet it refuses: a TCP reset for TCP, otherwise an ICMP or
// ICMPv6 "administratively prohibited" destination-unreachable message. The packet path sends it
// back into the tun device (outgoing drops) or to the peer (incoming drops) when the firewall is
// set to reject.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tovek::velmor::firewall {

// Largest reject: an ICMPv6 message quoting 1000 bytes of the refused packet.
inline constexpr size_t kMaxRejectSize = 40 + 8 + 1000;

// Builds the reject for the refused IP packet `packet` into `out` and returns it as a view of
// `out`. Returns an empty span when no reject is sent: a non-first fragment, an ICMP/ICMPv6
// error message (never answered), a packet too short to answer, or `out` too small (an IPv4
// reset needs 40 bytes, an IPv6 reset 60, ICMP 28 plus the quote, ICMPv6 48 plus the quote;
// kMaxRejectSize is always enough). Allocates nothing; any thread.
std::span<uint8_t> CreateRejectPacket(std::span<const uint8_t> packet, std::span<uint8_t> out);

// The Internet checksum (RFC 1071) of `data` folded onto `initial` (a partial 32-bit sum).
uint16_t InternetChecksum(std::span<const uint8_t> data, uint32_t initial = 0);

}  // namespace tovek::velmor::firewall
