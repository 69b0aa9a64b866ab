/*
 * Checks how a table of calculated remotes, keyed by overlay network, is read from YAML and turned
 * into underlay addresses. The first test builds a valid table, looks overlay addresses up in it
 * and applies each entry found to the same address. The second builds one malformed table per case
 * and compares the complete error text. Both go through LoadConfig, which expects the YAML to
 * parse, so the errors compared come from building the table and not from reading the text.
 */
#include "velmor/lighthouse/calculated_remotes.h"

#include <gtest/gtest.h>

#include "velmor/lighthouse/fakes.h"

namespace tovek::velmor {
namespace {

using lhtest::LoadConfig;

TEST(CalculatedRemotes, HostBitsFromTheOverlayAddress) {
  auto c = LoadConfig(R"(
lighthouse:
  calculated_remotes:
    10.0.10.0/24:
      - {mask: 192.168.1.0/24, port: 4242}
      - {mask: 172.16.0.0/16, port: "4243"}
    "fd00:10::/64":
      - {mask: "2001:db8:1::/48", port: 5000}
)");
  auto t = NewCalculatedRemotesFromConfig(*c, "lighthouse.calculated_remotes");
  ASSERT_TRUE(t) << t.error().Message();
  // The line above rules out an error; this one rules out a null table, which the lookups below
  // would dereference.
  ASSERT_TRUE(*t);
  struct Case {
    const char* vpnAddr;
    std::vector<const char*> want;
  };
  const Case kCases[] = {
      {"10.0.10.182", {"192.168.1.182:4242", "172.16.10.182:4243"}},
      {"fd00:10::abcd", {"[2001:db8:1::abcd]:5000"}},
      {"10.0.11.1", {}},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    const auto* list = (*t)->Lookup(Addr::MustParse(kCases[i].vpnAddr));
    std::vector<std::string> got;
    if (list != nullptr) {
      for (const auto& r : *list) got.push_back(r.Apply(Addr::MustParse(kCases[i].vpnAddr)).String());
    }
    EXPECT_EQ(got, std::vector<std::string>(kCases[i].want.begin(), kCases[i].want.end()));
  }
  EXPECT_EQ((*(*t)->Lookup(Addr::MustParse("10.0.10.1")))[0].String(), "CalculatedRemote(mask=192.168.1.0/24 port=4242)");
}

TEST(CalculatedRemotes, ConfigurationErrors) {
  struct Case {
    const char* yaml;
    const char* err;
  };
  const Case kCases[] = {
      {"lighthouse: {calculated_remotes: [1]}", "config `lighthouse.calculated_remotes` has invalid type: []interface {}"},
      {"lighthouse: {calculated_remotes: {bogus: []}}", "config `lighthouse.calculated_remotes` has invalid CIDR: bogus"},
      {"lighthouse: {calculated_remotes: {10.0.0.0/8: 5}}",
       "config 'lighthouse.calculated_remotes.10.0.0.0/8': calculated_remotes entry has invalid type: int"},
      {"lighthouse: {calculated_remotes: {10.0.0.0/8: [x]}}",
       "config 'lighthouse.calculated_remotes.10.0.0.0/8': calculated_remotes entry: invalid type: string"},
      {"lighthouse: {calculated_remotes: {10.0.0.0/8: [{port: 1}]}}",
       "config 'lighthouse.calculated_remotes.10.0.0.0/8': calculated_remotes entry: missing mask: map[port:1]"},
      {"lighthouse: {calculated_remotes: {10.0.0.0/8: [{mask: 5, port: 1}]}}",
       "config 'lighthouse.calculated_remotes.10.0.0.0/8': calculated_remotes entry: invalid mask (type int): 5"},
      {"lighthouse: {calculated_remotes: {10.0.0.0/8: [{mask: nope, port: 1}]}}",
       "config 'lighthouse.calculated_remotes.10.0.0.0/8': calculated_remotes entry: invalid mask: nope"},
      {"lighthouse: {calculated_remotes: {10.0.0.0/8: [{mask: \"fd00::/8\", port: 1}]}}",
       "config 'lighthouse.calculated_remotes.10.0.0.0/8': calculated_remotes entry: invalid mask: fd00::/8 for cidr: "
       "10.0.0.0/8"},
      {"lighthouse: {calculated_remotes: {10.0.0.0/8: [{mask: 1.0.0.0/8}]}}",
       "config 'lighthouse.calculated_remotes.10.0.0.0/8': calculated_remotes entry: missing port: map[mask:1.0.0.0/8]"},
      {"lighthouse: {calculated_remotes: {10.0.0.0/8: [{mask: 1.0.0.0/8, port: [1]}]}}",
       "config 'lighthouse.calculated_remotes.10.0.0.0/8': calculated_remotes entry: invalid port (type []interface "
       "{}): [1]"},
      {"lighthouse: {calculated_remotes: {10.0.0.0/8: [{mask: 1.0.0.0/8, port: abc}]}}",
       "config 'lighthouse.calculated_remotes.10.0.0.0/8': calculated_remotes entry: invalid port: abc: strconv.Atoi: "
       "parsing \"abc\": invalid syntax"},
      {"lighthouse: {calculated_remotes: {10.0.0.0/8: [{mask: 1.0.0.0/8, port: 65536}]}}",
       "config 'lighthouse.calculated_remotes.10.0.0.0/8': calculated_remotes entry: invalid port: 65536"},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    auto c = LoadConfig(kCases[i].yaml);
    auto t = NewCalculatedRemotesFromConfig(*c, "lighthouse.calculated_remotes");
    // Has to stop the test on success, because the error read next exists only in a failed result.
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message(), kCases[i].err);
  }
}

}  // namespace
}  // namespace tovek::velmor
