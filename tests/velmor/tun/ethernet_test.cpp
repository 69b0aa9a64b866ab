// The tap device's link layer: frame headers for IP packets, and the answers to ARP requests and
// neighbour solicitations, checked byte by byte against hand-built frames.
#include "velmor/tun/ethernet.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "velmor/tun/checksum.h"

namespace tovek::velmor::tun::ethernet {
namespace {

// The system's side of the link: it sends the ARP requests and receives the replies. The low bit
// of the first byte is clear, so it is a unicast address, which a sender must have to be answered.
constexpr Mac kHost{0x52, 0x54, 0x00, 0x12, 0x34, 0x56};

// Destination at byte 0, source at 6 and the type at 12 in network order. It builds both the input
// frames and the headers expected in answers.
std::array<uint8_t, kHeaderLen> header(const Mac& dst, const Mac& src, uint16_t type) {
  std::array<uint8_t, kHeaderLen> h{};
  std::memcpy(h.data(), dst.data(), 6);
  std::memcpy(h.data() + 6, src.data(), 6);
  StoreBE16(h.data() + 12, type);
  return h;
}

// ASSERT_EQ returns from this helper alone, which is why it must be void: a mistyped address fails
// the test, but the caller goes on. The bytes land in network order, as the packets need them.
void put4(uint8_t* p, const char* a) { ASSERT_EQ(inet_pton(AF_INET, a, p), 1) << a; }
void put6(uint8_t* p, const char* a) { ASSERT_EQ(inet_pton(AF_INET6, a, p), 1) << a; }

// Default fields with one change, for a table of cases.
template <class Fields, class F>
Fields with(F change) {
  // Only Fields is named at the call; F is deduced. Each case thus differs from a valid message in
  // one field, so a refusal points to that field.
  Fields f;
  change(f);
  return f;
}

// Checks what every answer case shares: the target found (or not) and the answer's length (0 when
// unanswered). True when there is an answer whose bytes the caller goes on to check.
bool answeredAsExpected(bool answered, const std::optional<Addr>& target, const char* wantTarget, size_t n,
                        size_t wantLen) {
  // The target lookup and the answer builder are separate functions and must refuse the same
  // input.
  if (!answered) {
    EXPECT_FALSE(target);
    EXPECT_EQ(n, 0u);
    return false;
  }
  // An ASSERT cannot be used in a function that returns bool, so the target is tested again before
  // it is dereferenced.
  EXPECT_TRUE(target);
  if (target) {
    EXPECT_EQ(*target, Addr::MustParse(wantTarget));
  }
  EXPECT_EQ(n, wantLen);
  return target && n == wantLen;
}

// The defaults make a valid request. Its 28 bytes are 8 of fixed fields plus a 6-byte hardware and
// a 4-byte protocol address for each of sender and target.
struct arpFields {
  uint16_t htype = 1, ptype = kTypeIPv4, op = 1;
  uint8_t hlen = 6, plen = 4;
  Mac sha = kHost;
  const char* spa = "10.9.0.1";
  const char* tpa = "10.9.0.77";
  size_t len = 28;
};

std::vector<uint8_t> arp(const arpFields& f) {
  std::vector<uint8_t> b(28);
  StoreBE16(&b[0], f.htype);
  StoreBE16(&b[2], f.ptype);
  b[4] = f.hlen;
  b[5] = f.plen;
  StoreBE16(&b[6], f.op);
  std::memcpy(&b[8], f.sha.data(), 6);
  put4(&b[14], f.spa);
  put4(&b[24], f.tpa);
  // The body is built whole and then resized: 46 appends zeros, as in a frame padded to Ethernet's
  // minimum, while 27 cuts the last byte of the target address. Bytes 18 to 23, the target's
  // hardware address, stay zero because a request does not know it.
  b.resize(f.len);
  return b;
}

TEST(Ethernet, ArpRequestsForOthersAreAnsweredWithTheOverlayAddress) {
  struct Case {
    const char* name;
    arpFields f;
    uint16_t type = kTypeARP;
    bool answered;
  };
  const Case kCases[] = {
      {"request", {}, kTypeARP, true},
      {"padded request", with<arpFields>([](auto& f) { f.len = 46; }), kTypeARP, true},
      {"probe", with<arpFields>([](auto& f) { f.spa = "0.0.0.0"; }), kTypeARP, false},
      {"announcement", with<arpFields>([](auto& f) { f.tpa = f.spa; }), kTypeARP, false},
      {"reply", with<arpFields>([](auto& f) { f.op = 2; }), kTypeARP, false},
      {"other protocol", with<arpFields>([](auto& f) { f.ptype = kTypeIPv6; }), kTypeARP, false},
      {"other hardware length", with<arpFields>([](auto& f) { f.hlen = 8; }), kTypeARP, false},
      {"truncated", with<arpFields>([](auto& f) { f.len = 27; }), kTypeARP, false},
      {"multicast sender", with<arpFields>([](auto& f) { f.sha = {0x01, 0x00, 0x5e, 0, 0, 1}; }), kTypeARP, false},
      {"not an ARP frame", {}, kTypeIPv4, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto h = header(Mac{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kHost, c.type);
    auto body = arp(c.f);
    auto target = ArpRequestTarget(h, body);
    std::array<uint8_t, kArpReplyLen> out{};
    size_t n = ArpReply(h, body, kOverlayMac, out);
    if (!answeredAsExpected(c.answered, target, "10.9.0.77", n, kArpReplyLen)) continue;
    std::array<uint8_t, kHeaderLen> wantHdr = header(kHost, kOverlayMac, kTypeARP);
    EXPECT_EQ(0, std::memcmp(out.data(), wantHdr.data(), kHeaderLen));
    arpFields want;
    want.op = 2;
    want.sha = kOverlayMac;
    want.spa = "10.9.0.77";
    auto wantBody = arp(want);
    std::memcpy(&wantBody[18], kHost.data(), 6);
    put4(&wantBody[24], "10.9.0.1");
    EXPECT_EQ(std::vector<uint8_t>(out.begin() + kHeaderLen, out.end()), wantBody);
  }
  // With room for one byte less than a reply, the result is 0 and not a shortened frame.
  std::array<uint8_t, kArpReplyLen - 1> small{};
  auto h = header(kHost, kHost, kTypeARP);
  EXPECT_EQ(ArpReply(h, arp({}), kOverlayMac, small), 0u);
}

// The defaults make a valid solicitation. Its destination is the solicited-node group of the
// target: ff02::1:ff plus the last 24 bits of fd00::77, which are 00:00:77.
struct nsFields {
  const char* src = "fd00::1";
  const char* dst = "ff02::1:ff00:77";
  const char* target = "fd00::77";
  uint8_t hop = 255, code = 0, next = 58;
  bool breakSum = false;
  int16_t lenDelta = 0;  // added to the payload length field
};

// A neighbour solicitation with a source link-layer address option, as the system sends it.
std::vector<uint8_t> ns(const nsFields& f) {
  // 40 bytes of IPv6 header, then 32 of ICMPv6: 8 of header, 16 of target address and 8 of option.
  std::vector<uint8_t> b(40 + 32);
  b[0] = 0x60;
  // Only the length field moves; the buffer keeps its 72 bytes. A delta of 1 claims 33 bytes where
  // 32 follow, and -9 claims 23, one less than the 24 of a solicitation without options.
  StoreBE16(&b[4], static_cast<uint16_t>(32 + f.lenDelta));
  b[6] = f.next;
  b[7] = f.hop;
  put6(&b[8], f.src);
  put6(&b[24], f.dst);
  uint8_t* icmp = &b[40];
  icmp[0] = 135;
  icmp[1] = f.code;
  put6(icmp + 8, f.target);
  // Option type 1 is the source link-layer address. Its length counts units of 8 bytes, so 1
  // covers these two bytes and the MAC.
  icmp[24] = 1;
  icmp[25] = 1;
  std::memcpy(icmp + 26, kHost.data(), 6);
  // This comes last, when the other fields are set and the checksum field is still zero. breakSum
  // flips the lowest bit of the finished checksum.
  uint64_t sum = PseudoHeaderSum({&b[8], 16}, {&b[24], 16}, 58, 32);
  StoreBE16(icmp + 2, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({icmp, 32}, sum)) ^ (f.breakSum ? 1 : 0)));
  return b;
}

TEST(Ethernet, NeighborSolicitationsForOthersGetAdvertisementsWithAValidChecksum) {
  struct Case {
    const char* name;
    nsFields f;
    bool answered;
  };
  const Case kCases[] = {
      {"multicast solicitation", {}, true},
      {"unicast solicitation (a reachability probe)", with<nsFields>([](auto& f) { f.dst = "fd00::77"; }), true},
      {"duplicate address detection", with<nsFields>([](auto& f) { f.src = "::"; }), false},
      {"hop limit below 255", with<nsFields>([](auto& f) { f.hop = 64; }), false},
      {"bad checksum", with<nsFields>([](auto& f) { f.breakSum = true; }), false},
      {"nonzero code", with<nsFields>([](auto& f) { f.code = 1; }), false},
      {"multicast target", with<nsFields>([](auto& f) { f.target = "ff02::1"; }), false},
      {"length beyond the frame", with<nsFields>([](auto& f) { f.lenDelta = 1; }), false},
      {"length below a solicitation", with<nsFields>([](auto& f) { f.lenDelta = -9; }), false},
  };
  // Differs from kHost, which ns() puts in the option, so the header check below shows that the
  // advertisement goes to the frame's source address and not to the one in the option.
  const Mac solicitor{0x52, 0x54, 0x00, 0xaa, 0xbb, 0xcc};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto h = header(Mac{0x33, 0x33, 0xff, 0x00, 0x00, 0x77}, solicitor, kTypeIPv6);
    auto body = ns(c.f);
    // Holds for the malformed cases too: sorting only picks the handler, and the two calls below
    // do the validation.
    EXPECT_EQ(Classify(h, body), Kind::NeighborSolicitation);
    auto target = NeighborSolicitationTarget(h, body);
    std::array<uint8_t, kNeighborAdvertLen> out{};
    size_t n = NeighborAdvertisement(h, body, kOverlayMac, out);
    if (!answeredAsExpected(c.answered, target, "fd00::77", n, kNeighborAdvertLen)) continue;
    auto wantHdr = header(solicitor, kOverlayMac, kTypeIPv6);
    EXPECT_EQ(0, std::memcmp(out.data(), wantHdr.data(), kHeaderLen));
    const uint8_t* ip = out.data() + kHeaderLen;
    EXPECT_EQ(ip[0], 0x60);
    EXPECT_EQ(LoadBE16(ip + 4), 32);
    EXPECT_EQ(ip[6], 58);
    EXPECT_EQ(ip[7], 255);
    uint8_t want[16];
    put6(want, "fd00::77");
    EXPECT_EQ(0, std::memcmp(ip + 8, want, 16));  // from the target
    put6(want, "fd00::1");
    EXPECT_EQ(0, std::memcmp(ip + 24, want, 16));  // to the solicitor
    const uint8_t* icmp = ip + 40;
    // The checksum bytes are copied from the answer itself, so this comparison skips them; the sum
    // at the end verifies them. 136 is an advertisement, and 0x60 sets its solicited and override
    // flags but not the router flag.
    const uint8_t wantIcmp[8] = {136, 0, icmp[2], icmp[3], 0x60, 0, 0, 0};
    EXPECT_EQ(0, std::memcmp(icmp, wantIcmp, 8));
    put6(want, "fd00::77");
    EXPECT_EQ(0, std::memcmp(icmp + 8, want, 16));
    // Type 2 is the target link-layer address option, again one unit of 8 bytes.
    EXPECT_EQ(icmp[24], 2);
    EXPECT_EQ(icmp[25], 1);
    EXPECT_EQ(0, std::memcmp(icmp + 26, kOverlayMac.data(), 6));
    // Summed with the stored checksum included, a correct message folds to 0xffff.
    uint64_t s = PseudoHeaderSum({ip + 8, 16}, {ip + 24, 16}, 58, 32);
    EXPECT_EQ(ChecksumFold(ChecksumAdd({icmp, 32}, s)), 0xffff);
  }
  // From a group address: nobody to answer to.
  auto h = header(kHost, Mac{0x01, 0, 0x5e, 0, 0, 1}, kTypeIPv6);
  EXPECT_FALSE(NeighborSolicitationTarget(h, ns({})));
}

TEST(Ethernet, FramesAreSortedForTheEngine) {
  // Byte 40 is the first after the IPv6 header, so it is the ICMPv6 type when next is 58 and just
  // payload when next is 17.
  auto ipv6 = [](uint8_t next, uint8_t icmpType) {
    std::vector<uint8_t> b(48);
    b[0] = 0x60;
    b[6] = next;
    b[40] = icmpType;
    return b;
  };
  std::vector<uint8_t> ipv4(20);
  ipv4[0] = 0x45;
  struct Case {
    const char* name;
    uint16_t type;
    std::vector<uint8_t> body;
    Kind want;
  };
  // Of the ICMPv6 types here, 133, 136 and 137 concern the local link and are dropped, 135 goes to
  // be answered, and echo and MLD pass as IP. The frame type must also agree with the version in
  // the first nibble, so an IPv6 body under the IPv4 type is dropped.
  const Case kCases[] = {
      {"IPv4", kTypeIPv4, ipv4, Kind::IP},
      {"IPv6 UDP", kTypeIPv6, ipv6(17, 0), Kind::IP},
      {"IPv6 echo request", kTypeIPv6, ipv6(58, 128), Kind::IP},
      {"MLD report", kTypeIPv6, ipv6(58, 143), Kind::IP},
      {"router solicitation", kTypeIPv6, ipv6(58, 133), Kind::Drop},
      {"neighbour advertisement", kTypeIPv6, ipv6(58, 136), Kind::Drop},
      {"redirect", kTypeIPv6, ipv6(58, 137), Kind::Drop},
      {"neighbour solicitation", kTypeIPv6, ipv6(58, 135), Kind::NeighborSolicitation},
      {"ARP", kTypeARP, arp({}), Kind::ARP},
      {"LLDP", 0x88cc, ipv4, Kind::Drop},
      {"IPv4 type with IPv6 inside", kTypeIPv4, ipv6(17, 0), Kind::Drop},
      {"IPv6 type with IPv4 inside", kTypeIPv6, ipv4, Kind::Drop},
      {"empty IPv4", kTypeIPv4, {}, Kind::Drop},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Classify(header(kHost, kHost, c.type), c.body), c.want);
  }
}

TEST(Ethernet, HeadersAddressTheHostOrTheGroup) {
  auto v4 = [](const char* dst) {
    std::vector<uint8_t> p(20);
    p[0] = 0x45;
    put4(&p[16], dst);
    return p;
  };
  auto v6 = [](const char* dst) {
    std::vector<uint8_t> p(40);
    p[0] = 0x60;
    put6(&p[24], dst);
    return p;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    bool ok;
    Mac dst;
    uint16_t type;
  };
  const Case kCases[] = {
      {"IPv4 unicast", v4("10.9.0.1"), true, kHost, kTypeIPv4},
      // The system's routes make a network's broadcast address a broadcast whatever the frame.
      {"IPv4 network broadcast", v4("10.9.255.255"), true, kHost, kTypeIPv4},
      {"IPv4 limited broadcast", v4("255.255.255.255"), true, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kTypeIPv4},
      {"IPv4 group", v4("239.129.2.3"), true, {0x01, 0x00, 0x5e, 0x01, 0x02, 0x03}, kTypeIPv4},
      {"IPv6 unicast", v6("fd00::1"), true, kHost, kTypeIPv6},
      {"IPv6 group", v6("ff02::1:ff00:5"), true, {0x33, 0x33, 0xff, 0x00, 0x00, 0x05}, kTypeIPv6},
      {"not IP", std::vector<uint8_t>(20, 0x50), false, {}, 0},
      {"empty", {}, false, {}, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, kHeaderLen> h{};
    ASSERT_EQ(PutHeader(h, c.pkt, kHost), c.ok);
    if (!c.ok) continue;
    // The source is the overlay MAC in each accepted case, whatever the destination.
    EXPECT_EQ(h, header(c.dst, kOverlayMac, c.type));
  }
}

}  // namespace
}  // namespace tovek::velmor::tun::ethernet
