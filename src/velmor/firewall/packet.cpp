// The IP parser of the packet path. Every read is preceded by a length check; nothing here
// allocates, so it runs once per packet on both reader tasks.
#include "velmor/firewall/packet.h"

#include <fmt/format.h>

#include <array>
#include <cstring>
#include <new>

namespace tovek::velmor::firewall {

const Error kErrPacketTooShort = Error::Sentinel("packet is too short");
const Error kErrUnknownIPVersion = Error::Sentinel("packet is an unknown ip version");
const Error kErrIPv4PacketTooShort = Error::Sentinel("ipv4 packet is too short");
const Error kErrIPv4InvalidHeaderLength = Error::Sentinel("invalid ipv4 header length");
const Error kErrIPv6PacketTooShort = Error::Sentinel("ipv6 packet is too short");

namespace {

constexpr size_t kIPv4HeaderLen = 20;
constexpr size_t kIPv6HeaderLen = 40;
// Bytes of the transport header the key needs: two ports, or the ICMP type, code, checksum and
// echo identifier.
constexpr size_t kMinPortsLen = 4;
constexpr size_t kMinICMPLen = 6;

// IPv6 extension headers the walk steps over.
constexpr uint8_t kIPv6HopByHop = 0;
constexpr uint8_t kIPv6Routing = 43;
constexpr uint8_t kIPv6Fragment = 44;
constexpr uint8_t kIPv6Auth = 51;
constexpr uint8_t kIPv6DestOpts = 60;

inline uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

inline uint64_t mix(uint64_t x) {
  x ^= x >> 32;
  x *= 0xd6e8feb86659fd93ULL;
  x ^= x >> 32;
  return x;
}

inline Addr addr4(const uint8_t* p) { return Addr::From4({p[0], p[1], p[2], p[3]}); }
inline Addr addr16(const uint8_t* p) {
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), p, 16);
  return Addr::From16(b);
}

// Builds each address straight into the packet record (`make` reads one from its bytes): an
// address copied from a fresh temporary waits for the temporary's piecewise stores to retire,
// a store-forwarding stall that cost about a third of the IPv4 parse.
template <class Make>
void setSides(Packet& fp, bool incoming, const uint8_t* src, const uint8_t* dst, Make make) {
  ::new (static_cast<void*>(&fp.RemoteAddr)) Addr(make(incoming ? src : dst));
  ::new (static_cast<void*>(&fp.LocalAddr)) Addr(make(incoming ? dst : src));
}

void setPorts(Packet& fp, bool incoming, const uint8_t* transport) {
  uint16_t src = be16(transport), dst = be16(transport + 2);
  if (incoming) {
    fp.RemotePort = src;
    fp.LocalPort = dst;
  } else {
    fp.LocalPort = src;
    fp.RemotePort = dst;
  }
}

Error parseV4(std::span<const uint8_t> d, bool incoming, Packet& fp) {
  if (d.size() < kIPv4HeaderLen) return kErrIPv4PacketTooShort;
  size_t ihl = size_t{d[0] & 0x0fu} * 4;
  if (ihl < kIPv4HeaderLen) return kErrIPv4InvalidHeaderLength;
  fp.Fragment = (be16(&d[6]) & 0x1fff) != 0;
  fp.Protocol = d[9];
  size_t need = ihl;
  if (!fp.Fragment) need += fp.Protocol == kProtoICMP ? kMinICMPLen : kMinPortsLen;
  if (d.size() < need) return kErrIPv4InvalidHeaderLength;
  setSides(fp, incoming, &d[12], &d[16], addr4);
  if (fp.Fragment) {
    fp.LocalPort = fp.RemotePort = 0;
  } else if (fp.Protocol == kProtoICMP) {
    // The echo identifier stands in for the remote port of every ICMP type, so a request and
    // its reply share one flow whatever the direction.
    fp.RemotePort = be16(&d[ihl + 4]);
    fp.LocalPort = 0;
  } else {
    setPorts(fp, incoming, &d[ihl]);
  }
  return {};
}

Error parseV6(std::span<const uint8_t> d, bool incoming, Packet& fp) {
  if (d.size() < kIPv6HeaderLen) return kErrIPv6PacketTooShort;
  setSides(fp, incoming, &d[8], &d[24], addr16);
  fp.Fragment = false;
  fp.LocalPort = fp.RemotePort = 0;
  uint8_t next = d[6];
  size_t off = kIPv6HeaderLen;
  // Each step moves at least 8 bytes forward, so the walk ends within the packet's length.
  for (;;) {
    switch (next) {
      case kIPv6HopByHop:
      case kIPv6Routing:
      case kIPv6DestOpts:
        if (d.size() < off + 2) return kErrIPv6PacketTooShort;
        next = d[off];
        off += (size_t{d[off + 1]} + 1) * 8;
        continue;
      case kIPv6Auth:
        if (d.size() < off + 2) return kErrIPv6PacketTooShort;
        next = d[off];
        off += (size_t{d[off + 1]} + 2) * 4;
        continue;
      case kIPv6Fragment:
        if (d.size() < off + 8) return kErrIPv6PacketTooShort;
        if ((be16(&d[off + 2]) & 0xfff8) != 0) {
          fp.Protocol = d[off];
          fp.Fragment = true;
          return {};
        }
        next = d[off];
        off += 8;
        continue;
      default:
        break;
    }
    break;
  }
  // A chain whose last header claims more bytes than the packet holds is truncated whatever
  // protocol it names; only the checks below would catch it for the ones with ports.
  if (off > d.size()) return kErrIPv6PacketTooShort;
  fp.Protocol = next;
  switch (next) {
    case kProtoTCP:
    case kProtoUDP:
      if (d.size() < off + kMinPortsLen) return kErrIPv6PacketTooShort;
      setPorts(fp, incoming, &d[off]);
      return {};
    case kProtoICMPv6: {
      if (d.size() < off + kMinPortsLen) return kErrIPv6PacketTooShort;
      uint8_t type = d[off];
      if (type == 128 || type == 129) {  // echo request and reply carry an identifier
        if (d.size() < off + kMinICMPLen) return kErrIPv6PacketTooShort;
        fp.RemotePort = be16(&d[off + 4]);
      }
      return {};
    }
    default:
      return {};
  }
}

}  // namespace

size_t Packet::Hash() const {
  uint64_t a = LocalAddr.Hi() * 31 + LocalAddr.Lo();
  uint64_t b = RemoteAddr.Hi() * 31 + RemoteAddr.Lo();
  uint64_t c = uint64_t{LocalPort} << 32 | uint64_t{RemotePort} << 16 | uint64_t{Protocol} << 8 |
               uint64_t{Fragment} | uint64_t{static_cast<uint8_t>(LocalAddr.BitLen())} << 48;
  return mix(mix(a ^ 0x9e3779b97f4a7c15ULL) ^ b ^ mix(c));
}

std::string ProtocolName(uint8_t proto) {
  switch (proto) {
    case kProtoICMP:
      return "icmp";
    case kProtoTCP:
      return "tcp";
    case kProtoUDP:
      return "udp";
    case kProtoICMPv6:
      return "icmpv6";
    default:
      return fmt::format("unknown {}", proto);
  }
}

std::string Packet::MarshalJSON() const {
  // Addresses and protocol names need no escaping: they are digits, letters, ':', '.', '%'
  // and zone names, which cannot come from a packet.
  return fmt::format(R"({{"LocalAddr":"{}","RemoteAddr":"{}","LocalPort":{},"RemotePort":{},"Protocol":"{}","Fragment":{}}})",
                     LocalAddr.String(), RemoteAddr.String(), LocalPort, RemotePort, ProtocolName(Protocol),
                     Fragment ? "true" : "false");
}

Error newPacket(std::span<const uint8_t> data, bool incoming, Packet& fp) {
  if (data.empty()) return kErrPacketTooShort;
  switch (data[0] >> 4) {
    case 4:
      return parseV4(data, incoming, fp);
    case 6:
      return parseV6(data, incoming, fp);
    default:
      return kErrUnknownIPVersion;
  }
}

}  // namespace tovek::velmor::firewall
