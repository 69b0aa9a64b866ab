// Allow lists for underlay addresses: which addresses peers may be reached at (the remote list,
// optionally refined per overlay range) and which of this node's own addresses and interfaces
// it advertises (the local list).
//
// Built from configuration on start-up and on every reload, never changed afterwards: the
// lighthouse publishes each new list whole, so any task reads a list without a lock. A
// default-constructed list allows everything.
#pragma once

#include <memory>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "velmor/config/config.h"
#include "velmor/util/netip.h"
#include "velmor/util/prefix_table.h"

namespace tovek::velmor {

class AllowList {
 public:
  AllowList() = default;
  explicit AllowList(PrefixTable<bool> t) : cidrTree(std::make_shared<const PrefixTable<bool>>(std::move(t))) {}

  // No table allows everything; otherwise the longest matching rule decides (an IPv4-mapped
  // address is looked up as IPv4).
  bool Allow(const Addr& a) const;

  // A map from CIDR to allow (a boolean or "y", "yes", "n", "no"). Each family without a /0
  // rule gets the opposite of its rules' common value (allowed when it has none); rules of both
  // values without a /0 rule are refused. `name` is the key the error texts show. `handleKey`
  // (may be null) claims keys that are not CIDRs: it returns true when it took the key, or an
  // error.
  using KeyHandler = std::function<Result<bool>(const std::string& key, const config::Value& v)>;
  static Result<AllowList> FromValue(std::string_view name, const config::Value& v, const KeyHandler& handleKey);

 private:
  std::shared_ptr<const PrefixTable<bool>> cidrTree;  // null: everything allowed
};

class RemoteAllowList {
 public:
  RemoteAllowList() = default;
  RemoteAllowList(AllowList outer, PrefixTable<std::shared_ptr<const AllowList>> inside)
      : outer(std::move(outer)), insideAllowLists(std::move(inside)) {}

  // The inside list of the longest overlay prefix containing `vpnAddr` (if any), then the outer
  // list, must allow `underlay`.
  bool Allow(const Addr& vpnAddr, const Addr& underlay) const;
  // The outer list, and the inside list of every one of `vpnAddrs`, must allow `underlay`.
  bool AllowAll(std::span<const Addr> vpnAddrs, const Addr& underlay) const;
  // The outer list alone.
  bool AllowUnknownVpnAddr(const Addr& underlay) const { return outer.Allow(underlay); }

  // From lighthouse.remote_allow_list and lighthouse.remote_allow_ranges (either may be unset).
  static Result<std::shared_ptr<const RemoteAllowList>> FromConfig(const config::C& c);

 private:
  bool insideAllows(const Addr& vpnAddr, const Addr& underlay) const;

  AllowList outer;
  PrefixTable<std::shared_ptr<const AllowList>> insideAllowLists;
};

class LocalAllowList {
 public:
  struct NameRule {
    std::regex name;  // anchored at both ends
    bool allow;
  };

  LocalAllowList() = default;
  LocalAllowList(AllowList l, std::vector<NameRule> rules) : list(std::move(l)), nameRules(std::move(rules)) {}

  bool Allow(const Addr& a) const { return list.Allow(a); }
  // No rules allow every name; else the first matching rule decides, and a name no rule matches
  // gets the opposite of the first rule's value.
  bool AllowName(const std::string& name) const;

  // From lighthouse.local_allow_list, which may also hold "interfaces": a map from name regular
  // expression to allow, all with the same value.
  static Result<std::shared_ptr<const LocalAllowList>> FromConfig(const config::C& c);

 private:
  AllowList list;
  std::vector<NameRule> nameRules;
};

// The type of a configuration value as error texts name it ("string", "bool", "int", ...).
std::string ConfigTypeName(const config::Value& v);

}  // namespace tovek::velmor
