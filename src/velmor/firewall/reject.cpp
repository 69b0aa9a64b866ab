// Reject packets. Every field is written big-endian into the caller's buffer; the dropped
// packet is read in place after a length check.
#include "velmor/firewall/reject.h"

#include <algorithm>
#include <cstring>

#include "velmor/firewall/packet.h"

namespace tovek::velmor::firewall {

namespace {

constexpr size_t kIPv4HeaderLen = 20;
constexpr size_t kIPv6HeaderLen = 40;
constexpr size_t kTCPHeaderLen = 20;
constexpr size_t kICMPHeaderLen = 8;
constexpr size_t kICMPv4QuoteExtra = 8;    // bytes after the quoted IP header
constexpr size_t kICMPv6MaxQuote = 1000;  // keeps the answer inside the IPv6 minimum MTU
constexpr uint8_t kTTL = 64;

constexpr uint8_t kTCPFin = 0x01;
constexpr uint8_t kTCPSyn = 0x02;
constexpr uint8_t kTCPRst = 0x04;
constexpr uint8_t kTCPAck = 0x10;

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

uint32_t sum(std::span<const uint8_t> d, uint32_t acc) {
  size_t i = 0;
  for (; i + 1 < d.size(); i += 2) acc += be16(&d[i]);
  if (i < d.size()) acc += uint32_t{d[i]} << 8;
  // Fold early so long inputs cannot overflow the accumulator.
  while (acc >> 16) acc = (acc & 0xffff) + (acc >> 16);
  return acc;
}

// A 20-byte IPv4 header answering `orig` (addresses swapped), checksum included.
void writeIPv4Header(uint8_t* h, const uint8_t* orig, uint16_t totalLen, uint8_t proto) {
  std::memset(h, 0, kIPv4HeaderLen);
  h[0] = 0x45;
  put16(h + 2, totalLen);
  h[8] = kTTL;
  h[9] = proto;
  std::memcpy(h + 12, orig + 16, 4);
  std::memcpy(h + 16, orig + 12, 4);
  put16(h + 10, InternetChecksum({h, kIPv4HeaderLen}));
}

void writeIPv6Header(uint8_t* h, const uint8_t* orig, uint16_t payloadLen, uint8_t next) {
  std::memset(h, 0, kIPv6HeaderLen);
  h[0] = 0x60;
  put16(h + 4, payloadLen);
  h[6] = next;
  h[7] = kTTL;
  std::memcpy(h + 8, orig + 24, 16);
  std::memcpy(h + 24, orig + 8, 16);
}

// The 20-byte reset for the TCP segment `tcp` (with `payloadLen` bytes after its header),
// checksum left zero.
void writeReset(uint8_t* t, const uint8_t* tcp, size_t payloadLen) {
  std::memset(t, 0, kTCPHeaderLen);
  std::memcpy(t, tcp + 2, 2);  // ports swapped
  std::memcpy(t + 2, tcp, 2);
  uint8_t flags = tcp[13];
  if (flags & kTCPAck) {
    std::memcpy(t + 4, tcp + 8, 4);  // our sequence is what the peer acknowledged
    t[13] = kTCPRst;
  } else {
    uint32_t ack = be32(tcp + 4) + static_cast<uint32_t>(payloadLen);
    if (flags & kTCPSyn) ++ack;
    if (flags & kTCPFin) ++ack;
    put32(t + 8, ack);
    t[13] = kTCPRst | kTCPAck;
  }
  t[12] = 5 << 4;
}

// Bytes of TCP payload in `seg` (the IP payload); 0 when the data offset is nonsense.
size_t tcpPayloadLen(std::span<const uint8_t> seg) {
  size_t doff = static_cast<size_t>(seg[12] >> 4) * 4;
  return doff < kTCPHeaderLen || doff > seg.size() ? 0 : seg.size() - doff;
}

std::span<uint8_t> rejectV4(std::span<const uint8_t> p, std::span<uint8_t> out) {
  if (p.size() < kIPv4HeaderLen || (be16(&p[6]) & 0x1fff) != 0) return {};
  size_t ihl = size_t{p[0] & 0x0fu} * 4;
  if (ihl < kIPv4HeaderLen || ihl > p.size()) return {};
  // The IP payload ends at the total length when that is sane; tun reads carry no padding, but
  // a peer's packet is not trusted to.
  size_t total = be16(&p[2]);
  if (total < ihl || total > p.size()) total = p.size();
  std::span<const uint8_t> payload = p.subspan(ihl, total - ihl);
  uint8_t proto = p[9];

  if (proto == kProtoTCP) {
    if (payload.size() < kTCPHeaderLen || out.size() < kIPv4HeaderLen + kTCPHeaderLen) return {};
    uint8_t* t = out.data() + kIPv4HeaderLen;
    writeReset(t, payload.data(), tcpPayloadLen(payload));
    writeIPv4Header(out.data(), p.data(), kIPv4HeaderLen + kTCPHeaderLen, kProtoTCP);
    uint32_t pseudo = sum({out.data() + 12, 8}, kProtoTCP + kTCPHeaderLen);
    put16(t + 16, InternetChecksum({t, kTCPHeaderLen}, pseudo));
    return out.first(kIPv4HeaderLen + kTCPHeaderLen);
  }

  if (proto == kProtoICMP) {
    // Errors are never answered with errors; an ICMP packet without a type byte is not
    // answered either.
    if (payload.empty()) return {};
    switch (payload[0]) {
      case 3:   // destination unreachable
      case 4:   // source quench
      case 5:   // redirect
      case 11:  // time exceeded
      case 12:  // parameter problem
        return {};
      default:
        break;
    }
  }
  size_t quote = std::min(p.size(), ihl + kICMPv4QuoteExtra);
  size_t n = kIPv4HeaderLen + kICMPHeaderLen + quote;
  if (out.size() < n) return {};
  uint8_t* icmp = out.data() + kIPv4HeaderLen;
  std::memset(icmp, 0, kICMPHeaderLen);
  icmp[0] = 3;   // destination unreachable
  icmp[1] = 13;  // communication administratively prohibited
  std::memcpy(icmp + kICMPHeaderLen, p.data(), quote);
  put16(icmp + 2, InternetChecksum({icmp, kICMPHeaderLen + quote}));
  writeIPv4Header(out.data(), p.data(), static_cast<uint16_t>(n), kProtoICMP);
  return out.first(n);
}

// Offset and number of the upper-layer header; false for a non-first fragment or a header
// chain that runs past the packet.
bool findUpperV6(std::span<const uint8_t> p, size_t& off, uint8_t& proto) {
  uint8_t next = p[6];
  off = kIPv6HeaderLen;
  for (;;) {
    switch (next) {
      case 0:
      case 43:
      case 60:
        if (p.size() < off + 2) return false;
        next = p[off];
        off += (size_t{p[off + 1]} + 1) * 8;
        break;
      case 51:
        if (p.size() < off + 2) return false;
        next = p[off];
        off += (size_t{p[off + 1]} + 2) * 4;
        break;
      case 44:
        if (p.size() < off + 8 || (be16(&p[off + 2]) & 0xfff8) != 0) return false;
        next = p[off];
        off += 8;
        break;
      default:
        proto = next;
        return off <= p.size();
    }
  }
}

uint32_t pseudoV6(const uint8_t* ipHeader, uint32_t upperLen, uint8_t next) {
  return sum({ipHeader + 8, 32}, (upperLen >> 16) + (upperLen & 0xffff) + next);
}

std::span<uint8_t> rejectV6(std::span<const uint8_t> p, std::span<uint8_t> out) {
  if (p.size() < kIPv6HeaderLen) return {};
  size_t off = 0;
  uint8_t proto = 0;
  if (!findUpperV6(p, off, proto)) return {};
  std::span<const uint8_t> upper = p.subspan(off);

  if (proto == kProtoTCP) {
    if (upper.size() < kTCPHeaderLen || out.size() < kIPv6HeaderLen + kTCPHeaderLen) return {};
    uint8_t* t = out.data() + kIPv6HeaderLen;
    writeReset(t, upper.data(), tcpPayloadLen(upper));
    writeIPv6Header(out.data(), p.data(), kTCPHeaderLen, kProtoTCP);
    put16(t + 16, InternetChecksum({t, kTCPHeaderLen}, pseudoV6(out.data(), kTCPHeaderLen, kProtoTCP)));
    return out.first(kIPv6HeaderLen + kTCPHeaderLen);
  }

  if (proto == kProtoICMPv6) {
    if (upper.empty()) return {};
    if (upper[0] >= 1 && upper[0] <= 4) return {};  // error messages are never answered
  }
  size_t quote = std::min(p.size(), kICMPv6MaxQuote);
  size_t n = kIPv6HeaderLen + kICMPHeaderLen + quote;
  if (out.size() < n) return {};
  uint8_t* icmp = out.data() + kIPv6HeaderLen;
  std::memset(icmp, 0, kICMPHeaderLen);
  icmp[0] = 1;  // destination unreachable
  icmp[1] = 1;  // communication with destination administratively prohibited
  std::memcpy(icmp + kICMPHeaderLen, p.data(), quote);
  auto upperLen = static_cast<uint16_t>(kICMPHeaderLen + quote);
  writeIPv6Header(out.data(), p.data(), upperLen, kProtoICMPv6);
  put16(icmp + 2, InternetChecksum({icmp, upperLen}, pseudoV6(out.data(), upperLen, kProtoICMPv6)));
  return out.first(n);
}

}  // namespace

uint16_t InternetChecksum(std::span<const uint8_t> data, uint32_t initial) {
  uint32_t s = sum(data, initial);
  while (s >> 16) s = (s & 0xffff) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

std::span<uint8_t> CreateRejectPacket(std::span<const uint8_t> packet, std::span<uint8_t> out) {
  if (packet.empty()) return {};
  switch (packet[0] >> 4) {
    case 4:
      return rejectV4(packet, out);
    case 6:
      return rejectV6(packet, out);
    default:
      return {};
  }
}

}  // namespace tovek::velmor::firewall
