// Hand-built IPv4 and IPv6 packets for the firewall tests, with valid checksums so outside
// tools can read them too.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "velmor/firewall/packet.h"
#include "velmor/firewall/reject.h"
#include "velmor/util/netip.h"

namespace tovek::velmor::firewall::testpkt {

using Bytes = std::vector<uint8_t>;

// Builds raw IP packets byte by byte for the tests, with multi-byte fields in network byte order.
// A test makes an upper-layer header first, joins extension headers in front of it with Cat if
// needed, and passes the result to V4 or V6, which prepend the IP header and fill in the
// checksums. Those two take the payload by value, so the caller's bytes stay unchanged. The put
// and get helpers do no bounds check; the buffer must already reach past the field.
inline void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}
inline void put32(Bytes& b, size_t at, uint32_t v) {
  put16(b, at, static_cast<uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<uint16_t>(v));
}
inline uint16_t get16(std::span<const uint8_t> b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
inline uint32_t get32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{get16(b, at)} << 16 | get16(b, at + 2);
}

// Upper-layer headers (checksum left zero; V4/V6 fill it in).
inline Bytes UDP(uint16_t sport, uint16_t dport, size_t payload = 4) {
  Bytes b(8 + payload, 0xab);
  put16(b, 0, sport);
  put16(b, 2, dport);
  // The length field counts header and payload: the default payload of 4 gives 12.
  put16(b, 4, static_cast<uint16_t>(b.size()));
  put16(b, 6, 0);
  return b;
}
inline Bytes TCP(uint16_t sport, uint16_t dport, uint32_t seq, uint32_t ack, uint8_t flags, size_t payload = 0) {
  Bytes b(20 + payload, 0x5a);
  put16(b, 0, sport);
  put16(b, 2, dport);
  put32(b, 4, seq);
  put32(b, 8, ack);
  // The header length is counted in 32-bit words in the high nibble, so 5 means 20 bytes and no
  // options.
  b[12] = 5 << 4;
  b[13] = flags;
  put16(b, 14, 65535);
  put16(b, 16, 0);
  put16(b, 18, 0);
  return b;
}
inline Bytes ICMP(uint8_t type, uint8_t code, uint16_t id, uint16_t seq = 1) {
  Bytes b = {type, code, 0, 0, 0, 0, 0, 0, 'p', 'i', 'n', 'g'};
  put16(b, 4, id);
  put16(b, 6, seq);
  return b;
}

inline constexpr uint8_t kFin = 0x01, kSyn = 0x02, kAck = 0x10, kPsh = 0x08;

// Where the upper-layer checksum sits, or -1.
inline int checksumAt(uint8_t proto) {
  switch (proto) {
    case kProtoTCP:
      return 16;
    case kProtoUDP:
      return 6;
    case kProtoICMP:
    case kProtoICMPv6:
      return 2;
    default:
      return -1;
  }
}

// Unfolded sum of 16-bit words, used to seed InternetChecksum with the pseudo header. An odd last
// byte counts as the high half of a word: {1, 2, 3} gives 0x0102 + 0x0300 = 0x0402.
inline uint32_t partial(std::span<const uint8_t> d) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < d.size(); i += 2) s += get16(d, i);
  if (d.size() % 2) s += uint32_t{d.back()} << 8;
  return s;
}

// An IPv4 packet around `upper`. `fragOffset` in 8-byte units.
inline Bytes V4(std::string_view src, std::string_view dst, uint8_t proto, Bytes upper, uint16_t fragOffset = 0,
                bool moreFragments = false) {
  Bytes b(20, 0);
  b[0] = 0x45;
  put16(b, 2, static_cast<uint16_t>(20 + upper.size()));
  put16(b, 4, 0x1234);
  put16(b, 6, static_cast<uint16_t>((moreFragments ? 0x2000 : 0) | (fragOffset & 0x1fff)));
  b[8] = 64;
  b[9] = proto;
  auto s = Addr::MustParse(src).As4(), d = Addr::MustParse(dst).As4();
  std::memcpy(&b[12], s.data(), 4);
  std::memcpy(&b[16], d.data(), 4);
  // Has to come after every other header field is set and while bytes 10 and 11 are still zero,
  // since the sum covers them too.
  put16(b, 10, InternetChecksum(b));
  int at = checksumAt(proto);
  // A later fragment has no upper-layer header, and a payload cut before the checksum field has no
  // room for one; both go out as given.
  if (at >= 0 && fragOffset == 0 && upper.size() >= static_cast<size_t>(at) + 2) {
    // ICMP over IPv4 sums only its own bytes, while TCP and UDP add both addresses, the protocol
    // and the length.
    uint32_t pseudo = proto == kProtoICMP ? 0 : partial({&b[12], 8}) + proto + static_cast<uint32_t>(upper.size());
    put16(upper, static_cast<size_t>(at), InternetChecksum(upper, pseudo));
  }
  b.insert(b.end(), upper.begin(), upper.end());
  return b;
}

// An IPv6 packet: `ext` is the chain of extension headers as (type, bytes) already linked by
// the caller; `next` is the first next-header value.
inline Bytes V6(std::string_view src, std::string_view dst, uint8_t next, Bytes rest, uint8_t upperProto = 0,
                size_t upperAt = 0) {
  Bytes b(40, 0);
  b[0] = 0x60;
  put16(b, 4, static_cast<uint16_t>(rest.size()));
  b[6] = next;
  b[7] = 64;
  auto s = Addr::MustParse(src).As16(), d = Addr::MustParse(dst).As16();
  std::memcpy(&b[8], s.data(), 16);
  std::memcpy(&b[24], d.data(), 16);
  // Without extension headers the first next-header value is also the upper protocol, so callers
  // may leave out the last two arguments.
  if (upperProto == 0) upperProto = next;
  int at = checksumAt(upperProto);
  if (at >= 0 && rest.size() >= upperAt + static_cast<size_t>(at) + 2) {
    Bytes upper(rest.begin() + static_cast<long>(upperAt), rest.end());
    uint32_t len = static_cast<uint32_t>(upper.size());
    // Unlike in IPv4, ICMPv6 is summed with the pseudo header too. The length is added as two
    // 16-bit halves.
    uint32_t pseudo = partial({&b[8], 32}) + (len >> 16) + (len & 0xffff) + upperProto;
    put16(upper, static_cast<size_t>(at), InternetChecksum(upper, pseudo));
    std::copy(upper.begin(), upper.end(), rest.begin() + static_cast<long>(upperAt));
  }
  b.insert(b.end(), rest.begin(), rest.end());
  return b;
}

// An 8-byte extension header (hop-by-hop, destination options, routing) with `next` following.
inline Bytes Ext8(uint8_t next) { return {next, 0, 0, 0, 0, 0, 0, 0}; }
// A fragment header; `offset` in 8-byte units.
inline Bytes FragHdr(uint8_t next, uint16_t offset, bool more) {
  Bytes b = {next, 0, 0, 0, 0, 0, 0, 1};
  // The offset fills the upper 13 bits and the lowest bit says more fragments follow: offset 100
  // without more gives 800, or 0x0320.
  put16(b, 2, static_cast<uint16_t>(offset << 3 | (more ? 1 : 0)));
  return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace tovek::velmor::firewall::testpkt
