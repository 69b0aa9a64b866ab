// Configured overlay routes: tun.routes (own MTU inside the overlay networks) and
// tun.unsafe_routes (networks behind other overlay hosts), their gateways, and the flow balancing
// over several gateways (ECMP buckets).
//
// Plain values; parsing reads a configuration store and allocates, balancing allocates nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "velmor/config/config.h"
#include "velmor/util/netip.h"

namespace tovek::velmor::tun {

inline constexpr int64_t kMaxRouteValue = 2147483647;  // metric and weight upper bound
inline constexpr int kMinRouteMTU = 500;

class Gateway {
 public:
  Gateway() = default;
  Gateway(Addr addr, int32_t weight) : addr_(addr), weight_(weight) {}

  Addr addr() const { return addr_; }
  int32_t weight() const { return weight_; }
  int64_t bucketUpperBound() const { return bucketUpperBound_; }
  // "{addr: 10.0.0.1, weight: 3}"
  std::string String() const;

  friend bool operator==(const Gateway&, const Gateway&) = default;

 private:
  friend void CalculateBucketsForGateways(std::vector<Gateway>& gws);
  Addr addr_;
  int32_t weight_ = 1;
  int64_t bucketUpperBound_ = -1;  // -1 until computed
};

using Gateways = std::vector<Gateway>;

// Members joined by ", ".
std::string GatewaysString(const Gateways& g);

// Gives each gateway its bucket: ((w1 + ... + wi) * 2^31 + W/2) / W - 1 for total weight W, so the
// last bound is 2^31 - 1 and gateway i takes a share wi/W of the 31-bit hash space.
void CalculateBucketsForGateways(Gateways& gws);

// The gateway for one flow, from its ports (local, remote as seen from this node): a bucket lookup
// on a 31-bit mix of the ports, so a flow always takes the same gateway. ok is false when the
// buckets were not computed (then index hash mod n is used). `gws` must not be empty.
struct Balanced {
  Addr addr;
  bool ok;
};
Balanced BalancePacket(uint16_t localPort, uint16_t remotePort, const Gateways& gws);

struct Route {
  int MTU = 0;     // 0 = the device default
  int Metric = 0;  // 0 = none
  Prefix Cidr;
  Gateways Via;    // empty for tun.routes
  bool Install = true;

  // The prefix, then " metric: N" when the metric is not 0.
  std::string String() const;
  // Prefix, metric, MTU and Install equal (gateways are not compared).
  bool Equal(const Route& o) const {
    return Cidr == o.Cidr && Metric == o.Metric && MTU == o.MTU && Install == o.Install;
  }
};

// tun.routes: each entry {mtu, route}; routes must lie inside one of `networks`. Absent key: none.
Result<std::vector<Route>> ParseRoutes(const config::C& c, const std::vector<Prefix>& networks);
// tun.unsafe_routes: each entry {route, via, mtu?, metric?, install?}; routes must not lie inside
// any of `networks`. Absent key: none.
Result<std::vector<Route>> ParseUnsafeRoutes(const config::C& c, const std::vector<Prefix>& networks);

}  // namespace tovek::velmor::tun
