/*
 * Turns the tun.routes and tun.unsafe_routes settings into Route lists and spreads flows over a
 * route's weighted gateways. Both parsers stop at the first bad entry and return its error instead
 * of a partial list; entries are numbered from 1 in the messages. parseVia reads the gateways and
 * their weights but does not compute bucket bounds. CalculateBucketsForGateways has to run on a
 * gateway list before BalancePacket can follow the weights, and again whenever the weights change.
 */
#include "velmor/tun/routes.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace tovek::velmor::tun {

namespace {

using config::Value;

// A number given as an integer or as decimal text. Fractions and anything else are refused.
std::optional<int64_t> asInt(const Value& v) {
  // Floats and booleans are refused by kind, before their text is looked at.
  if (v.kind() != Value::Kind::Int && v.kind() != Value::Kind::String) return std::nullopt;
  std::string_view s = v.ScalarText();
  // std::from_chars does not accept a leading plus sign, so "+1300" needs it removed.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  int64_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The end check refuses text with a numeric start, such as "1300x" or "1.5"; overflow is
  // reported through ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return out;
}

// The names the "found %T" message gives a value's type.
std::string_view typeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null: return "nil";
    case Value::Kind::Bool: return "bool";
    case Value::Kind::Int: return "int";
    case Value::Kind::Float: return "float64";
    case Value::Kind::String: return "string";
    case Value::Kind::List: return "list";
    case Value::Kind::Map:
    case Value::Kind::OtherMap: return "map";
  }
  return "unknown";
}

std::string networksString(const std::vector<Prefix>& networks) {
  std::string out = "[";
  for (size_t i = 0; i < networks.size(); ++i) {
    if (i) out += ' ';
    networks[i].AppendTo(out);
  }
  return out + "]";
}

// A route lies inside a network when the network holds its address and is not more specific.
bool within(const Prefix& network, const Prefix& route) {
  return network.Contains(route.addr()) && network.bits() <= route.bits();
}

// Only these exact spellings count; "yes" or "tRUE" gives nullopt, which the caller reports as an
// error.
std::optional<bool> parseInstall(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// A key set to null is treated as if it were absent, so callers need a single check.
const Value* field(const Value& m, std::string_view key) {
  const Value* v = m.Find(key);
  return v != nullptr && !v->IsNull() ? v : nullptr;
}

// Accepts one address as a string, which gets weight 1, or a list of maps with a required gateway
// and an optional weight. `n` is the route entry's number, used only in messages.
Result<Gateways> parseVia(const Value& via, size_t n) {
  Gateways gws;
  if (via.kind() == Value::Kind::String) {
    auto a = Addr::Parse(via.ScalarText());
    if (!a) return Errorf("entry {}.via in tun.unsafe_routes failed to parse address: {}", n, a.error());
    gws.emplace_back(*a, 1);
    return gws;
  }
  if (via.kind() != Value::Kind::List) {
    return Errorf("entry {}.via in tun.unsafe_routes is not a string or list of gateways: found {}", n,
                  typeName(via));
  }
  const auto& list = via.AsList();
  for (size_t j = 0; j < list.size(); ++j) {
    size_t g = j + 1;
    if (!list[j].IsMap()) return Errorf("entry {} in tun.unsafe_routes[{}].via is invalid", n, g);
    const Value* gw = field(list[j], "gateway");
    if (gw == nullptr) return Errorf("entry .gateway in tun.unsafe_routes[{}].via[{}] is not present", n, g);
    if (gw->kind() != Value::Kind::String) {
      return Errorf("entry .gateway in tun.unsafe_routes[{}].via[{}] is not a string", n, g);
    }
    auto a = Addr::Parse(gw->ScalarText());
    if (!a) {
      return Errorf("entry .gateway in tun.unsafe_routes[{}].via[{}] failed to parse address: {}", n, g, a.error());
    }
    int64_t weight = 1;
    if (const Value* w = field(list[j], "weight")) {
      auto wi = asInt(*w);
      if (!wi) return Errorf("entry .weight in tun.unsafe_routes[{}].via[{}] is not an integer", n, g);
      // Zero and negative weights are refused here; CalculateBucketsForGateways casts weights to
      // unsigned and would turn a negative one into a huge share.
      if (*wi < 1 || *wi > kMaxRouteValue) {
        return Errorf("entry .weight in tun.unsafe_routes[{}].via[{}] is not in range (1-{}) : {}", n, g,
                      kMaxRouteValue, *wi);
      }
      weight = *wi;
    }
    gws.emplace_back(*a, static_cast<int32_t>(weight));
  }
  return gws;
}

}  // namespace

std::string Gateway::String() const { return fmt::format("{{addr: {}, weight: {}}}", addr_, weight_); }

std::string GatewaysString(const Gateways& g) {
  std::string out;
  for (size_t i = 0; i < g.size(); ++i) {
    if (i) out += ", ";
    out += g[i].String();
  }
  return out;
}

// Gives each gateway the inclusive upper end of its slice of 0 to 2^31 - 1, in list order. Weights
// 1 and 3 give bounds 2^29 - 1 = 536870911 and 2^31 - 1 = 2147483647, so a quarter of the range
// goes to the first.
void CalculateBucketsForGateways(Gateways& gws) {
  // 128-bit intermediates: the running sum times 2^31 does not fit 64 bits once the weights add
  // up past 2^33.
  using u128 = unsigned __int128;
  u128 total = 0;
  for (const auto& g : gws) total += static_cast<uint32_t>(g.weight_);
  // An empty list or all-zero weights would divide by zero below; the bounds are left as they
  // were.
  if (total == 0) return;
  u128 cum = 0;
  for (auto& g : gws) {
    cum += static_cast<uint32_t>(g.weight_);
    // Adding half the total rounds to the nearest bound. For the last gateway cum equals total, so
    // its bound is exactly 2^31 - 1 and no hash value is left uncovered.
    g.bucketUpperBound_ = static_cast<int64_t>((cum * (u128{1} << 31) + total / 2) / total) - 1;
  }
}

// Picks a gateway from the port pair alone, so a flow keeps its gateway while the list and bounds
// stay the same. Swapping the two ports generally gives another hash, so callers must pass them in
// a consistent order. `gws` must not be empty.
Balanced BalancePacket(uint16_t localPort, uint16_t remotePort, const Gateways& gws) {
  uint32_t x = (uint32_t{localPort} << 16) | remotePort;
  // The shifts and multiplications mix the bits so that neighbouring port numbers do not land in
  // neighbouring places of the range.
  x ^= x >> 16;
  x *= 0x21f0aaadU;
  x ^= x >> 15;
  x *= 0xd35a2d97U;
  x ^= x >> 15;
  // Keeps 31 bits, the same range the bucket bounds divide up.
  int64_t h = x & 0x7fffffff;
  for (const auto& g : gws) {
    // The first bound not below the hash wins, which relies on bounds rising in list order. With
    // weights 1 and 3, hash 536870911 takes the first gateway and 536870912 the second.
    if (h <= g.bucketUpperBound()) return {g.addr(), true};
  }
  // Reached only when no bound covers the hash, which cannot happen once the buckets were
  // calculated from a nonzero total. The choice then ignores the weights, and false tells the
  // caller so.
  return {gws[static_cast<size_t>(h) % gws.size()].addr(), false};
}

std::string Route::String() const {
  std::string s = Cidr.String();
  if (Metric != 0) s += fmt::format(" metric: {}", Metric);
  return s;
}

// Reads routes that must lie inside the overlay's own networks. Each entry needs both mtu and
// route, and mtu is checked first, so it is the one reported when both are wrong. A missing key
// gives an empty list, not an error.
Result<std::vector<Route>> ParseRoutes(const config::C& c, const std::vector<Prefix>& networks) {
  std::vector<Route> out;
  auto raw = c.Get("tun.routes");
  if (!raw) return out;
  if (!raw->IsList()) return Error::New("tun.routes is not an array");
  const auto& list = raw->AsList();
  for (size_t i = 0; i < list.size(); ++i) {
    size_t n = i + 1;
    const Value& m = list[i];
    if (!m.IsMap()) return Errorf("entry {} in tun.routes is invalid", n);
    const Value* mtuV = field(m, "mtu");
    if (mtuV == nullptr) return Errorf("entry {}.mtu in tun.routes is not present", n);
    auto mtu = asInt(*mtuV);
    if (!mtu) return Errorf("entry {}.mtu in tun.routes is not an integer: {}", n, mtuV->String());
    // An MTU of 0 is refused here as well, whereas ParseUnsafeRoutes accepts it.
    if (*mtu < kMinRouteMTU) return Errorf("entry {}.mtu in tun.routes is below 500: {}", n, *mtu);
    // The MTU ends up in a 32-bit route attribute; larger values cannot be real links.
    if (*mtu > kMaxRouteValue) return Errorf("entry {}.mtu in tun.routes is not an integer: {}", n, *mtu);
    const Value* rv = field(m, "route");
    if (rv == nullptr) return Errorf("entry {}.route in tun.routes is not present", n);
    auto p = Prefix::Parse(rv->String());
    if (!p) return Errorf("entry {}.route in tun.routes failed to parse: {}", n, p.error());
    bool inside = false;
    // One enclosing network is enough; with no networks configured, every entry is refused.
    for (const auto& net : networks) inside = inside || within(net, *p);
    if (!inside) {
      return Errorf("entry {}.route in tun.routes is not contained within the configured vpn networks; route: {}, "
                    "networks: {}",
                    n, *p, networksString(networks));
    }
    Route r;
    r.MTU = static_cast<int>(*mtu);
    r.Cidr = *p;
    r.Install = true;
    out.push_back(std::move(r));
  }
  return out;
}

// Reads routes reached through gateways, which must not lie inside the overlay's networks. via and
// route are required; mtu, metric and install are optional and leave Route's defaults in place
// when absent.
Result<std::vector<Route>> ParseUnsafeRoutes(const config::C& c, const std::vector<Prefix>& networks) {
  std::vector<Route> out;
  auto raw = c.Get("tun.unsafe_routes");
  if (!raw) return out;
  if (!raw->IsList()) return Error::New("tun.unsafe_routes is not an array");
  const auto& list = raw->AsList();
  for (size_t i = 0; i < list.size(); ++i) {
    size_t n = i + 1;
    const Value& m = list[i];
    if (!m.IsMap()) return Errorf("entry {} in tun.unsafe_routes is invalid", n);
    Route r;
    if (const Value* v = field(m, "mtu")) {
      auto mtu = asInt(*v);
      // A value above the limit gets the same message as a non-number; the check also has to
      // precede the narrowing to int below.
      if (!mtu || *mtu > kMaxRouteValue) {
        return Errorf("entry {}.mtu in tun.unsafe_routes is not an integer: {}", n, v->String());
      }
      // An explicit 0 passes, while 499 or -1 is refused.
      if (*mtu != 0 && *mtu < kMinRouteMTU) return Errorf("entry {}.mtu in tun.unsafe_routes is below 500: {}", n, *mtu);
      r.MTU = static_cast<int>(*mtu);
    }
    if (const Value* v = field(m, "metric")) {
      auto metric = asInt(*v);
      if (!metric) return Errorf("entry {}.metric in tun.unsafe_routes is not an integer: {}", n, v->String());
      if (*metric < 0 || *metric > kMaxRouteValue) {
        return Errorf("entry {}.metric in tun.unsafe_routes is not in range (0-{}) : {}", n, kMaxRouteValue, *metric);
      }
      r.Metric = static_cast<int>(*metric);
    }
    const Value* via = field(m, "via");
    if (via == nullptr) return Errorf("entry {}.via in tun.unsafe_routes is not present", n);
    auto gws = parseVia(*via, n);
    if (!gws) return gws.error();
    r.Via = std::move(*gws);
    if (const Value* v = field(m, "install")) {
      auto b = parseInstall(v->String());
      if (!b) return Errorf("entry {}.install in tun.unsafe_routes is not a boolean: {}", n, v->String());
      r.Install = *b;
    }
    const Value* rv = field(m, "route");
    if (rv == nullptr) return Errorf("entry {}.route in tun.unsafe_routes is not present", n);
    auto p = Prefix::Parse(rv->String());
    if (!p) return Errorf("entry {}.route in tun.unsafe_routes failed to parse: {}", n, p.error());
    for (const auto& net : networks) {
      if (within(net, *p)) {
        return Errorf("entry {}.route in tun.unsafe_routes is contained within the configured vpn networks; route: "
                      "{}, network: {}",
                      n, *p, net);
      }
    }
    r.Cidr = *p;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tovek::velmor::tun
