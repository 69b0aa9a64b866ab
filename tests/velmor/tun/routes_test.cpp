/*
 * Pins down how route settings are read from YAML and how traffic is shared among several
 * gateways. The parse helper runs ParseRoutes and then ParseUnsafeRoutes on one document and
 * returns a single list or the first error, which the first two tests compare with exact messages
 * and values. The last test works on gateways directly: CalculateBucketsForGateways must run
 * before BalancePacket can choose one.
 */
#include "velmor/tun/routes.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace tovek::velmor::tun {
namespace {

const std::vector<Prefix> kNets = {Prefix::MustParse("10.42.0.7/16")};

// Entries of tun.routes come first in the result, followed by those of tun.unsafe_routes, so tests
// can index them by position. An error in tun.routes hides any in tun.unsafe_routes.
Result<std::vector<Route>> parse(const std::string& doc) {
  config::C c{Logger()};
  if (Error e = c.LoadString(doc)) return e;
  auto r = ParseRoutes(c, kNets);
  if (!r) return r.error();
  auto u = ParseUnsafeRoutes(c, kNets);
  if (!u) return u.error();
  r->insert(r->end(), u->begin(), u->end());
  return r;
}

TEST(Routes, RefusesMalformedEntriesWithTheirMessages) {
  struct Case {
    const char* doc;
    const char* err;
  };
  // Entries and gateways are numbered from 1 in the messages, so a bad second gateway shows as
  // via[2]. The two lists have opposite rules: a tun.routes entry must lie inside the VPN
  // networks, an unsafe route must not. The limits are tested from just outside: 499 for an MTU
  // whose minimum is 500, -1 for a metric and 0 for a weight.
  const Case kCases[] = {
      {"tun: {routes: 5}", "tun.routes is not an array"},
      {"tun: {routes: [5]}", "entry 1 in tun.routes is invalid"},
      {"tun: {routes: [{route: 10.42.1.0/24}]}", "entry 1.mtu in tun.routes is not present"},
      {"tun: {routes: [{mtu: 1.5, route: 10.42.1.0/24}]}", "entry 1.mtu in tun.routes is not an integer: 1.5"},
      {"tun: {routes: [{mtu: 499, route: 10.42.1.0/24}]}", "entry 1.mtu in tun.routes is below 500: 499"},
      {"tun: {routes: [{mtu: 1400}]}", "entry 1.route in tun.routes is not present"},
      {"tun: {routes: [{mtu: 1400, route: nope}]}",
       "entry 1.route in tun.routes failed to parse: netip.ParsePrefix(\"nope\"): no '/'"},
      {"tun: {routes: [{mtu: 1400, route: 10.0.0.0/8}]}",
       "entry 1.route in tun.routes is not contained within the configured vpn networks; route: 10.0.0.0/8, networks: "
       "[10.42.0.7/16]"},
      {"tun: {unsafe_routes: {a: 1}}", "tun.unsafe_routes is not an array"},
      {"tun: {unsafe_routes: [x]}", "entry 1 in tun.unsafe_routes is invalid"},
      {"tun: {unsafe_routes: [{route: 192.168.1.0/24, via: 10.42.0.1, mtu: x}]}",
       "entry 1.mtu in tun.unsafe_routes is not an integer: x"},
      {"tun: {unsafe_routes: [{route: 192.168.1.0/24, via: 10.42.0.1, mtu: 100}]}",
       "entry 1.mtu in tun.unsafe_routes is below 500: 100"},
      {"tun: {unsafe_routes: [{route: 192.168.1.0/24, via: 10.42.0.1, metric: y}]}",
       "entry 1.metric in tun.unsafe_routes is not an integer: y"},
      {"tun: {unsafe_routes: [{route: 192.168.1.0/24, via: 10.42.0.1, metric: -1}]}",
       "entry 1.metric in tun.unsafe_routes is not in range (0-2147483647) : -1"},
      {"tun: {unsafe_routes: [{route: 192.168.1.0/24}]}", "entry 1.via in tun.unsafe_routes is not present"},
      {"tun: {unsafe_routes: [{route: 192.168.1.0/24, via: bad}]}",
       "entry 1.via in tun.unsafe_routes failed to parse address: ParseAddr(\"bad\"): unable to parse IP"},
      {"tun: {unsafe_routes: [{route: 192.168.1.0/24, via: [5]}]}", "entry 1 in tun.unsafe_routes[1].via is invalid"},
      {"tun: {unsafe_routes: [{route: 192.168.1.0/24, via: [{weight: 1}]}]}",
       "entry .gateway in tun.unsafe_routes[1].via[1] is not present"},
      {"tun: {unsafe_routes: [{route: 192.168.1.0/24, via: [{gateway: 5}]}]}",
       "entry .gateway in tun.unsafe_routes[1].via[1] is not a string"},
      {"tun: {unsafe_routes: [{route: 192.168.1.0/24, via: [{gateway: 10.42.0.1}, {gateway: zz}]}]}",
       "entry .gateway in tun.unsafe_routes[1].via[2] failed to parse address: ParseAddr(\"zz\"): unable to parse IP"},
      {"tun: {unsafe_routes: [{route: 192.168.1.0/24, via: [{gateway: 10.42.0.1, weight: w}]}]}",
       "entry .weight in tun.unsafe_routes[1].via[1] is not an integer"},
      {"tun: {unsafe_routes: [{route: 192.168.1.0/24, via: [{gateway: 10.42.0.1, weight: 0}]}]}",
       "entry .weight in tun.unsafe_routes[1].via[1] is not in range (1-2147483647) : 0"},
      {"tun: {unsafe_routes: [{route: 192.168.1.0/24, via: 5}]}",
       "entry 1.via in tun.unsafe_routes is not a string or list of gateways: found int"},
      {"tun: {unsafe_routes: [{route: 192.168.1.0/24, via: 10.42.0.1, install: yes}]}",
       "entry 1.install in tun.unsafe_routes is not a boolean: yes"},
      {"tun: {unsafe_routes: [{via: 10.42.0.1}]}", "entry 1.route in tun.unsafe_routes is not present"},
      {"tun: {unsafe_routes: [{via: 10.42.0.1, route: 1.2.3}]}",
       "entry 1.route in tun.unsafe_routes failed to parse: netip.ParsePrefix(\"1.2.3\"): no '/'"},
      {"tun: {unsafe_routes: [{via: 10.42.0.1, route: 10.42.3.0/24}]}",
       "entry 1.route in tun.unsafe_routes is contained within the configured vpn networks; route: 10.42.3.0/24, "
       "network: 10.42.0.7/16"},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1 << ": " << kCases[i].doc);
    auto r = parse(kCases[i].doc);
    // Stops here on success, as there would be no error to read below.
    ASSERT_FALSE(r.ok());
    // The full text is compared, so rewording a message in the parser means changing it here too.
    EXPECT_EQ(r.error().Message(), kCases[i].err);
  }
}

TEST(Routes, ParsesNumbersGivenAsTextAndDefaults) {
  // Quoted numbers are accepted for mtu, weight and metric, and F counts as a boolean, unlike the
  // `yes` refused above. An unsafe route may give an MTU of 0 although 1 to 499 are below the
  // minimum.
  auto r = parse(R"(tun:
  routes: [{mtu: "9000", route: 10.42.5.0/24}]
  unsafe_routes:
    - {route: 192.168.1.0/24, via: 10.42.0.1, mtu: 0}
    - {route: 192.168.2.0/24, via: [{gateway: 10.42.0.2, weight: "5"}], metric: "5", install: F}
)");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ((*r)[0].MTU, 9000);
  // Install is true when the entry does not mention it.
  EXPECT_TRUE((*r)[0].Install);
  EXPECT_TRUE((*r)[0].Via.empty());
  EXPECT_EQ((*r)[1].MTU, 0);  // the device default is filled in later
  // A plain address in `via` becomes a list of one gateway with weight 1.
  EXPECT_EQ(GatewaysString((*r)[1].Via), "{addr: 10.42.0.1, weight: 1}");
  EXPECT_EQ((*r)[2].Metric, 5);
  EXPECT_FALSE((*r)[2].Install);
  EXPECT_EQ((*r)[2].Via[0].weight(), 5);
  // The metric is part of the text for the route that sets one, and is left out for the route
  // without it.
  EXPECT_EQ((*r)[2].String(), "192.168.2.0/24 metric: 5");
  EXPECT_EQ((*r)[1].String(), "192.168.1.0/24");
}

TEST(Routes, BucketsSplitTheHashSpaceByWeight) {
  // Weights 1 and 3 add up to 4, so the gateways should get a quarter and three quarters of the
  // flows.
  Gateways g{{Addr::MustParse("10.42.0.1"), 1}, {Addr::MustParse("10.42.0.2"), 3}};
  EXPECT_FALSE(BalancePacket(1, 2, g).ok);  // not computed yet
  CalculateBucketsForGateways(g);
  // Bounds are inclusive and add up in list order over 2^31 values: 1/4 of them ends at 536870911,
  // and 4/4 at 2147483647. The last bound must reach the top, or some hashes would match no
  // gateway.
  EXPECT_EQ(g[0].bucketUpperBound(), (int64_t{1} << 29) - 1);
  EXPECT_EQ(g[1].bucketUpperBound(), (int64_t{1} << 31) - 1);

  // The fixed seed gives the same ports on every run, so the share measured below cannot vary by
  // chance.
  std::mt19937 rng(7);
  int first = 0;
  constexpr int kFlows = 40000;
  for (int i = 0; i < kFlows; ++i) {
    uint16_t lp = static_cast<uint16_t>(rng()), rp = static_cast<uint16_t>(rng());
    auto b = BalancePacket(lp, rp, g);
    ASSERT_TRUE(b.ok);
    EXPECT_EQ(BalancePacket(lp, rp, g).addr, b.addr);  // one flow, one gateway
    if (b.addr == g[0].addr()) ++first;
  }
  // About 10000 of the 40000 flows should pick the first gateway; 9200 to 10800 pass. Random
  // spread is near 0.002, so a miss points to the hash or the bounds.
  EXPECT_NEAR(static_cast<double>(first) / kFlows, 0.25, 0.02);
}

}  // namespace
}  // namespace tovek::velmor::tun
