/*
 * Pins down the address types: Addr, AddrPort as an address with a port, and Prefix as an address
 * with a bit length. Many of the tests walk a table of texts, parse each one, and compare the
 * printed result or the exact error message, so the wording of errors is part of what is checked.
 * The rest cover ordering, hashing, stepping, socket address conversion and prefix matching. An
 * IPv4 address and its IPv6-mapped form are different values until Unmap is called.
 */
#include "velmor/util/netip.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

namespace tovek::velmor {
namespace {

TEST(Addr, ParsesAndPrintsCanonicalForms) {
  struct Case {
    const char* in;
    const char* out;
    int bits;
  };
  const Case kCases[] = {
      {"10.42.0.7", "10.42.0.7", 32},
      {"0.0.0.0", "0.0.0.0", 32},
      {"255.255.255.255", "255.255.255.255", 32},
      {"::", "::", 128},
      {"::1", "::1", 128},
      {"2001:DB8::1", "2001:db8::1", 128},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 128},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", 128},
      {"1:0:1:0:1:0:1:0", "1:0:1:0:1:0:1:0", 128},
      {"1::", "1::", 128},
      {"::ffff:10.42.0.7", "::ffff:10.42.0.7", 128},
      {"::ffff:a2a:7", "::ffff:10.42.0.7", 128},
      {"::1.2.3.4", "::102:304", 128},
      {"fe80::1%eth0", "fe80::1%eth0", 128},
      {"1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8", 128},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1 << " " << kCases[i].in);
    auto a = Addr::Parse(kCases[i].in);
    ASSERT_TRUE(a) << a.error().Message();
    EXPECT_EQ(a->String(), kCases[i].out);
    EXPECT_EQ(a->BitLen(), kCases[i].bits);
    EXPECT_EQ(Addr::MustParse(a->String()), *a) << "printing round-trips";
  }
}

TEST(Addr, RefusesMalformedTextWithReason) {
  struct Case {
    const char* in;
    const char* err;
  };
  // The (at ...) part quotes the input left when parsing stopped, so 1..2.3 reports ".2.3". Eight
  // groups around a :: are refused because no zero group is left for it to stand for; seven groups
  // without one are too short.
  const Case kCases[] = {
      {"", R"(ParseAddr(""): unable to parse IP)"},
      {"abc", R"(ParseAddr("abc"): unable to parse IP)"},
      {"1.2.3", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"1.2.3.4.5", R"(ParseAddr("1.2.3.4.5"): IPv4 address too long)"},
      {"1.2.3.256", R"(ParseAddr("1.2.3.256"): IPv4 field has value >255)"},
      {"01.2.3.4", R"(ParseAddr("01.2.3.4"): IPv4 field has octet with leading zero)"},
      {"1..2.3", R"(ParseAddr("1..2.3"): IPv4 field must have at least one digit (at ".2.3"))"},
      {"1.2.3.4%eth0", R"(ParseAddr("1.2.3.4%eth0"): unexpected character (at "%eth0"))"},
      {"%eth0", R"(ParseAddr("%eth0"): missing IPv6 address)"},
      {"fe80::1%", R"(ParseAddr("fe80::1%"): zone must be a non-empty string)"},
      {"1::2::3", R"(ParseAddr("1::2::3"): multiple :: in address (at ":3"))"},
      {"12345::", R"(ParseAddr("12345::"): each group must have 4 or less digits (at "12345::"))"},
      {"1:2:3:4:5:6:7", R"(ParseAddr("1:2:3:4:5:6:7"): address string too short)"},
      {"1:2:3:4:5:6:7:8:9", R"(ParseAddr("1:2:3:4:5:6:7:8:9"): trailing garbage after address (at "9"))"},
      {"1:2:3:4::5:6:7:8", R"(ParseAddr("1:2:3:4::5:6:7:8"): the :: must expand to at least one field of zeros)"},
      {"1:2:", R"(ParseAddr("1:2:"): colon must be followed by more characters (at ":"))"},
      {"1.2.3.4:", R"(ParseAddr("1.2.3.4:"): unexpected character (at ":"))"},
      {"1:2:3:1.2.3.4", R"(ParseAddr("1:2:3:1.2.3.4"): embedded IPv4 address must replace the final 2 fields of the address (at "1.2.3.4"))"},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    auto a = Addr::Parse(kCases[i].in);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().Message(), kCases[i].err);
  }
}

TEST(Addr, MappedFormStaysIPv6UntilUnmapped) {
  Addr m = Addr::MustParse("::ffff:10.42.0.7");
  EXPECT_TRUE(m.Is6());
  EXPECT_TRUE(m.Is4In6());
  EXPECT_NE(m, Addr::V4(10, 42, 0, 7));
  // Unmap changes just mapped addresses; 2001:db8::1 comes back as it was.
  EXPECT_EQ(m.Unmap(), Addr::V4(10, 42, 0, 7));
  EXPECT_EQ(m.Unmap().String(), "10.42.0.7");
  EXPECT_EQ(Addr::MustParse("2001:db8::1").Unmap(), Addr::MustParse("2001:db8::1"));
  // The wire form: IPv4 as ::ffff:a.b.c.d in two big-endian halves.
  Addr v4 = Addr::V4(10, 42, 0, 7);
  // Hi and Lo give the mapped form even for a plain IPv4 address: 10, 42, 0, 7 are the bytes 0A 2A
  // 00 07 after FFFF. FromHiLo returns the IPv6 form here, so it needs Unmap before it equals v4.
  EXPECT_EQ(v4.Hi(), 0u);
  EXPECT_EQ(v4.Lo(), 0x0000FFFF0A2A0007ull);
  EXPECT_EQ(Addr::FromHiLo(0, 0x0000FFFF0A2A0007ull).Unmap(), v4);
  EXPECT_EQ(v4.V4Uint32(), 0x0A2A0007u);
  EXPECT_EQ(Addr::FromV4Uint32(0x0A2A0007u), v4);
  EXPECT_EQ(Addr().String(), "invalid IP");
}

TEST(Addr, OrdersIPv4BeforeIPv6ThenByBytesThenZone) {
  std::vector<Addr> got = {Addr::MustParse("::1"),       Addr::MustParse("10.0.0.2"), Addr::MustParse("fe80::1%b"),
                           Addr::MustParse("10.0.0.1"),  Addr(),                      Addr::MustParse("fe80::1%a"),
                           Addr::MustParse("::ffff:1.1.1.1"), Addr::MustParse("fe80::1")};
  std::sort(got.begin(), got.end());
  std::vector<std::string> s;
  for (auto& a : got) s.push_back(a.String());
  EXPECT_EQ(s, (std::vector<std::string>{"invalid IP", "10.0.0.1", "10.0.0.2", "::1", "::ffff:1.1.1.1", "fe80::1",
                                         "fe80::1%a", "fe80::1%b"}));
  // All eight survive in the set, so equality tells zones apart as well as bytes.
  std::unordered_set<Addr> set(got.begin(), got.end());
  EXPECT_EQ(set.size(), got.size());
  EXPECT_TRUE(set.contains(Addr::MustParse("fe80::1%a")));
}

TEST(Addr, Classifies) {
  struct Case {
    const char* in;
    bool loopback, linkLocal, priv, multicast, global;
  };
  const Case kCases[] = {
      {"127.0.0.1", true, false, false, false, false},     {"::1", true, false, false, false, false},
      {"169.254.1.1", false, true, false, false, false},   {"fe80::1", false, true, false, false, false},
      {"10.1.2.3", false, false, true, false, true},       {"172.31.0.1", false, false, true, false, true},
      {"172.32.0.1", false, false, false, false, true},    {"192.168.1.1", false, false, true, false, true},
      {"fd00::1", false, false, true, false, true},        {"224.0.0.1", false, false, false, true, false},
      {"ff02::1", false, false, false, true, false},       {"0.0.0.0", false, false, false, false, false},
      {"255.255.255.255", false, false, false, false, false}, {"::ffff:127.0.0.1", true, false, false, false, false},
      {"198.51.100.7", false, false, false, false, true},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1 << " " << kCases[i].in);
    Addr a = Addr::MustParse(kCases[i].in);
    EXPECT_EQ(a.IsLoopback(), kCases[i].loopback);
    EXPECT_EQ(a.IsLinkLocalUnicast(), kCases[i].linkLocal);
    EXPECT_EQ(a.IsPrivate(), kCases[i].priv);
    EXPECT_EQ(a.IsMulticast(), kCases[i].multicast);
    EXPECT_EQ(a.IsGlobalUnicast(), kCases[i].global);
  }
}

TEST(Addr, StepsAndStopsAtTheEnds) {
  // The carry crosses octets and 16-bit groups. At either end of IPv4 the result is invalid; it
  // neither wraps nor moves on into IPv6.
  EXPECT_EQ(Addr::MustParse("10.0.0.255").Next().String(), "10.0.1.0");
  EXPECT_EQ(Addr::MustParse("10.0.1.0").Prev().String(), "10.0.0.255");
  EXPECT_FALSE(Addr::MustParse("255.255.255.255").Next().IsValid());
  EXPECT_FALSE(Addr::MustParse("0.0.0.0").Prev().IsValid());
  EXPECT_EQ(Addr::MustParse("::ffff").Next().String(), "::1:0");
}

TEST(AddrPort, ParsesPrintsAndRefuses) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: parse error `err`
    const char* err;
  };
  // Ports may have leading zeros, which are lost in printing, but must fit in 16 bits and have no
  // sign. Brackets are required for IPv6 and refused for IPv4. ::1:80 is itself a valid IPv6
  // address, so without brackets the port would be ambiguous.
  const Case kCases[] = {
      {"10.42.0.7:4242", "10.42.0.7:4242", ""},
      {"[2001:db8::1]:4242", "[2001:db8::1]:4242", ""},
      {"[fe80::1%eth0]:1", "[fe80::1%eth0]:1", ""},
      {"[::ffff:1.2.3.4]:80", "[::ffff:1.2.3.4]:80", ""},
      {"1.2.3.4:0080", "1.2.3.4:80", ""},
      {"1.2.3.4", nullptr, "not an ip:port"},
      {":80", nullptr, "no IP"},
      {"1.2.3.4:", nullptr, "no port"},
      {"[::1:80", nullptr, "missing ]"},
      {"1.2.3.4:65536", nullptr, R"(invalid port "65536" parsing "1.2.3.4:65536")"},
      {"1.2.3.4:-1", nullptr, R"(invalid port "-1" parsing "1.2.3.4:-1")"},
      {"[1.2.3.4]:80", nullptr, R"(invalid ip:port "[1.2.3.4]:80", square brackets can only be used with IPv6 addresses)"},
      {"::1:80", nullptr, R"(invalid ip:port "::1:80", IPv6 addresses must be surrounded by square brackets)"},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1 << " " << kCases[i].in);
    auto a = AddrPort::Parse(kCases[i].in);
    if (kCases[i].out) {
      ASSERT_TRUE(a) << a.error().Message();
      EXPECT_EQ(a->String(), kCases[i].out);
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().Message(), kCases[i].err);
    }
  }
  EXPECT_EQ(AddrPort().String(), "invalid AddrPort");
}

TEST(AddrPort, RoundTripsThroughSocketAddresses) {
  // The zone is the number 3 because sockaddr_in6 stores a numeric scope id, not an interface
  // name.
  for (const char* s : {"10.42.0.7:4242", "[2001:db8::1]:1", "[fe80::1%3]:9"}) {
    SCOPED_TRACE(s);
    AddrPort ap = AddrPort::MustParse(s);
    sockaddr_storage ss;
    socklen_t n = ap.ToSockaddr(ss);
    ASSERT_GT(n, 0u);
    auto back = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), n);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, ap);
  }
  // Dual-stack form: IPv4 written mapped, read back as the mapped IPv6 address.
  sockaddr_storage ss;
  socklen_t n = AddrPort::MustParse("10.42.0.7:4242").ToSockaddr6(ss);
  auto back = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), n);
  ASSERT_TRUE(back);
  // The socket form does not record that the address began as plain IPv4, so code that compares it
  // with one must call Unmap first.
  EXPECT_EQ(back->addr().String(), "::ffff:10.42.0.7");
  EXPECT_EQ(back->addr().Unmap(), Addr::V4(10, 42, 0, 7));
  // The buffer still holds a full address here; the length of 4 alone causes the refusal.
  EXPECT_FALSE(AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), 4));
}

TEST(Prefix, ParsesKeepsHostBitsAndRefusesZones) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: parse error `err`
    const char* err;
  };
  const Case kCases[] = {
      {"10.42.0.7/16", "10.42.0.7/16", ""},
      {"0.0.0.0/0", "0.0.0.0/0", ""},
      {"2001:db8::/32", "2001:db8::/32", ""},
      {"::ffff:10.0.0.0/104", "::ffff:10.0.0.0/104", ""},
      {"10.0.0.0", nullptr, R"(netip.ParsePrefix("10.0.0.0"): no '/')"},
      {"10.0.0.0/33", nullptr, R"(netip.ParsePrefix("10.0.0.0/33"): prefix length out of range)"},
      {"10.0.0.0/08", nullptr, R"(netip.ParsePrefix("10.0.0.0/08"): bad bits after slash: "08")"},
      {"10.0.0.0/", nullptr, R"(netip.ParsePrefix("10.0.0.0/"): bad bits after slash: "")"},
      {"10.0.0.0/+8", nullptr, R"(netip.ParsePrefix("10.0.0.0/+8"): bad bits after slash: "+8")"},
      {"fe80::%eth0/64", nullptr, R"(netip.ParsePrefix("fe80::%eth0/64"): IPv6 zones cannot be present in a prefix)"},
      {"x/8", nullptr, R"(netip.ParsePrefix("x/8"): ParseAddr("x"): unable to parse IP)"},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1 << " " << kCases[i].in);
    auto p = Prefix::Parse(kCases[i].in);
    if (kCases[i].out) {
      ASSERT_TRUE(p) << p.error().Message();
      EXPECT_EQ(p->String(), kCases[i].out);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Message(), kCases[i].err);
    }
  }
  EXPECT_EQ(Prefix::MustParse("10.42.0.7/16").Masked().String(), "10.42.0.0/16");
  // The last byte ff is bits 120 to 127, so a length of 121 keeps its top bit alone and leaves 80.
  EXPECT_EQ(Prefix::MustParse("2001:db8::ff/121").Masked().String(), "2001:db8::80/121");
  // The constructor answers a length that is too long with an invalid Prefix, and it drops a zone.
  // Parse refuses a zone instead, and ToPrefix returns an error with a reason.
  EXPECT_EQ(Prefix(Addr::V4(1, 2, 3, 4), 33).String(), "invalid Prefix");
  EXPECT_FALSE(Prefix(Addr::MustParse("fe80::1%eth0"), 64).addr().HasZone());
  EXPECT_TRUE(Prefix::MustParse("10.0.0.1/32").IsSingleIP());
  auto tooLong = Addr::V4(1, 2, 3, 4).ToPrefix(33);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().Message(), "prefix length 33 too large for IPv4");
}

TEST(Prefix, ContainsOnlySameFamilyWithoutZone) {
  struct Case {
    const char* prefix;
    const char* addr;
    bool contains;
  };
  // In 2001:db8::/33 the 33rd bit is the top bit of the third group: it is clear in 7fff and set
  // in 8000. A length of 0 still matches one family alone, and a mapped address counts as IPv6. A
  // zone prevents the match even when the bits agree.
  const Case kCases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.42.0.7/16", "10.42.200.1", true},  // host bits of the prefix do not matter
      {"10.0.0.0/8", "11.0.0.0", false},
      {"0.0.0.0/0", "1.2.3.4", true},
      {"0.0.0.0/0", "::1", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"::/0", "10.0.0.1", false},
      {"fe80::/10", "fe80::1", true},
      {"fe80::/10", "fe80::1%eth0", false},
      {"2001:db8::/33", "2001:db8:8000::", false},
      {"2001:db8::/33", "2001:db8:7fff::", true},
      {"10.0.0.1/32", "10.0.0.1", true},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    EXPECT_EQ(Prefix::MustParse(kCases[i].prefix).Contains(Addr::MustParse(kCases[i].addr)), kCases[i].contains);
  }
  EXPECT_FALSE(Prefix().Contains(Addr::V4(1, 2, 3, 4)));
  EXPECT_TRUE(Prefix::MustParse("10.0.0.0/8").Overlaps(Prefix::MustParse("10.1.0.0/16")));
  EXPECT_FALSE(Prefix::MustParse("10.0.0.0/16").Overlaps(Prefix::MustParse("10.1.0.0/16")));
  EXPECT_FALSE(Prefix::MustParse("0.0.0.0/0").Overlaps(Prefix::MustParse("::/0")));
}

TEST(Prefix, SortsByAddressThenLength) {
  std::vector<Prefix> got = {Prefix::MustParse("2001:db8::/32"), Prefix::MustParse("10.0.0.0/16"),
                             Prefix::MustParse("10.0.0.0/8"), Prefix::MustParse("9.0.0.0/8")};
  std::sort(got.begin(), got.end());
  std::vector<std::string> s;
  for (auto& p : got) s.push_back(fmt::format("{}", p));
  EXPECT_EQ(s, (std::vector<std::string>{"9.0.0.0/8", "10.0.0.0/8", "10.0.0.0/16", "2001:db8::/32"}));
}

}  // namespace
}  // namespace tovek::velmor
