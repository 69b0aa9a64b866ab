// The IP parser and the reject packets. Rejects are also written to a pcap and read back by
// tshark, which checks every checksum with its own code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "velmor/firewall/packet.h"
#include "velmor/firewall/packet_builder.h"
#include "velmor/firewall/reject.h"

namespace tovek::velmor::firewall {
namespace {

using namespace testpkt;

// Checks how raw packets become flow keys and what is sent back for a dropped packet. Hand-built
// packets go through newPacket, and the resulting Packet is compared field by field or an exact
// error is expected. RejectCases then feeds one table to two tests: the first parses each reject
// with newPacket and compares it with the dropped flow, the second writes the rejects to a capture
// and compares tshark's reading of them. Both skip cases that give no reject, and because
// CreateRejectPacket writes into a caller's buffer, a result must be used or copied before the
// next call.
struct ParseCase {
  const char* name;
  Bytes pkt;
  bool incoming;
  Error err;  // nil: parses
  Packet want;
};

// Cuts a packet to its first n bytes without touching its length fields; n must not exceed the
// size.
Bytes Head(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + static_cast<long>(n)); }

// Arguments follow the local, remote order of a flow, not source and destination, so an expected
// incoming packet names its destination first.
Packet P(const char* local, uint16_t lport, const char* remote, uint16_t rport, uint8_t proto, bool frag = false) {
  return Packet{Addr::MustParse(local), Addr::MustParse(remote), lport, rport, proto, frag};
}

TEST(NewPacket, FillsTheFlowFromThisNodesSide) {
  const char* a = "10.42.0.7";
  const char* b = "10.42.0.9";
  const char* a6 = "fd00::7";
  const char* b6 = "fd00::9";
  Bytes udp4 = V4(a, b, kProtoUDP, UDP(700, 800));
  // The 8 is where UDP starts after the hop-by-hop header, so V6 puts the checksum in the UDP
  // header and not in the extension.
  Bytes hopUdp6 = V6(a6, b6, 0, Cat({Ext8(kProtoUDP), UDP(700, 800)}), kProtoUDP, 8);
  // Walks three kinds of length. The destination options header has length 1, so (1 + 1) * 8 = 16
  // bytes, made of two 8-byte pieces; the routing header has length 0 and takes 8; the
  // authentication header counts in 4-byte units, (1 + 2) * 4 = 12. TCP therefore starts at 16 + 8
  // + 12 = 36.
  Bytes longExt6 = V6(a6, b6, 60, Cat({Bytes{43, 1, 0, 0, 0, 0, 0, 0}, Bytes(8, 0), Ext8(51),
                                       Bytes{kProtoTCP, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
                                       TCP(1, 2, 0, 0, kSyn)}),
                      kProtoTCP, 36);
  Bytes shortIhl = udp4;
  // A header length of 4 words is 16 bytes, below the 20-byte minimum.
  shortIhl[0] = 0x44;
  Bytes bigIhl = udp4;
  bigIhl[0] = 0x4f;  // 60-byte header in a 32-byte packet
  Bytes truncated6 = V6(a6, b6, 0, Ext8(kProtoUDP));
  truncated6[41] = 3;  // the hop-by-hop header claims 32 bytes
  Bytes truncatedNoNext6 = V6(a6, b6, 0, Ext8(59));
  truncatedNoNext6[41] = 1;  // 16 bytes claimed, 8 present, and nothing after it to need them

  // For ICMP the echo id goes into the remote port in both directions, so a request and its reply
  // give the same key. The cut packets stop one byte before what the parser needs: 23 bytes leave
  // 3 of the 4 port bytes after a 20-byte header, and 25 bytes leave half of the ICMP id at
  // offsets 24 and 25.
  std::vector<ParseCase> cases = {
      {"udp4 outgoing", udp4, false, {}, P(a, 700, b, 800, kProtoUDP)},
      {"udp4 incoming swaps sides", udp4, true, {}, P(b, 800, a, 700, kProtoUDP)},
      {"tcp4", V4(a, b, kProtoTCP, TCP(40000, 22, 1, 0, kSyn)), false, {}, P(a, 40000, b, 22, kProtoTCP)},
      {"ipv4 fragment has no ports", V4(a, b, kProtoUDP, Bytes(16, 1), 3), true, {}, P(b, 0, a, 0, kProtoUDP, true)},
      {"first fragment keeps ports", V4(a, b, kProtoUDP, UDP(1, 2), 0, true), false, {}, P(a, 1, b, 2, kProtoUDP)},
      {"icmp echo id is the remote port", V4(a, b, kProtoICMP, ICMP(8, 0, 0x4242)), false, {},
       P(a, 0, b, 0x4242, kProtoICMP)},
      {"icmp reply incoming, same key", V4(b, a, kProtoICMP, ICMP(0, 0, 0x4242)), true, {},
       P(a, 0, b, 0x4242, kProtoICMP)},
      {"icmp any type", V4(a, b, kProtoICMP, ICMP(3, 3, 7)), false, {}, P(a, 0, b, 7, kProtoICMP)},
      {"other proto: first 4 bytes", V4(a, b, 47, Bytes{0, 1, 0, 2}), false, {}, P(a, 1, b, 2, 47)},
      {"udp6 after hop-by-hop", hopUdp6, false, {}, P(a6, 700, b6, 800, kProtoUDP)},
      {"tcp6 after dst, routing, auth", longExt6, true, {}, P(b6, 2, a6, 1, kProtoTCP)},
      {"ipv6 first fragment walks on", V6(a6, b6, 44, Cat({FragHdr(kProtoUDP, 0, true), UDP(5, 6)}), kProtoUDP, 8),
       false, {}, P(a6, 5, b6, 6, kProtoUDP)},
      {"ipv6 later fragment", V6(a6, b6, 44, Cat({FragHdr(kProtoTCP, 100, false), Bytes(8, 0)})), false, {},
       P(a6, 0, b6, 0, kProtoTCP, true)},
      {"icmpv6 echo id", V6(a6, b6, 58, ICMP(128, 0, 99)), false, {}, P(a6, 0, b6, 99, kProtoICMPv6)},
      {"icmpv6 other type, no id", V6(a6, b6, 58, ICMP(135, 0, 99)), false, {}, P(a6, 0, b6, 0, kProtoICMPv6)},
      {"ipv6 no next header", V6(a6, b6, 59, {}), false, {}, P(a6, 0, b6, 0, 59)},
      {"ipv6 chain ends at the packet's end", V6(a6, b6, 0, Ext8(59)), true, {}, P(b6, 0, a6, 0, 59)},
      {"empty", {}, false, kErrPacketTooShort, {}},
      {"version 5", Bytes{0x50, 0, 0}, false, kErrUnknownIPVersion, {}},
      {"ipv4 19 bytes", Head(udp4, 19), false, kErrIPv4PacketTooShort, {}},
      {"ipv4 ihl 16", shortIhl, false, kErrIPv4InvalidHeaderLength, {}},
      {"ipv4 ihl past end", bigIhl, false, kErrIPv4InvalidHeaderLength, {}},
      {"ipv4 udp with 3 port bytes", Head(udp4, 23), false, kErrIPv4InvalidHeaderLength, {}},
      {"ipv4 icmp without id", Head(V4(a, b, 1, ICMP(8, 0, 1)), 25), false, kErrIPv4InvalidHeaderLength, {}},
      {"ipv6 39 bytes", Bytes(39, 0x60), false, kErrIPv6PacketTooShort, {}},
      {"ipv6 extension past end", truncated6, false, kErrIPv6PacketTooShort, {}},
      {"ipv6 extension past end, no ports needed", truncatedNoNext6, false, kErrIPv6PacketTooShort, {}},
      {"ipv6 udp 3 bytes", V6(a6, b6, kProtoUDP, Bytes{0, 1, 0}), false, kErrIPv6PacketTooShort, {}},
      {"ipv6 echo without id", V6(a6, b6, 58, Bytes{128, 0, 0, 0, 0}), false, kErrIPv6PacketTooShort, {}},
      {"ipv6 fragment header cut", V6(a6, b6, 44, Bytes{17, 0, 0}), false, kErrIPv6PacketTooShort, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Packet fp;
    Error err = newPacket(c.pkt, c.incoming, fp);
    // In an error case only the error is compared; the contents of fp after a failure are not part
    // of the contract tested here.
    if (c.err) {
      EXPECT_EQ(err, c.err) << err.Message();
      continue;
    }
    ASSERT_FALSE(err) << err.Message();
    EXPECT_EQ(fp, c.want) << fp.MarshalJSON() << " want " << c.want.MarshalJSON();
  }
}

// Pins the exact wording, so a changed message shows up here even though the parse cases compare
// error values.
TEST(NewPacket, ErrorTexts) {
  EXPECT_EQ(kErrPacketTooShort.Message(), "packet is too short");
  EXPECT_EQ(kErrUnknownIPVersion.Message(), "packet is an unknown ip version");
  EXPECT_EQ(kErrIPv4PacketTooShort.Message(), "ipv4 packet is too short");
  EXPECT_EQ(kErrIPv4InvalidHeaderLength.Message(), "invalid ipv4 header length");
  EXPECT_EQ(kErrIPv6PacketTooShort.Message(), "ipv6 packet is too short");
}

// The whole string is compared, so field order and spacing count as well as values. A protocol
// without a name prints its number, as with 47.
TEST(Packet, JSONForm) {
  EXPECT_EQ(P("10.42.0.7", 700, "10.42.0.9", 800, kProtoUDP).MarshalJSON(),
            R"({"LocalAddr":"10.42.0.7","RemoteAddr":"10.42.0.9","LocalPort":700,"RemotePort":800,"Protocol":"udp","Fragment":false})");
  EXPECT_EQ(P("fd00::1", 0, "fd00::2", 0, 47, true).MarshalJSON(),
            R"({"LocalAddr":"fd00::1","RemoteAddr":"fd00::2","LocalPort":0,"RemotePort":0,"Protocol":"unknown 47","Fragment":true})");
  EXPECT_EQ(ProtocolName(1), "icmp");
  EXPECT_EQ(ProtocolName(6), "tcp");
  EXPECT_EQ(ProtocolName(58), "icmpv6");
  Packet p = P("10.0.0.1", 1, "10.0.0.2", 2, 6);
  EXPECT_EQ(p.Copy(), p);
  // Equal packets must hash alike, or a copied key would miss its entry in a hash table.
  EXPECT_EQ(p.Copy().Hash(), p.Hash());
}

// --- reject packets -------------------------------------------------------------------------------

struct RejectCase {
  const char* name;
  Bytes dropped;
  size_t wantLen;  // 0: no reject
};

// The expected sizes are sums of headers. A TCP reset is 20 + 20 = 40 bytes over IPv4 and 40 + 20
// = 60 over IPv6. An ICMP answer is 28 or 48 bytes of headers plus the quote: over IPv4 the
// dropped IP header and up to 8 bytes after it, over IPv6 up to 1000 bytes of the packet. ICMP
// errors get no answer, since answering errors with errors could loop.
std::vector<RejectCase> RejectCases() {
  const char* a = "10.42.0.7";
  const char* b = "10.42.0.9";
  const char* a6 = "fd00::7";
  const char* b6 = "fd00::9";
  // With the 40-byte IP and 8-byte UDP headers the dropped packet is 1248 bytes, long enough to
  // reach the 1000-byte limit on the quote.
  Bytes big6Payload(1200, 0x11);
  return {
      {"tcp syn", V4(a, b, kProtoTCP, TCP(40000, 22, 1000, 0, kSyn)), 40},
      {"tcp ack with data", V4(a, b, kProtoTCP, TCP(40000, 22, 5, 777, kAck | kPsh, 10)), 40},
      {"tcp fin without ack", V4(a, b, kProtoTCP, TCP(40000, 22, 5, 0, kFin, 3)), 40},
      {"udp", V4(a, b, kProtoUDP, UDP(700, 800, 20)), 28 + 20 + 8},
      {"short udp quotes what there is", V4(a, b, kProtoUDP, Bytes{0, 1, 0, 2}), 28 + 24},
      {"icmp echo", V4(a, b, kProtoICMP, ICMP(8, 0, 1)), 28 + 28},
      {"icmp unreachable gets nothing", V4(a, b, kProtoICMP, ICMP(3, 3, 0)), 0},
      {"icmp time exceeded gets nothing", V4(a, b, kProtoICMP, ICMP(11, 0, 0)), 0},
      {"ipv4 later fragment gets nothing", V4(a, b, kProtoUDP, Bytes(16, 0), 2), 0},
      {"ipv4 first fragment answered", V4(a, b, kProtoUDP, UDP(1, 2, 30), 0, true), 28 + 28},
      {"tcp header cut short", V4(a, b, kProtoTCP, Bytes(12, 0)), 0},
      {"tcp6 syn", V6(a6, b6, kProtoTCP, TCP(40000, 443, 9, 0, kSyn)), 60},
      {"tcp6 after hop-by-hop", V6(a6, b6, 0, Cat({Ext8(kProtoTCP), TCP(1, 2, 3, 4, kAck)}), kProtoTCP, 8), 60},
      {"udp6", V6(a6, b6, kProtoUDP, UDP(700, 800)), 48 + 52},
      {"udp6 large quotes 1000", V6(a6, b6, kProtoUDP, Cat({UDP(1, 2, 0), big6Payload})), 48 + 1000},
      {"icmpv6 echo", V6(a6, b6, 58, ICMP(128, 0, 5)), 48 + 52},
      {"icmpv6 unreachable gets nothing", V6(a6, b6, 58, ICMP(1, 0, 0)), 0},
      {"icmpv6 parameter problem gets nothing", V6(a6, b6, 58, ICMP(4, 0, 0)), 0},
      {"ipv6 later fragment gets nothing", V6(a6, b6, 44, Cat({FragHdr(kProtoUDP, 3, false), Bytes(8, 0)})), 0},
      {"ipv6 chain past end gets nothing", V6(a6, b6, 0, Bytes{17, 9}), 0},
      {"garbage", Bytes{0x12, 0x34}, 0},
  };
}

TEST(CreateRejectPacket, AnswersLikeARealHost) {
  std::array<uint8_t, kMaxRejectSize> out{};
  for (const auto& c : RejectCases()) {
    SCOPED_TRACE(c.name);
    // The result is a view into out, which each round overwrites.
    auto r = CreateRejectPacket(c.dropped, out);
    ASSERT_EQ(r.size(), c.wantLen);
    if (r.empty()) continue;
    EXPECT_EQ(r.data(), out.data());
    // The reject is parseable and is the dropped flow seen from the other end.
    Packet dropped, reply;
    ASSERT_FALSE(newPacket(c.dropped, false, dropped));
    ASSERT_FALSE(newPacket(r, true, reply));
    EXPECT_EQ(reply.LocalAddr, dropped.LocalAddr);
    EXPECT_EQ(reply.RemoteAddr, dropped.RemoteAddr);
    // Only a reset carries the flow's ports. An ICMP answer has none of its own, so it is matched
    // by its quote instead.
    if (dropped.Protocol == kProtoTCP) {
      EXPECT_EQ(reply.LocalPort, dropped.LocalPort);
      EXPECT_EQ(reply.RemotePort, dropped.RemotePort);
      continue;
    }
    // An ICMP answer quotes the head of the dropped packet, byte for byte, after 4 zero bytes.
    size_t quoteAt = (c.dropped[0] >> 4) == 4 ? 28 : 48;
    EXPECT_EQ(get32(r, quoteAt - 4), 0u);
    // The comparison reads as many bytes from the dropped packet as the quote holds, 28 for the
    // plain UDP case. The size check above keeps that within the packet.
    EXPECT_TRUE(std::equal(r.begin() + static_cast<long>(quoteAt), r.end(), c.dropped.begin()));
  }
}

// Offsets count from the start of the IPv4 packet: TCP begins at 20, so the sequence number is at
// 24, the acknowledgment at 28 and the flags at 33.
TEST(CreateRejectPacket, TCPResetNumbers) {
  std::array<uint8_t, 64> out{};
  auto syn = V4("10.42.0.7", "10.42.0.9", kProtoTCP, TCP(40000, 22, 1000, 0, kSyn));
  auto r = CreateRejectPacket(syn, out);
  ASSERT_EQ(r.size(), 40u);
  EXPECT_EQ(r[33], 0x14);  // RST+ACK
  // A segment without ACK offers no number to reuse, so the reset has sequence 0 and acknowledges
  // what was sent. SYN takes up one number: 1000 + 1 = 1001.
  EXPECT_EQ(get32(r, 24), 0u);
  EXPECT_EQ(get32(r, 28), 1001u);

  auto ack = V4("10.42.0.7", "10.42.0.9", kProtoTCP, TCP(40000, 22, 5, 777, kAck | kPsh, 10));
  r = CreateRejectPacket(ack, out);
  EXPECT_EQ(r[33], 0x04);  // RST only
  // When the dropped segment has ACK, its acknowledgment number becomes the reset's sequence
  // number, which is what the sender expects next.
  EXPECT_EQ(get32(r, 24), 777u);
  EXPECT_EQ(get32(r, 28), 0u);

  auto finData = V4("10.42.0.7", "10.42.0.9", kProtoTCP, TCP(40000, 22, 5, 0, kFin, 3));
  r = CreateRejectPacket(finData, out);
  // Three data bytes and the FIN each use a sequence number, so the acknowledgment is 9.
  EXPECT_EQ(get32(r, 28), 5u + 3 + 1);

  // Too small a buffer gives no reject rather than a short write.
  EXPECT_TRUE(CreateRejectPacket(syn, std::span(out).first(39)).empty());
  auto udp = V4("10.42.0.7", "10.42.0.9", kProtoUDP, UDP(1, 2, 20));
  // This reject needs 28 bytes of headers and 28 of quote, so 55 is one byte short and 56 on the
  // next line fits exactly.
  EXPECT_TRUE(CreateRejectPacket(udp, std::span(out).first(55)).empty());
  EXPECT_EQ(CreateRejectPacket(udp, std::span(out).first(56)).size(), 56u);
}

// --- outside check with tshark --------------------------------------------------------------------

bool HaveTshark() { return std::system("command -v tshark >/dev/null 2>&1") == 0; }

void WritePcap(const std::string& path, const std::vector<Bytes>& pkts) {
  std::ofstream f(path, std::ios::binary);
  // Integers go out in host byte order. The reader works out the order from the magic number,
  // which is why that must be written first.
  auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  u32(0xa1b2c3d4);
  u16(2);
  // Format version 2.4, followed by the time zone offset, the timestamp accuracy and the longest
  // captured length.
  u16(4);
  u32(0);
  u32(0);
  u32(65535);
  u32(101);  // raw IP
  for (size_t i = 0; i < pkts.size(); ++i) {
    // The packet's index serves as its time in seconds, with zero microseconds, so the capture
    // does not depend on the clock.
    u32(static_cast<uint32_t>(i));
    u32(0);
    // Captured length, then original length. They are equal because no packet is cut.
    u32(static_cast<uint32_t>(pkts[i].size()));
    u32(static_cast<uint32_t>(pkts[i].size()));
    f.write(reinterpret_cast<const char*>(pkts[i].data()), static_cast<std::streamsize>(pkts[i].size()));
  }
}

// Collects standard output only. A command that cannot start gives an empty string and the exit
// status is dropped, so the caller has to judge the text itself.
std::string RunCmd(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// A field tshark prints in decimal or 0x-hex; a blank (absent) field is not 0.
unsigned long Num(const std::string& s) { return s.empty() ? ~0ul : std::stoul(s, nullptr, 0); }

// Keeps empty fields, also trailing ones.
std::vector<std::string> Split(const std::string& s, char sep) {
  // Starts with one field, so an empty string gives one empty field and "a;;" gives three.
  std::vector<std::string> out(1);
  for (char ch : s) {
    if (ch == sep) {
      out.emplace_back();
    } else {
      out.back() += ch;
    }
  }
  return out;
}

TEST(CreateRejectPacket, TsharkAgreesWithEveryField) {
  if (!HaveTshark()) GTEST_SKIP() << "tshark not installed";
  std::vector<Bytes> rejects;
  std::vector<const char*> names;
  std::array<uint8_t, kMaxRejectSize> out{};
  for (const auto& c : RejectCases()) {
    auto r = CreateRejectPacket(c.dropped, out);
    if (r.empty()) continue;
    // Copied because the next round reuses out.
    rejects.emplace_back(r.begin(), r.end());
    names.push_back(c.name);
  }
  // A writable array, since mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/velmor_fw_pcap_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string pcap = std::string(dir) + "/rejects.pcap";
  WritePcap(pcap, rejects);

  // The order of the -e options fixes the indexes used below, from f[0] for ip.version to f[35]
  // for icmpv6.reserved, so new fields belong at the end. Taking only the first occurrence matters
  // for ICMP answers: their quote holds a second IP header, whose addresses would otherwise be
  // listed too.
  std::string cmd =
      "tshark -n -r " + pcap +
      " -o ip.check_checksum:TRUE -o tcp.check_checksum:TRUE -o udp.check_checksum:TRUE"
      " -T fields -E separator=';' -E occurrence=f"
      " -e ip.version -e ip.hdr_len -e ip.len -e ip.ttl -e ip.proto -e ip.src -e ip.dst -e ip.checksum.status"
      " -e ipv6.plen -e ipv6.nxt -e ipv6.hlim -e ipv6.src -e ipv6.dst"
      " -e tcp.srcport -e tcp.dstport -e tcp.seq_raw -e tcp.ack_raw -e tcp.flags -e tcp.hdr_len -e tcp.window_size_value"
      " -e tcp.checksum.status -e icmp.type -e icmp.code -e icmp.checksum.status -e icmpv6.type -e icmpv6.code"
      " -e icmpv6.checksum.status -e ip.id -e ip.flags -e ip.dsfield -e ip.frag_offset -e ipv6.tclass -e ipv6.flow"
      " -e tcp.urgent_pointer -e icmp.unused -e icmpv6.reserved 2>/dev/null";
  std::string text = RunCmd(cmd);
  auto lines = Split(text, '\n');
  // Output ends with a newline, which Split turns into one extra empty line.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  ASSERT_EQ(lines.size(), rejects.size()) << text;

  size_t k = 0;
  for (const auto& c : RejectCases()) {
    // Builds the rejects again in the same order and with the same skip as above, so line k
    // belongs to this case.
    auto r = CreateRejectPacket(c.dropped, out);
    if (r.empty()) continue;
    SCOPED_TRACE(c.name);
    auto f = Split(lines[k++], ';');
    ASSERT_GE(f.size(), 36u) << text;
    Packet dropped;
    ASSERT_FALSE(newPacket(c.dropped, false, dropped));
    // Addresses swapped: the reject goes from the dropped packet's destination to its source.
    bool v4 = (c.dropped[0] >> 4) == 4;
    if (v4) {
      EXPECT_EQ(f[0], "4");
      EXPECT_EQ(f[1], "20");
      EXPECT_EQ(f[2], std::to_string(r.size()));
      EXPECT_EQ(f[3], "64");
      EXPECT_EQ(f[5], dropped.RemoteAddr.String());
      EXPECT_EQ(f[6], dropped.LocalAddr.String());
      EXPECT_EQ(f[7], "1") << "ip checksum";
      // Size stands in for the protocol: in this table a 40-byte reject is a reset, and the
      // smallest IPv4 ICMP answer has 52 bytes.
      EXPECT_EQ(f[4], r.size() == 40 ? "6" : "1");
      // Num turns a missing field into the largest value, so a blank cannot pass as zero.
      EXPECT_EQ(Num(f[27]), 0u) << "ip id";
      EXPECT_EQ(Num(f[28]), 0u) << "ip flags";
      EXPECT_EQ(Num(f[29]), 0u) << "tos";
      EXPECT_EQ(f[30], "0") << "fragment offset";
    } else {
      // The IPv6 payload length leaves out the fixed 40-byte header.
      EXPECT_EQ(f[8], std::to_string(r.size() - 40));
      EXPECT_EQ(f[9], r.size() == 60 ? "6" : "58");
      EXPECT_EQ(Num(f[31]), 0u) << "traffic class";
      EXPECT_EQ(Num(f[32]), 0u) << "flow label";
      EXPECT_EQ(f[10], "64");
      EXPECT_EQ(f[11], dropped.RemoteAddr.String());
      EXPECT_EQ(f[12], dropped.LocalAddr.String());
    }
    // Relies on no ICMP answer in the table being 40 or 60 bytes long; a new case with such a size
    // would be checked as TCP.
    if (r.size() == 40 || r.size() == 60) {
      size_t t = r.size() - 20;
      EXPECT_EQ(f[13], std::to_string(dropped.RemotePort));
      EXPECT_EQ(f[14], std::to_string(dropped.LocalPort));
      EXPECT_EQ(f[15], std::to_string(get32(r, t + 4)));
      EXPECT_EQ(f[16], std::to_string(get32(r, t + 8)));
      EXPECT_TRUE(f[17] == "0x0004" || f[17] == "0x0014") << f[17];
      EXPECT_EQ(f[18], "20");
      EXPECT_EQ(f[19], "0");
      EXPECT_EQ(f[20], "1") << "tcp checksum";
      EXPECT_EQ(f[33], "0") << "urgent pointer";
    } else if (v4) {
      // Type 3 with code 13 is destination unreachable, communication administratively prohibited.
      // ICMPv6 says the same with type 1 and code 1.
      EXPECT_EQ(f[21], "3");
      EXPECT_EQ(f[22], "13");
      EXPECT_EQ(f[23], "1") << "icmp checksum";
      EXPECT_EQ(f[34], "00000000") << "icmp unused";
    } else {
      EXPECT_EQ(f[24], "1");
      EXPECT_EQ(f[25], "1");
      EXPECT_EQ(f[26], "1") << "icmpv6 checksum";
      EXPECT_EQ(f[35], "00000000") << "icmpv6 unused";
    }
  }
  // The file goes first because rmdir removes only an empty directory.
  std::remove(pcap.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace tovek::velmor::firewall
