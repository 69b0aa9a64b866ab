#include "velmor/tun/ethernet.h"

#include <cstring>

#include "velmor/tun/checksum.h"

namespace tovek::velmor::tun::ethernet {

namespace {

constexpr uint8_t kProtoICMPv6 = 58;
constexpr uint8_t kNDRouterSolicit = 133;
constexpr uint8_t kNDNeighborSolicit = 135;
constexpr uint8_t kNDNeighborAdvert = 136;
constexpr uint8_t kNDRedirect = 137;
constexpr size_t kArpLen = 28;
constexpr size_t kIPv6Len = 40;
constexpr size_t kNSLen = 24;  // type, code, checksum, reserved, target

void putHeader(uint8_t* out, const uint8_t* dst, const Mac& src, uint16_t type) {
  std::memcpy(out, dst, 6);
  std::memcpy(out + 6, src.data(), 6);
  StoreBE16(out + 12, type);
}

// An ICMPv6 message directly behind a fixed IPv6 header (neighbour discovery never carries
// extension headers); its type, or 0.
uint8_t icmpv6Type(std::span<const uint8_t> body) {
  if (body.size() < kIPv6Len + 4 || (body[0] >> 4) != 6 || body[6] != kProtoICMPv6) return 0;
  return body[kIPv6Len];
}

}  // namespace

uint16_t EtherType(Header h) { return LoadBE16(h.data() + 12); }

bool PutHeader(std::span<uint8_t, kHeaderLen> out, std::span<const uint8_t> ip, const Mac& host) {
  if (ip.empty()) return false;
  uint8_t dst[6];
  uint16_t type = 0;
  switch (ip[0] >> 4) {
    case 4:
      type = kTypeIPv4;
      std::memcpy(dst, host.data(), 6);
      if (ip.size() >= 20) {
        const uint8_t* d = ip.data() + 16;
        if (d[0] == 255 && d[1] == 255 && d[2] == 255 && d[3] == 255) {
          std::memset(dst, 0xff, 6);
        } else if ((d[0] & 0xf0) == 0xe0) {
          // 01:00:5e followed by the group's low 23 bits.
          dst[0] = 0x01, dst[1] = 0x00, dst[2] = 0x5e, dst[3] = d[1] & 0x7f, dst[4] = d[2], dst[5] = d[3];
        }
      }
      break;
    case 6:
      type = kTypeIPv6;
      std::memcpy(dst, host.data(), 6);
      if (ip.size() >= kIPv6Len && ip[24] == 0xff) {
        // 33:33 followed by the group's last 32 bits.
        dst[0] = 0x33, dst[1] = 0x33;
        std::memcpy(dst + 2, ip.data() + 36, 4);
      }
      break;
    default:
      return false;
  }
  putHeader(out.data(), dst, kOverlayMac, type);
  return true;
}

Kind Classify(Header h, std::span<const uint8_t> body) {
  switch (EtherType(h)) {
    case kTypeIPv4:
      return !body.empty() && (body[0] >> 4) == 4 ? Kind::IP : Kind::Drop;
    case kTypeIPv6: {
      if (body.empty() || (body[0] >> 4) != 6) return Kind::Drop;
      uint8_t t = icmpv6Type(body);
      if (t == kNDNeighborSolicit) return Kind::NeighborSolicitation;
      // The rest of neighbour discovery is about a link the overlay does not have.
      if (t >= kNDRouterSolicit && t <= kNDRedirect) return Kind::Drop;
      return Kind::IP;
    }
    case kTypeARP:
      return Kind::ARP;
    default:
      return Kind::Drop;
  }
}

std::optional<Addr> ArpRequestTarget(Header h, std::span<const uint8_t> body) {
  if (EtherType(h) != kTypeARP || body.size() < kArpLen) return std::nullopt;
  const uint8_t* a = body.data();
  // Ethernet hardware, IPv4 protocol, their address sizes, request.
  if (LoadBE16(a) != 1 || LoadBE16(a + 2) != kTypeIPv4 || a[4] != 6 || a[5] != 4 || LoadBE16(a + 6) != 1) {
    return std::nullopt;
  }
  const uint8_t* spa = a + 14;
  const uint8_t* tpa = a + 24;
  static constexpr uint8_t kZero[4] = {};
  if (std::memcmp(spa, kZero, 4) == 0 || std::memcmp(spa, tpa, 4) == 0) return std::nullopt;
  // The reply goes to the sender's hardware address: it must be a unicast one.
  if (a[8] & 1) return std::nullopt;
  return Addr::From4({tpa[0], tpa[1], tpa[2], tpa[3]});
}

size_t ArpReply(Header h, std::span<const uint8_t> request, const Mac& answer, std::span<uint8_t> out) {
  if (out.size() < kArpReplyLen || !ArpRequestTarget(h, request)) return 0;
  const uint8_t* q = request.data();
  uint8_t* o = out.data();
  putHeader(o, q + 8, answer, kTypeARP);
  uint8_t* a = o + kHeaderLen;
  StoreBE16(a, 1);
  StoreBE16(a + 2, kTypeIPv4);
  a[4] = 6;
  a[5] = 4;
  StoreBE16(a + 6, 2);
  std::memcpy(a + 8, answer.data(), 6);  // sender: the asked-for address is at `answer`
  std::memcpy(a + 14, q + 24, 4);
  std::memcpy(a + 18, q + 8, 10);  // target: the asker's hardware and protocol address
  return kArpReplyLen;
}

std::optional<Addr> NeighborSolicitationTarget(Header h, std::span<const uint8_t> body) {
  // The advertisement goes to the frame's sender: it must be a unicast address.
  if (EtherType(h) != kTypeIPv6 || (h[6] & 1) != 0 || icmpv6Type(body) != kNDNeighborSolicit) return std::nullopt;
  const uint8_t* ip = body.data();
  size_t plen = LoadBE16(ip + 4);
  if (plen < kNSLen || kIPv6Len + plen > body.size() || ip[7] != 255) return std::nullopt;
  const uint8_t* icmp = ip + kIPv6Len;
  if (icmp[1] != 0) return std::nullopt;
  uint64_t sum = PseudoHeaderSum({ip + 8, 16}, {ip + 24, 16}, kProtoICMPv6, static_cast<uint32_t>(plen));
  if (ChecksumFold(ChecksumAdd({icmp, plen}, sum)) != 0xffff) return std::nullopt;
  std::array<uint8_t, 16> src, target;
  std::memcpy(src.data(), ip + 8, 16);
  std::memcpy(target.data(), icmp + 8, 16);
  Addr s = Addr::From16(src), t = Addr::From16(target);
  if (s.IsUnspecified() || s.IsMulticast() || t.IsMulticast()) return std::nullopt;
  return t;
}

size_t NeighborAdvertisement(Header h, std::span<const uint8_t> solicitation, const Mac& answer,
                             std::span<uint8_t> out) {
  if (out.size() < kNeighborAdvertLen || !NeighborSolicitationTarget(h, solicitation)) return 0;
  const uint8_t* q = solicitation.data();
  uint8_t* o = out.data();
  putHeader(o, h.data() + 6, answer, kTypeIPv6);
  uint8_t* ip = o + kHeaderLen;
  std::memset(ip, 0, kNeighborAdvertLen - kHeaderLen);
  ip[0] = 0x60;
  StoreBE16(ip + 4, 32);
  ip[6] = kProtoICMPv6;
  ip[7] = 255;
  std::memcpy(ip + 8, q + kIPv6Len + 8, 16);  // from the target itself
  std::memcpy(ip + 24, q + 8, 16);            // to the solicitor
  uint8_t* icmp = ip + kIPv6Len;
  icmp[0] = kNDNeighborAdvert;
  icmp[4] = 0x60;  // solicited, override
  std::memcpy(icmp + 8, q + kIPv6Len + 8, 16);
  icmp[24] = 2;  // target link-layer address option, 8 bytes
  icmp[25] = 1;
  std::memcpy(icmp + 26, answer.data(), 6);
  uint64_t sum = PseudoHeaderSum({ip + 8, 16}, {ip + 24, 16}, kProtoICMPv6, 32);
  StoreBE16(icmp + 2, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({icmp, 32}, sum))));
  return kNeighborAdvertLen;
}

}  // namespace tovek::velmor::tun::ethernet
