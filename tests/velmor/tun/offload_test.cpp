/*
 * Checks that TCP data survives being cut into packets and joined again. tcpPacket builds packets
 * with known headers and payload, a Segmenter cuts them through one Reset and repeated Next calls,
 * and Coalescer::Plan groups packets into writes that assemble turns back into bytes. The first
 * test feeds the Segmenter's output to the Coalescer, so both must agree on what a segment looks
 * like. The other tests cover output buffers that are too small, interleaved flows and checksums
 * the sender left partial.
 */
#include "velmor/tun/offload.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "velmor/tun/checksum.h"

namespace tovek::velmor::tun::offload {
namespace {

constexpr uint8_t kACK = 0x10, kPSH = 0x08, kFIN = 0x01, kSYN = 0x02;

// An IPv4 or IPv6 TCP packet with a 12-byte option block (timestamps-like) and valid checksums.
std::vector<uint8_t> tcpPacket(bool v6, uint32_t seq, size_t payload, uint8_t flags, uint8_t fill = 0,
                               uint16_t sport = 40000) {
  size_t ipLen = v6 ? 40 : 20, tcpLen = 32;
  // The zero fill matters: the IPv4 and TCP checksums below are both computed while their own
  // field still holds 0.
  std::vector<uint8_t> p(ipLen + tcpLen + payload);
  if (v6) {
    p[0] = 0x60;
    StoreBE16(&p[4], static_cast<uint16_t>(tcpLen + payload));
    p[6] = 6;
    p[7] = 64;
    p[23] = 1;  // 2001:db8::1 -> ::2 style addresses, only the last byte matters here
    p[8] = 0x20;
    p[39] = 2;
    p[24] = 0x20;
  } else {
    p[0] = 0x45;
    StoreBE16(&p[2], static_cast<uint16_t>(p.size()));
    StoreBE16(&p[4], 100);
    p[6] = 0x40;  // DF
    p[8] = 64;
    p[9] = 6;
    uint8_t src[4] = {10, 7, 0, 1}, dst[4] = {10, 7, 0, 2};
    std::memcpy(&p[12], src, 4);
    std::memcpy(&p[16], dst, 4);
    StoreBE16(&p[10], Checksum({p.data(), 20}));
  }
  uint8_t* t = p.data() + ipLen;
  StoreBE16(t, sport);
  StoreBE16(t + 2, 5001);
  StoreBE32(t + 4, seq);
  StoreBE32(t + 8, 777);
  // The data offset counts 32-bit words in the high nibble: 32 / 4 = 8, stored as 0x80.
  t[12] = static_cast<uint8_t>((tcpLen / 4) << 4);
  t[13] = flags;
  StoreBE16(t + 14, 500);
  t[20] = 1;
  t[21] = 1;
  t[22] = 8;
  t[23] = 10;  // NOP NOP TS
  // Each byte depends on its sequence number, so packets built separately continue each other:
  // with seq 100, offset 1000 holds the same value as the first byte of a packet with seq 1100.
  for (size_t i = 0; i < payload; ++i) t[tcpLen + i] = static_cast<uint8_t>(fill + seq + i);
  std::span<const uint8_t> src(p.data() + (v6 ? 8 : 12), v6 ? 16 : 4), dst(p.data() + (v6 ? 24 : 16), v6 ? 16 : 4);
  uint64_t sum = PseudoHeaderSum(src, dst, 6, static_cast<uint32_t>(tcpLen + payload));
  // Has to come last, since the sum covers the header and payload written above.
  StoreBE16(t + 16, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({t, tcpLen + payload}, sum))));
  return p;
}

// Flattens one planned write into the packet the device would see (without the vnet header).
std::vector<uint8_t> assemble(const Coalescer& c, const Coalescer::Write& w,
                              const std::vector<std::span<const uint8_t>>& pkts) {
  // A lone packet is taken as it stands; the rebuilt headers in `head` are used for merged writes.
  if (w.members == 1) return std::vector<uint8_t>(pkts[w.first].begin(), pkts[w.first].end());
  std::vector<uint8_t> out(w.head.begin(), w.head.begin() + static_cast<ptrdiff_t>(w.headLen));
  // The merged headers replace those of the first member, so its own are skipped. Later members
  // each have their own Skip value, which is asked for only after the kEnd check.
  size_t skip = w.headLen;
  for (uint32_t i = w.first; i != Coalescer::kEnd;) {
    out.insert(out.end(), pkts[i].begin() + static_cast<ptrdiff_t>(skip), pkts[i].end());
    i = c.NextMember(i);
    if (i != Coalescer::kEnd) skip = c.Skip(i);
  }
  return out;
}

TEST(Offload, SplitsALargeSegmentAndMergesItBack) {
  for (bool v6 : {false, true}) {
    SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
    const size_t kMss = 1400, kPayload = 5000;
    auto big = tcpPacket(v6, 1000, kPayload, kACK | kPSH | kFIN);
    size_t ipLen = v6 ? 40 : 20;
    // The system hands out a partial checksum: the pseudo-header sum only.
    std::span<const uint8_t> src(big.data() + (v6 ? 8 : 12), v6 ? 16 : 4), dst(big.data() + (v6 ? 24 : 16), v6 ? 16 : 4);
    // The folded sum is stored without inverting it: whoever completes the checksum adds the TCP
    // bytes, this field included, and inverts once at the end.
    StoreBE16(&big[ipLen + 16], ChecksumFold(PseudoHeaderSum(src, dst, 6, static_cast<uint32_t>(big.size() - ipLen))));
    VnetHdr h;
    h.flags = kFlagNeedsCsum;
    h.gsoType = v6 ? kGsoTCPv6 : kGsoTCPv4;
    h.gsoSize = kMss;
    h.csumStart = static_cast<uint16_t>(ipLen);
    h.csumOffset = 16;
    h.hdrLen = static_cast<uint16_t>(ipLen + 32);

    Segmenter s;
    ASSERT_TRUE(s.Reset(h, big));
    // 5000 bytes at 1400 each give three full segments and one of 800.
    ASSERT_EQ(s.Remaining(), 4u);
    std::vector<std::vector<uint8_t>> segs;
    while (s.Remaining() > 0) {
      // Large enough for the biggest segment here: 40 + 32 header bytes and 1400 of payload make
      // 1472 for IPv6.
      std::vector<uint8_t> out(1500);
      size_t n = s.Next(out);
      ASSERT_GT(n, 0u);
      out.resize(n);
      segs.push_back(out);
    }
    for (size_t i = 0; i < segs.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "segment " << i);
      TcpView v;
      ASSERT_TRUE(ParseMergeableTCP(segs[i], v));  // lengths and checksum valid
      // Sequence numbers advance by payload bytes: 1000, 2400, 3800, 5200.
      EXPECT_EQ(v.seq, 1000 + i * kMss);
      EXPECT_EQ(v.payload, i < 3 ? kMss : kPayload - 3 * kMss);
      bool last = i == segs.size() - 1;
      // PSH and FIN belong to the end of the data, so the earlier segments must not carry them.
      EXPECT_EQ(v.flags, last ? (kACK | kPSH | kFIN) : kACK);
      if (!v6) {
        // IPv4 IDs count up from the original's 100, giving 100 to 103, so each header checksum
        // has to be computed anew. Summing a header together with its correct checksum yields 0.
        EXPECT_EQ(LoadBE16(&segs[i][4]), 100 + i);
        EXPECT_EQ(Checksum({segs[i].data(), 20}), 0);
      }
    }

    // Back together: the FIN segment cannot join, the first three merge.
    std::vector<std::span<const uint8_t>> pkts(segs.begin(), segs.end());
    Coalescer c(64);
    c.Plan(pkts);
    ASSERT_EQ(c.writes().size(), 2u);
    const auto& w = c.writes()[0];
    EXPECT_EQ(w.members, 3u);
    VnetHdr m = VnetHdr::Decode(w.vnet);
    EXPECT_EQ(m.gsoType, v6 ? kGsoTCPv6 : kGsoTCPv4);
    EXPECT_EQ(m.gsoSize, kMss);
    EXPECT_EQ(m.flags, kFlagNeedsCsum);
    EXPECT_EQ(m.csumStart, ipLen);
    auto merged = assemble(c, w, pkts);
    // One set of headers and 3 * 1400 = 4200 payload bytes; the next check compares those bytes
    // with the original.
    ASSERT_EQ(merged.size(), ipLen + 32 + 3 * kMss);
    EXPECT_EQ(0, std::memcmp(merged.data() + ipLen + 32, big.data() + ipLen + 32, 3 * kMss));
    EXPECT_EQ(c.writes()[1].members, 1u);
  }
}

TEST(Offload, ASegmentTooLargeForTheBufferIsSkippedNotRetried) {
  auto big = tcpPacket(false, 1, 3000, kACK);
  VnetHdr gso;
  gso.gsoType = kGsoTCPv4;
  gso.gsoSize = 1400;
  gso.csumStart = 20;
  // Header length is 20 bytes of IPv4 and 32 of TCP with options.
  gso.hdrLen = 52;
  auto plain = tcpPacket(false, 1, 1400, kACK);
  struct Case {
    const char* name;
    VnetHdr h;
    std::vector<uint8_t> pkt;
    size_t segments;
  };
  // 3000 bytes split into 1400, 1400 and 200; the plain packet counts as a single segment.
  const Case kCases[] = {{"large segment", gso, big, 3}, {"plain packet", VnetHdr{}, plain, 1}};
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    auto pkt = tc.pkt;
    Segmenter s;
    ASSERT_TRUE(s.Reset(tc.h, pkt));
    ASSERT_EQ(s.Remaining(), tc.segments);
    std::vector<uint8_t> small(100), out(2000);
    // 100 bytes cannot hold either case's first output of 1452 bytes. Next returns 0 yet uses up
    // the segment, so a loop on Remaining still ends.
    EXPECT_EQ(s.Next(small), 0u);
    EXPECT_EQ(s.Remaining(), tc.segments - 1);  // dropped: the next call moves on
    if (tc.segments > 1) {
      size_t n = s.Next(out);
      TcpView v;
      ASSERT_TRUE(ParseMergeableTCP(std::span(out).first(n), v));
      // The first segment (sequence 1 to 1400) is gone, and the second keeps its proper place at
      // 1401.
      EXPECT_EQ(v.seq, 1u + 1400u);
    }
  }
}

TEST(Offload, MergesOnlyInOrderSegmentsOfOneFlow) {
  auto a1 = tcpPacket(false, 100, 1000, kACK);
  auto b1 = tcpPacket(false, 5, 1000, kACK, 0, 40001);  // another flow in between
  auto a2 = tcpPacket(false, 1100, 1000, kACK);
  auto a4 = tcpPacket(false, 3100, 1000, kACK);  // a gap: starts a new train
  auto a5 = tcpPacket(false, 4100, 1000, kACK);
  auto syn = tcpPacket(false, 9, 0, kSYN);
  // Its sequence number continues a5 exactly (4100 + 1000), so the checksum alone keeps it out of
  // that train.
  auto bad = tcpPacket(false, 5100, 1000, kACK);
  bad[60] ^= 1;  // wrong checksum: passed on alone, never hidden inside a merge
  auto b2 = tcpPacket(false, 1005, 1000, kACK, 0, 40001);
  std::vector<std::span<const uint8_t>> pkts = {a1, b1, a2, a4, a5, syn, bad, b2};
  Coalescer c(64);
  c.Plan(pkts);
  struct Want {
    uint32_t first, members;
  };
  // Pairs are the index of the first packet and the member count, ordered by first packet. b2 at
  // index 7 still joins b1 at index 1, since packets of the other flow between them do not end the
  // train. a2 ends at 2100, so a4 at 3100 opens a new write.
  const Want kWant[] = {{0, 2}, {1, 2}, {3, 2}, {5, 1}, {6, 1}};
  ASSERT_EQ(c.writes().size(), std::size(kWant));
  for (size_t i = 0; i < std::size(kWant); ++i) {
    SCOPED_TRACE(testing::Message() << "write " << i);
    EXPECT_EQ(c.writes()[i].first, kWant[i].first);
    EXPECT_EQ(c.writes()[i].members, kWant[i].members);
  }
}

TEST(Offload, CompletesAPartialChecksum) {
  // 32 + 333 = 365 TCP bytes, an odd length, so the sum also has to handle a last byte without a
  // partner.
  auto p = tcpPacket(false, 1, 333, kACK);
  // The full checksum, at 20 + 16, is saved before the partial one overwrites it.
  uint16_t want = LoadBE16(&p[36]);
  std::span<const uint8_t> src(&p[12], 4), dst(&p[16], 4);
  StoreBE16(&p[36], ChecksumFold(PseudoHeaderSum(src, dst, 6, static_cast<uint32_t>(p.size() - 20))));
  VnetHdr h;
  h.flags = kFlagNeedsCsum;
  h.csumStart = 20;
  h.csumOffset = 16;
  Segmenter s;
  ASSERT_TRUE(s.Reset(h, p));
  std::vector<uint8_t> out(2000);
  ASSERT_EQ(s.Next(out), p.size());
  EXPECT_EQ(LoadBE16(&out[36]), want);

  h.csumStart = static_cast<uint16_t>(p.size());  // points past the packet
  EXPECT_FALSE(s.Reset(h, p));
  VnetHdr udp;
  udp.gsoType = 5;  // UDP segmentation was never enabled on the device
  udp.gsoSize = 100;
  EXPECT_FALSE(s.Reset(udp, p));
}

}  // namespace
}  // namespace tovek::velmor::tun::offload
