/*
 * Checks the control-message codec against hand-written bytes, then the conversions between wire
 * addresses and net addresses. Tests fill a message or a byte string, pass it through Marshal or
 * Unmarshal and compare whole messages with ==, so a field lost in either direction shows up.
 * Unmarshal returns an error that tests true on failure, which is why successful decodes sit
 * inside ASSERT_FALSE. The tests share no state and can run in any order.
 */
#include "velmor/messages/messages.h"

#include <gtest/gtest.h>

namespace tovek::velmor::messages {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(VelmorMeta, HostQueryBytesAndAddress) {
  VelmorMeta m;
  m.Type = VelmorMeta::HostQuery;
  m.Details.emplace().OldVpnAddr = velmor::Addr::MustParse("10.42.0.7").V4Uint32();
  const Bytes want = {0x08, 0x01, 0x12, 0x05, 0x08, 0x87, 0x80, 0xA8, 0x51};
  EXPECT_EQ(*m.Marshal(), want);
  EXPECT_EQ(m.Size(), want.size());

  VelmorMeta got;
  ASSERT_FALSE(got.Unmarshal(want));
  EXPECT_EQ(got, m);
  auto v = got.GetDetails().GetVpnAddrAndVersion();
  EXPECT_FALSE(v.err);
  EXPECT_EQ(v.addr, velmor::Addr::MustParse("10.42.0.7"));
  EXPECT_EQ(v.version, 1);
  EXPECT_EQ(got.String(), "Type:HostQuery Details:<OldVpnAddr:170524679>");
}

TEST(VelmorMeta, RoundTripsEveryField) {
  VelmorMeta m;
  m.Type = VelmorMeta::HostUpdateNotification;
  auto& d = m.Details.emplace();
  d.V4AddrPorts = {{0x01020304, 4242}, {0x0A000001, 1}};
  d.V6AddrPorts = {{0x20010db800000000ull, 1, 4243}};
  // 0xFFFFFFFF is the largest value the element type holds and takes five varint bytes, so a
  // decoder that stops early or sign-extends would fail here.
  d.OldRelayVpnAddrs = {0x0A000001, 0xFFFFFFFF};
  d.VpnAddr = netAddrToProtoAddr(velmor::Addr::MustParse("fd00::5"));
  // The all-zero Addr must survive as a list element: the comparison below also covers the list's
  // length.
  d.RelayVpnAddrs = {netAddrToProtoAddr(velmor::Addr::MustParse("10.0.0.9")), Addr{}};
  auto b = m.Marshal();
  ASSERT_TRUE(b);
  VelmorMeta got;
  ASSERT_FALSE(got.Unmarshal(*b));
  EXPECT_EQ(got, m);

  VelmorControl c{VelmorControl::CreateRelayResponse, 7, 0xFFFFFFFF, 0x0A000002, 0x0A000003,
                  netAddrToProtoAddr(velmor::Addr::MustParse("fd00::2")), Addr{}};
  VelmorControl gotC;
  ASSERT_FALSE(gotC.Unmarshal(*c.Marshal()));
  EXPECT_EQ(gotC, c);
  // The last initialiser was a default Addr, and after the round trip the getter must still give
  // the zero address.
  EXPECT_EQ(gotC.GetRelayFromAddr(), Addr{});

  // The time needs more than 32 bits, so a decoder that narrowed it as the address fields are
  // narrowed would fail.
  VelmorPing p{VelmorPing::Reply, 1234567890123ull};
  VelmorPing gotP;
  ASSERT_FALSE(gotP.Unmarshal(*p.Marshal()));
  EXPECT_EQ(gotP, p);

  // Into a buffer of exactly the size, and refusing a smaller one.
  Bytes buf(c.Size());
  EXPECT_EQ(*c.MarshalTo(buf), buf.size());
  Bytes small(c.Size() - 1);
  EXPECT_FALSE(c.MarshalToSizedBuffer(small));
}

TEST(VelmorMeta, DecodingMergesAndAppends) {
  // OldRelayVpnAddrs as two varint fields, and packed.
  const Bytes unpacked = {0x28, 0x01, 0x28, 0x02};
  // A tag is field number times 8 plus wire type: 0x28 is field 5 as a varint, 0x2A is field 5 as
  // a length-delimited run, here of two bytes. Decoders must take both forms and append to the
  // same list.
  const Bytes packed = {0x2A, 0x02, 0x01, 0x02};
  VelmorMetaDetails a, b;
  ASSERT_FALSE(a.Unmarshal(unpacked));
  ASSERT_FALSE(b.Unmarshal(packed));
  EXPECT_EQ(a.OldRelayVpnAddrs, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(a, b);

  // Details twice: the second merges into the first; a later scalar wins; unknown fields skipped.
  const Bytes twice = {0x08, 0x01, 0x12, 0x02, 0x08, 0x05, 0x08, 0x02, 0x12, 0x04, 0x28, 0x09, 0x60, 0x01,
                       0x12, 0x04, 0x32, 0x02, 0x10, 0x07, 0x12, 0x04, 0x32, 0x02, 0x08, 0x03};
  // In order: type 1, details {field 1 = 5}, type 2, details {field 5 = 9, unknown field 12}, then
  // two details that each carry half of the nested address, low part 7 and high part 3. Merging
  // therefore has to reach into the nested address, or the second half would wipe the first.
  VelmorMeta m;
  ASSERT_FALSE(m.Unmarshal(twice));
  EXPECT_EQ(m.Type, VelmorMeta::HostQueryReply);
  EXPECT_EQ(m.GetDetails().OldVpnAddr, 5u);
  EXPECT_EQ(m.GetDetails().OldRelayVpnAddrs, (std::vector<uint32_t>{9}));
  EXPECT_EQ(m.GetDetails().GetVpnAddr(), (Addr{3, 7}));

  // A 32-bit field keeps the low 32 bits of a wider varint.
  const Bytes wide = {0x08, 0x81, 0x80, 0x80, 0x80, 0x10};  // 1 + 2^32
  VelmorMetaDetails w;
  ASSERT_FALSE(w.Unmarshal(wide));
  EXPECT_EQ(w.OldVpnAddr, 1u);

  // Unmarshal starts from scratch.
  ASSERT_FALSE(m.Unmarshal(Bytes{}));
  // Empty input is a valid encoding of the default message, so success must also clear the fields
  // left by the previous decode.
  EXPECT_EQ(m, VelmorMeta{});
}

TEST(VelmorMeta, DecoderErrors) {
  struct Case {
    Bytes in;
    const char* err;
  };
  // Each input breaks one rule, and the exact text is part of the contract. Byte 0x04 is field 0
  // with wire type 4, so the end-group check has to come before the one for field 0. Nine 0xFF and
  // 0x01 make a length of 2^64-1, negative when signed, while a tenth 0xFF runs past the ten bytes
  // a varint may take. Errors inside a nested message name that inner message.
  const Case cases[] = {
      {{0x00, 0x01}, "proto: VelmorMeta: illegal tag 0 (wire type 0)"},
      {{0x12, 0x01, 0x04}, "proto: VelmorMetaDetails: wiretype end group for non-group"},
      {{0x12, 0x02, 0x0A, 0x00}, "proto: wrong wireType = 2 for field OldVpnAddr"},
      {{0x0A, 0x00}, "proto: wrong wireType = 2 for field Type"},
      {{0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, "proto: integer overflow"},
      {{0x12, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, "proto: negative length found during unmarshaling"},
      {{0x12, 0x05, 0x08}, "unexpected EOF"},
      {{0x08}, "unexpected EOF"},
      {{0x12, 0x03, 0x32, 0x01, 0x00}, "proto: Addr: illegal tag 0 (wire type 0)"},
      {{0x12, 0x02, 0x2D, 0x00}, "proto: wrong wireType = 5 for field OldRelayVpnAddrs"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    VelmorMeta m;
    EXPECT_EQ(m.Unmarshal(cases[i].in).Message(), cases[i].err);
  }
  VelmorControl c;
  // 0x3A 0x02 opens field 7 and consumes two bytes; the trailing 0x20 is then a field 4 tag with
  // no value after it.
  EXPECT_EQ(c.Unmarshal(Bytes{0x3A, 0x02, 0x10, 0x01, 0x20}).Message(), "unexpected EOF");
  EXPECT_EQ(c.Unmarshal(Bytes{0x12, 0x00}).Message(), "proto: wrong wireType = 2 for field InitiatorRelayIndex");
}

TEST(Conversions, AddressesBetweenWireAndNet) {
  VelmorMetaDetails both;
  both.OldVpnAddr = 0x0A000001;
  both.VpnAddr = netAddrToProtoAddr(velmor::Addr::MustParse("10.0.0.2"));
  // When both forms are present the old 32-bit address wins and the version is 1.
  auto v = both.GetVpnAddrAndVersion();
  EXPECT_EQ(v.addr, velmor::Addr::MustParse("10.0.0.1"));
  EXPECT_EQ(v.version, 1);

  VelmorMetaDetails v2;
  v2.VpnAddr = netAddrToProtoAddr(velmor::Addr::MustParse("fd00::7"));
  EXPECT_EQ(v2.GetVpnAddrAndVersion().addr, velmor::Addr::MustParse("fd00::7"));
  EXPECT_EQ(v2.GetVpnAddrAndVersion().version, 2);

  // With neither address set the caller gets an error, yet the version still reads 1, so err has
  // to be checked first.
  auto none = VelmorMetaDetails{}.GetVpnAddrAndVersion();
  EXPECT_EQ(none.err.Message(), "invalid packet, malformed detailsVpnAddr");
  EXPECT_EQ(none.version, 1);

  // The low half spells ::ffff:10.42.0.7. IPv4 travels in this mapped form and is unwrapped on the
  // way in, so the result compares equal to a plain IPv4 address.
  Addr mapped{0, 0x0000FFFF0A2A0007ull};
  EXPECT_EQ(protoAddrToNetAddr(mapped), velmor::Addr::MustParse("10.42.0.7"));
  EXPECT_TRUE(protoAddrToNetAddr(mapped).Is4());
  EXPECT_EQ(netAddrToProtoAddr(velmor::Addr::MustParse("10.42.0.7")), mapped);

  VelmorMetaDetails relays;
  relays.OldRelayVpnAddrs = {0x0A000001};
  relays.RelayVpnAddrs = {netAddrToProtoAddr(velmor::Addr::MustParse("fd00::1"))};
  // Old-style relays come first, then the newer ones, each group in its own order.
  EXPECT_EQ(relays.GetRelays(),
            (std::vector<velmor::Addr>{velmor::Addr::MustParse("10.0.0.1"), velmor::Addr::MustParse("fd00::1")}));

  auto ap4 = netAddrToProtoV4AddrPort(velmor::Addr::MustParse("192.0.2.1"), 4242);
  EXPECT_EQ(protoV4AddrPortToNetAddrPort(ap4), AddrPort::MustParse("192.0.2.1:4242"));
  auto ap6 = netAddrToProtoV6AddrPort(velmor::Addr::MustParse("2001:db8::1"), 4243);
  EXPECT_EQ(protoV6AddrPortToNetAddrPort(ap6), AddrPort::MustParse("[2001:db8::1]:4243"));
  V6AddrPort mapped6{0, 0x0000FFFFC0000201ull, 80};
  EXPECT_EQ(protoV6AddrPortToNetAddrPort(mapped6), AddrPort::MustParse("192.0.2.1:80"));
}

TEST(Conversions, FindNetworkUnion) {
  struct Case {
    std::vector<const char*> prefixes;
    std::vector<const char*> addrs;
    const char* want;  // nullptr: none
  };
  const Case cases[] = {
      {{"10.1.0.0/16", "10.0.0.0/8"}, {"10.2.0.1", "10.1.0.5"}, "10.1.0.5"},
      {{"10.0.0.0/8", "10.1.0.0/16"}, {"10.2.0.1", "10.1.0.5"}, "10.2.0.1"},
      {{"192.168.0.0/16"}, {"10.2.0.1", "fd00::1"}, nullptr},
      {{"fd00::/8"}, {"10.2.0.1", "fd00::1"}, "fd00::1"},
      {{}, {"10.2.0.1"}, nullptr},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    std::vector<Prefix> ps;
    for (auto* p : cases[i].prefixes) ps.push_back(Prefix::MustParse(p));
    std::vector<velmor::Addr> as;
    for (auto* a : cases[i].addrs) as.push_back(velmor::Addr::MustParse(a));
    auto got = findNetworkUnion(ps, as);
    if (cases[i].want == nullptr) {
      EXPECT_FALSE(got);
    } else {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, velmor::Addr::MustParse(cases[i].want));
    }
  }
}

}  // namespace
}  // namespace tovek::velmor::messages
