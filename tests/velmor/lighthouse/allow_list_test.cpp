/*
 * Builds allow lists from short YAML texts and checks what they let through, or which error a bad
 * text gives. Remote lists decide by the address a peer is reached at and can be refined by ranges
 * of overlay addresses; local lists decide by address and by interface name. In both, rules of one
 * kind set the default to the opposite value. Each case loads its own config, so no state passes
 * between them, and results are asserted before the list or error is read.
 */
#include "velmor/lighthouse/allow_list.h"

#include <gtest/gtest.h>

#include "velmor/config/config.h"
#include "velmor/lighthouse/fakes.h"

namespace tovek::velmor {
namespace {

using lhtest::LoadConfig;

TEST(AllowList, RulesAndFamilyDefaults) {
  struct Probe {
    const char* addr;
    bool allowed;
  };
  struct Case {
    const char* yaml;
    std::vector<Probe> probes;
  };
  const Case kCases[] = {
      // Only denials: everything else of the family is allowed, the other family untouched.
      {"lighthouse: {remote_allow_list: {10.0.0.0/8: false}}",
       {{"10.1.2.3", false}, {"11.0.0.1", true}, {"192.168.0.1", true}, {"2001:db8::1", true}}},
      // Only allowances: everything else of that family is denied.
      {"lighthouse: {remote_allow_list: {192.168.0.0/16: true}}",
       {{"192.168.4.4", true}, {"10.0.0.1", false}, {"2001:db8::1", true}}},
      // Mixed with an explicit default; the longest prefix wins; texts y/n count.
      {"lighthouse: {remote_allow_list: {0.0.0.0/0: n, 10.0.0.0/8: yes, 10.42.0.0/16: no, \"::/0\": true, "
       "\"fd00::/8\": false}}",
       {{"10.1.1.1", true}, {"10.42.1.1", false}, {"8.8.8.8", false}, {"fd00::1", false}, {"2001:db8::1", true}}},
      // An IPv4-mapped rule applies to plain IPv4 addresses.
      {"lighthouse: {remote_allow_list: {\"::ffff:10.0.0.0/104\": false}}", {{"10.9.9.9", false}, {"11.0.0.1", true}}},
      // No list: everything allowed.
      {"lighthouse: {}", {{"10.0.0.1", true}, {"::1", true}}},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    auto c = LoadConfig(kCases[i].yaml);
    auto ral = RemoteAllowList::FromConfig(*c);
    ASSERT_TRUE(ral) << ral.error().Message();
    for (const auto& p : kCases[i].probes) {
      SCOPED_TRACE(p.addr);
      EXPECT_EQ((*ral)->AllowUnknownVpnAddr(Addr::MustParse(p.addr)), p.allowed);
    }
  }
}

// Mixed true and false rules leave the default open, so the family must state one itself; the
// first two cases show that this is required for each family separately. Values must be booleans
// or texts that read as one, so the number 1 is refused.
TEST(AllowList, ConfigurationErrors) {
  struct Case {
    const char* yaml;
    const char* err;
  };
  const Case kCases[] = {
      {"lighthouse: {remote_allow_list: {10.0.0.0/8: false, 192.168.0.0/16: true}}",
       "config `lighthouse.remote_allow_list` contains both true and false rules, but no default set for 0.0.0.0/0"},
      {"lighthouse: {remote_allow_list: {\"fd00::/8\": false, \"fe00::/8\": true}}",
       "config `lighthouse.remote_allow_list` contains both true and false rules, but no default set for ::/0"},
      {"lighthouse: {remote_allow_list: [10.0.0.0/8]}",
       "config `lighthouse.remote_allow_list` has invalid type: []interface {}"},
      {"lighthouse: {remote_allow_list: {10.0.0.0/8: maybe}}",
       "config `lighthouse.remote_allow_list` has invalid value (type string): maybe"},
      {"lighthouse: {remote_allow_ranges: {10.42.0.0/16: {10.0.0.0/8: 1}}}",
       "config `lighthouse.remote_allow_ranges.10.42.0.0/16` has invalid value (type int): 1"},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    auto c = LoadConfig(kCases[i].yaml);
    auto ral = RemoteAllowList::FromConfig(*c);
    ASSERT_FALSE(ral);
    EXPECT_EQ(ral.error().Message(), kCases[i].err);
  }
  auto c = LoadConfig("lighthouse: {remote_allow_list: {nonsense: true}}");
  auto ral = RemoteAllowList::FromConfig(*c);
  ASSERT_FALSE(ral);
  // Compared by its start only, since the parser's own detail follows. Calling rfind with position
  // 0 tests for a prefix.
  EXPECT_EQ(ral.error().Message().rfind("config `lighthouse.remote_allow_list` has invalid CIDR: nonsense. ", 0), 0u)
      << ral.error().Message();
}

// An inside range applies when the peer's overlay address falls within it, and adds to the outer
// list without replacing it. An address must pass both.
TEST(AllowList, InsideRangesRefineTheOuterList) {
  auto c = LoadConfig(R"(
lighthouse:
  remote_allow_list: {172.16.0.0/12: false}
  remote_allow_ranges:
    10.42.1.0/24: {192.168.0.0/16: false}
)");
  auto ral = RemoteAllowList::FromConfig(*c);
  ASSERT_TRUE(ral) << ral.error().Message();
  const Addr inRange = Addr::MustParse("10.42.1.5"), outside = Addr::MustParse("10.42.2.5");
  const Addr lan = Addr::MustParse("192.168.1.1"), corp = Addr::MustParse("172.16.0.1"),
             pub = Addr::MustParse("198.51.100.1");
  EXPECT_FALSE((*ral)->Allow(inRange, lan));
  EXPECT_TRUE((*ral)->Allow(outside, lan));
  EXPECT_FALSE((*ral)->Allow(outside, corp));  // the outer list still applies
  // Both lists hold only denials, so an address that matches neither is allowed by default.
  EXPECT_TRUE((*ral)->Allow(inRange, pub));
  const Addr both[] = {outside, inRange};
  // One refusing overlay address is enough: inRange denies lan although outside allows it. With
  // the span cut to its first element, only outside is asked.
  EXPECT_FALSE((*ral)->AllowAll(both, lan));
  EXPECT_TRUE((*ral)->AllowAll(std::span<const Addr>(both, 1), lan));
  // Without a known overlay address no inside range can apply, so lan passes here although inRange
  // refuses it.
  EXPECT_TRUE((*ral)->AllowUnknownVpnAddr(lan));
}

// Patterns must match the whole name: docker.* leaves xdocker0 alone, and eth[0-9]+ does not match
// a bare eth. Names that match nothing get the opposite of the rules' value, and with no interface
// rules any name is allowed.
TEST(LocalAllowList, InterfaceNames) {
  struct Case {
    const char* yaml;
    std::vector<std::pair<const char*, bool>> names;
  };
  const Case kCases[] = {
      {"lighthouse: {local_allow_list: {interfaces: {\"docker.*\": false}}}",
       {{"docker0", false}, {"eth0", true}, {"xdocker0", true}}},
      {"lighthouse: {local_allow_list: {interfaces: {\"eth[0-9]+\": true, wlan0: true}}}",
       {{"eth12", true}, {"wlan0", true}, {"wlan1", false}, {"eth", false}}},
      {"lighthouse: {local_allow_list: {10.0.0.0/8: false}}", {{"anything", true}}},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    auto c = LoadConfig(kCases[i].yaml);
    auto lal = LocalAllowList::FromConfig(*c);
    ASSERT_TRUE(lal) << lal.error().Message();
    for (const auto& [name, allowed] : kCases[i].names) EXPECT_EQ((*lal)->AllowName(name), allowed) << name;
  }
  // The interfaces key sits among the address ranges and must not be read as one. The two sets are
  // judged apart, so allowing only eth0 does not turn the address default into a denial.
  auto c = LoadConfig("lighthouse: {local_allow_list: {interfaces: {eth0: true}, 10.0.0.0/8: false}}");
  auto lal = LocalAllowList::FromConfig(*c);
  ASSERT_TRUE(lal);
  EXPECT_FALSE((*lal)->Allow(Addr::MustParse("10.1.1.1")));
  EXPECT_TRUE((*lal)->Allow(Addr::MustParse("192.168.1.1")));
}

// Interface rules have no way to state a default, so mixed values are refused outright instead of
// asking for one.
TEST(LocalAllowList, InterfaceErrors) {
  struct Case {
    const char* yaml;
    const char* prefix;
  };
  const Case kCases[] = {
      {"lighthouse: {local_allow_list: {interfaces: {eth0: true, wlan0: false}}}",
       "config `lighthouse.local_allow_list.interfaces` values must all be the same true/false value"},
      {"lighthouse: {local_allow_list: {interfaces: [eth0]}}",
       "config `lighthouse.local_allow_list.interfaces` is invalid (type []interface {}): [eth0]"},
      {"lighthouse: {local_allow_list: {interfaces: {eth0: 2}}}",
       "config `lighthouse.local_allow_list.interfaces` has invalid value (type int): 2"},
      {"lighthouse: {local_allow_list: {interfaces: {\"eth(\": true}}}",
       "config `lighthouse.local_allow_list.interfaces` has invalid key: eth(: "},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    auto c = LoadConfig(kCases[i].yaml);
    auto lal = LocalAllowList::FromConfig(*c);
    ASSERT_FALSE(lal);
    // Matches the start of the message, because the invalid pattern's text is followed by the
    // detail of the regex error.
    EXPECT_EQ(lal.error().Message().rfind(kCases[i].prefix, 0), 0u) << lal.error().Message();
  }
}

}  // namespace
}  // namespace tovek::velmor
