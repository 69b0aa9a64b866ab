/*
 * Turns allow rules from the configuration into prefix tables and answers whether an address or an
 * interface name may be used. AllowList::FromValue is the shared parser: it checks a key and its
 * value, inserts the rule, and leaves finishFamily to complete both address families with a /0
 * rule. The remote list runs it for the outer list and again per overlay range; the local list
 * passes a handler that claims the interface rules. The first bad entry ends the parse with an
 * error, so a half-built list is not returned.
 */
#include "velmor/lighthouse/allow_list.h"

#include <fmt/format.h>

#include <map>
#include <optional>

namespace tovek::velmor {

std::string ConfigTypeName(const config::Value& v) {
  using K = config::Value::Kind;
  switch (v.kind()) {
    case K::Null: return "<nil>";
    case K::Bool: return "bool";
    case K::Int: return "int";
    case K::Float: return "float64";
    case K::String: return "string";
    case K::List: return "[]interface {}";
    case K::Map:
    case K::OtherMap: return "map[interface {}]interface {}";
  }
  return "<unknown>";
}

bool AllowList::Allow(const Addr& a) const {
  if (!cidrTree) return true;
  // Unmapping here matches FromValue, which stores IPv4-mapped rules as IPv4. A lookup that finds
  // no rule denies.
  const bool* v = cidrTree->Lookup(a.Unmap());
  return v != nullptr && *v;
}

namespace {

// What one family's rules said, to fill in its default.
struct familyRules {
  bool defaultSet = false;
  bool anyTrue = false;
  bool anyFalse = false;
};

Error finishFamily(std::string_view name, const familyRules& f, const Prefix& all, std::string_view allText,
                   PrefixTable<bool>::Builder& b) {
  if (f.defaultSet) return {};
  if (f.anyTrue && f.anyFalse) {
    return Errorf("config `{}` contains both true and false rules, but no default set for {}", name, allText);
  }
  // All rules allow: everything else is denied; all deny (or no rules): everything else allowed.
  b.Insert(all, !f.anyTrue);
  return {};
}

}  // namespace

Result<AllowList> AllowList::FromValue(std::string_view name, const config::Value& v, const KeyHandler& handleKey) {
  if (!v.IsMap()) return Errorf("config `{}` has invalid type: {}", name, ConfigTypeName(v));
  PrefixTable<bool>::Builder b;
  familyRules v4, v6;
  for (const auto& [key, raw] : v.AsMap()) {
    // The handler sees the key before it is parsed as a CIDR, because a key such as "interfaces"
    // would fail that parse.
    if (handleKey) {
      auto handled = handleKey(key, raw);
      if (!handled) return handled.error();
      if (*handled) continue;
    }
    std::optional<bool> allow = config::AsBool(raw);
    if (!allow) {
      return Errorf("config `{}` has invalid value (type {}): {}", name, ConfigTypeName(raw), raw.String());
    }
    auto p = Prefix::Parse(key);
    if (!p) return Error::WithCause(fmt::format("config `{}` has invalid CIDR: {}. {}", name, key, p.error()), p.error());
    Prefix masked = Prefix(p->addr().Unmap(), p->addr().Is4In6() ? p->bits() - 96 : p->bits()).Masked();
    if (!masked.IsValid()) {
      return Errorf("config `{}` has invalid CIDR: {}. {}", name, key, "prefix length out of range for IPv4");
    }
    b.Insert(masked, *allow);
    familyRules& f = masked.addr().Is4() ? v4 : v6;
    if (masked.bits() == 0) {
      f.defaultSet = true;
    } else if (*allow) {
      f.anyTrue = true;
    } else {
      f.anyFalse = true;
    }
  }
  if (auto err = finishFamily(name, v4, Prefix::MustParse("0.0.0.0/0"), "0.0.0.0/0", b)) return err;
  if (auto err = finishFamily(name, v6, Prefix::MustParse("::/0"), "::/0", b)) return err;
  return AllowList(b.Build());
}

bool RemoteAllowList::insideAllows(const Addr& vpnAddr, const Addr& underlay) const {
  // An overlay address outside the configured ranges has no inside list and is not restricted
  // here; the outer list still applies in both callers.
  const auto* inside = insideAllowLists.Lookup(vpnAddr);
  return inside == nullptr || *inside == nullptr || (*inside)->Allow(underlay);
}

bool RemoteAllowList::Allow(const Addr& vpnAddr, const Addr& underlay) const {
  return insideAllows(vpnAddr, underlay) && outer.Allow(underlay);
}

bool RemoteAllowList::AllowAll(std::span<const Addr> vpnAddrs, const Addr& underlay) const {
  // With no overlay addresses the loop does nothing and the outer list decides alone.
  if (!outer.Allow(underlay)) return false;
  for (const auto& a : vpnAddrs) {
    if (!insideAllows(a, underlay)) return false;
  }
  return true;
}

Result<std::shared_ptr<const RemoteAllowList>> RemoteAllowList::FromConfig(const config::C& c) {
  constexpr std::string_view kList = "lighthouse.remote_allow_list";
  constexpr std::string_view kRanges = "lighthouse.remote_allow_ranges";
  AllowList outer;
  if (auto v = c.Get(kList)) {
    auto l = AllowList::FromValue(kList, *v, nullptr);
    if (!l) return l.error();
    outer = std::move(*l);
  }
  PrefixTable<std::shared_ptr<const AllowList>>::Builder inside;
  if (auto v = c.Get(kRanges)) {
    if (!v->IsMap()) return Errorf("config `{}` has invalid type: {}", kRanges, ConfigTypeName(*v));
    for (const auto& [key, raw] : v->AsMap()) {
      auto p = Prefix::Parse(key);
      if (!p) {
        return Error::WithCause(fmt::format("config `{}` has invalid CIDR: {}. {}", kRanges, key, p.error()),
                                p.error());
      }
      auto l = AllowList::FromValue(fmt::format("{}.{}", kRanges, key), raw, nullptr);
      if (!l) return l.error();
      inside.Insert(p->Masked(), std::make_shared<const AllowList>(std::move(*l)));
    }
  }
  return std::make_shared<const RemoteAllowList>(std::move(outer), inside.Build());
}

bool LocalAllowList::AllowName(const std::string& name) const {
  if (nameRules.empty()) return true;
  for (const auto& r : nameRules) {
    if (std::regex_match(name, r.name)) return r.allow;
  }
  // The first rule can stand for the rest because FromConfig refuses mixed values. With only
  // "eth.*" set to true, "eth0" is allowed and "docker0" gets false.
  return !nameRules.front().allow;
}

Result<std::shared_ptr<const LocalAllowList>> LocalAllowList::FromConfig(const config::C& c) {
  constexpr std::string_view kName = "lighthouse.local_allow_list";
  auto v = c.Get(kName);
  if (!v) return std::make_shared<const LocalAllowList>();
  std::vector<NameRule> rules;
  auto handleInterfaces = [&](const std::string& key, const config::Value& raw) -> Result<bool> {
    // False hands the key back to FromValue, which then reads it as a CIDR.
    if (key != "interfaces") return false;
    if (!raw.IsMap()) {
      return Errorf("config `{}.interfaces` is invalid (type {}): {}", kName, ConfigTypeName(raw), raw.String());
    }
    std::optional<bool> first;
    for (const auto& [expr, allowRaw] : raw.AsMap()) {
      std::optional<bool> allow = config::AsBool(allowRaw);
      if (!allow) {
        return Errorf("config `{}.interfaces` has invalid value (type {}): {}", kName, ConfigTypeName(allowRaw),
                      allowRaw.String());
      }
      // AllowName derives its fallback from the first rule, which would depend on rule order if
      // values could differ.
      if (first && *first != *allow) {
        return Errorf("config `{}.interfaces` values must all be the same true/false value", kName);
      }
      first = *allow;
      // std::regex reports a bad expression by throwing; keep that inside this function.
      try {
        // The group keeps an alternation such as eth0|wlan0 inside both anchors.
        rules.push_back({std::regex("^(?:" + expr + ")$"), *allow});
      } catch (const std::regex_error& e) {
        return Errorf("config `{}.interfaces` has invalid key: {}: {}", kName, expr, e.what());
      }
    }
    return true;
  };
  auto l = AllowList::FromValue(kName, *v, handleInterfaces);
  if (!l) return l.error();
  return std::make_shared<const LocalAllowList>(std::move(*l), std::move(rules));
}

}  // namespace tovek::velmor
