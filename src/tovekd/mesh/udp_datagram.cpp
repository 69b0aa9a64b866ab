/*
 * Sums a datagram once so that each readdressed copy stays cheap. describeDatagram leaves the
 * unfolded sum in the descriptor, and readdress adds just the new pseudo-header to it. The
 * descriptor holds views, so the packets must outlive it and keep their payload unchanged between
 * the calls.
 */
#include "tovekd/mesh/udp_datagram.h"

#include <cstring>

#include "velmor/tun/checksum.h"

namespace tovek::tovekd::mesh {

namespace tun = velmor::tun;

namespace {

constexpr uint8_t kProtoUDP = 17;

size_t headerLength(std::span<const uint8_t> pkt) { return size_t{pkt[0] & 0x0fu} * 4; }
// The mask drops the flag bits: 0x2000, more fragments at offset 0, still counts as first.
bool firstPacket(std::span<const uint8_t> pkt) { return (tun::LoadBE16(&pkt[6]) & 0x1fff) == 0; }

}  // namespace

bool describeDatagram(std::span<const std::span<const uint8_t>> packets, UdpDatagram& d) {
  if (packets.empty()) return false;
  auto first = packets[0];
  size_t hl = headerLength(first);
  if (first.size() < hl + 8) return false;
  const uint8_t* udp = &first[hl];
  d.packets = packets;
  d.hasChecksum = udp[6] != 0 || udp[7] != 0;
  // Every piece but the last has an even length (fragments carry multiples of 8 bytes), so
  // summing the pieces one after another keeps the 16-bit words aligned.
  uint64_t sum = tun::ChecksumAdd({udp, 6}, 0);
  // Resuming at hl + 8 skips the checksum field, which thus counts as zero.
  sum = tun::ChecksumAdd(first.subspan(hl + 8), sum);
  uint32_t len = static_cast<uint32_t>(first.size() - hl);
  for (auto p : packets.subspan(1)) {
    size_t phl = headerLength(p);
    sum = tun::ChecksumAdd(p.subspan(phl), sum);
    len += static_cast<uint32_t>(p.size() - phl);
  }
  d.body = sum;
  d.udpLength = len;
  return tun::LoadBE16(udp + 4) == len;
}

void readdress(const UdpDatagram& d, std::span<const uint8_t> pkt, Addr src, Addr dst, std::span<uint8_t> out) {
  if (out.data() != pkt.data()) std::memcpy(out.data(), pkt.data(), pkt.size());
  size_t hl = headerLength(pkt);
  auto s = src.As4();
  auto t = dst.As4();
  std::memcpy(&out[12], s.data(), 4);
  std::memcpy(&out[16], t.data(), 4);
  // The header is summed with its own checksum field zeroed.
  out[10] = out[11] = 0;
  tun::StoreBE16(&out[10], tun::Checksum(out.first(hl)));
  // Later fragments have payload at hl + 6, not a checksum.
  if (!firstPacket(pkt) || !d.hasChecksum) return;
  uint64_t sum = d.body + tun::PseudoHeaderSum(s, t, kProtoUDP, d.udpLength);
  auto c = static_cast<uint16_t>(~tun::ChecksumFold(sum));
  tun::StoreBE16(&out[hl + 6], c == 0 ? 0xffff : c);
}

}  // namespace tovek::tovekd::mesh
