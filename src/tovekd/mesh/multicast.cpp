/*
 * Selects the multicast groups the overlay carries, routes them into the device, and moves their
 * packets between players inside an outer IPv4 header. The routes and the LAN group test use the
 * same two exceptions, so they agree. The unwrapper insists on the wrapper's header length and
 * unfragmented form before it looks at the inner packet. No state is kept between calls.
 */
#include "tovekd/mesh/multicast.h"

#include <algorithm>
#include <cstring>

#include "velmor/tun/checksum.h"
#include "velmor/tun/netlink.h"

namespace tovek::tovekd::mesh {

namespace tun = velmor::tun;

namespace {

constexpr uint8_t kProtoUDP = 17;

const Prefix kAllMulticast = Prefix::MustParse("224.0.0.0/4");
const Prefix kLinkLocalBlock = Prefix::MustParse("224.0.0.0/24");
const Addr kSSDP = Addr::V4(239, 255, 255, 250);

// `p` minus every prefix of `drop`, by halving `p` wherever a dropped prefix lies inside it.
void subtract(const Prefix& p, std::span<const Prefix> drop, std::vector<Prefix>& out) {
  bool overlaps = false;
  for (const Prefix& d : drop) {
    if (d.bits() <= p.bits() && d.Contains(p.addr())) return;  // all of p is dropped
    overlaps = overlaps || p.Overlaps(d);
  }
  if (!overlaps) {
    out.push_back(p);
    return;
  }
  uint32_t base = p.addr().V4Uint32();
  int bits = p.bits() + 1;
  subtract(Prefix(Addr::FromV4Uint32(base), bits), drop, out);
  subtract(Prefix(Addr::FromV4Uint32(base | (uint32_t{1} << (32 - bits))), bits), drop, out);
}

// A sound IPv4 header at the start of `p` whose total length is all of `p`; its length, or 0.
size_t ipv4Header(std::span<const uint8_t> p) {
  if (p.size() < 20 || (p[0] >> 4) != 4) return 0;
  size_t hl = size_t{p[0] & 0x0fu} * 4;
  if (hl < 20 || p.size() < hl || tun::LoadBE16(&p[2]) != p.size()) return 0;
  return hl;
}

}  // namespace

bool isLanMulticast(Addr group) { return kLinkLocalBlock.Contains(group) || group == kSSDP; }

std::vector<Prefix> gameMulticastPrefixes() {
  const Prefix drop[] = {kLinkLocalBlock, Prefix(kSSDP, 32)};
  std::vector<Prefix> out;
  subtract(kAllMulticast, drop, out);
  return out;
}

void wrapMulticast(std::span<const uint8_t> pkt, Addr src, Addr dst, std::vector<uint8_t>& out) {
  out.resize(kWrapHeader + pkt.size());
  uint8_t* h = out.data();
  // Reused storage holds old bytes. Zeroing also leaves the fragment field 0, as the unwrapper
  // requires, and the checksum field 0 while the sum is taken.
  std::memset(h, 0, kWrapHeader);
  h[0] = 0x45;
  h[1] = pkt.size() > 1 ? pkt[1] : 0;  // the inner packet's type of service
  // The field has 16 bits, so `pkt` may be at most 65515 bytes; 1300 bytes give 1320.
  tun::StoreBE16(&h[2], static_cast<uint16_t>(out.size()));
  h[8] = 64;
  h[9] = kProtoIPIP;
  auto s = src.As4();
  auto d = dst.As4();
  std::memcpy(&h[12], s.data(), 4);
  std::memcpy(&h[16], d.data(), 4);
  tun::StoreBE16(&h[10], tun::Checksum(std::span<const uint8_t>(h, kWrapHeader)));
  std::memcpy(h + kWrapHeader, pkt.data(), pkt.size());
}

Unwrapped unwrapMulticast(std::span<const uint8_t> pkt, Addr local, std::span<const Addr> members,
                          std::span<const uint8_t>& inner) {
  if (pkt.size() < 20 || (pkt[0] >> 4) != 4 || pkt[9] != kProtoIPIP) return Unwrapped::NotWrapped;
  size_t hl = ipv4Header(pkt);
  // The mask covers the more-fragments bit and the 13-bit offset; the don't-fragment bit, 0x4000,
  // is let through.
  if (hl != kWrapHeader || (tun::LoadBE16(&pkt[6]) & 0x3fff) != 0) return Unwrapped::Refused;
  Addr from = Addr::From4({pkt[12], pkt[13], pkt[14], pkt[15]});
  if (Addr::From4({pkt[16], pkt[17], pkt[18], pkt[19]}) != local) return Unwrapped::Refused;
  if (std::find(members.begin(), members.end(), from) == members.end()) return Unwrapped::Refused;
  auto in = pkt.subspan(hl);
  size_t ihl = ipv4Header(in);
  // Summing an intact header together with its stored checksum gives 0. The UDP ports are not
  // read, as a later fragment carries none.
  if (ihl == 0 || in[9] != kProtoUDP || tun::Checksum(in.first(ihl)) != 0) return Unwrapped::Refused;
  // A member speaks for itself only, and only to groups.
  if (Addr::From4({in[12], in[13], in[14], in[15]}) != from) return Unwrapped::Refused;
  if (!Addr::From4({in[16], in[17], in[18], in[19]}).IsMulticast()) return Unwrapped::Refused;
  // This view shares the bytes of `pkt` and is set on this path only.
  inner = in;
  return Unwrapped::Inner;
}

Error addMulticastRoutes(const std::string& dev, Addr src) {
  auto nl = tun::Netlink::Open();
  if (!nl) return Wrapf(nl.error(), "multicast routes");
  auto index = nl->LinkIndex(dev);
  if (!index) return Wrapf(index.error(), "multicast routes");
  // The first failure ends the loop and leaves the routes already set in place.
  for (const Prefix& p : gameMulticastPrefixes()) {
    tun::RouteSpec r;
    r.dst = p;
    r.ifindex = *index;
    r.prefsrc = src;
    if (Error e = nl->ReplaceRoute(r)) return Wrapf(e, "multicast routes: {}", p.String());
  }
  return Error();
}

}  // namespace tovek::tovekd::mesh
