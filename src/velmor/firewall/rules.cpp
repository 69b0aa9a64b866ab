// Reading firewall rules from the configuration store. The rule language is checked here, rule
// by rule, before anything reaches the tables; the first bad rule ends the load.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <charconv>

#include "velmor/firewall/firewall.h"

namespace tovek::velmor::firewall {

namespace {

using config::Value;

// One rule as written in the configuration; every key read as text.
struct rule {
  // Keys are kept as written; a missing key is empty text, so the checks below treat "not given"
  // and "given as empty" as one case.
  std::string Port, Code, Proto, Host, Cidr, LocalCidr, CAName, CASha;
  std::vector<std::string> Groups;
};

std::string groupList(const std::vector<std::string>& g) { return fmt::format("[{}]", fmt::join(g, " ")); }

std::string toString(const config::Map& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second.String();
}

// Turns one list entry into a rule without judging its port, proto or prefixes. That is left to
// AddFirewallRulesFromConfig, which also puts the table name and rule index in front of errors
// from here.
Result<rule> convertRule(const Logger& l, const Value& v, std::string_view table, size_t i) {
  if (v.kind() != Value::Kind::Map) return Error::New("could not parse rule");
  const config::Map& m = v.AsMap();
  rule r;
  r.Code = toString(m, "code");
  r.Port = toString(m, "port");
  r.Proto = toString(m, "proto");
  r.Host = toString(m, "host");
  r.Cidr = toString(m, "cidr");
  r.LocalCidr = toString(m, "local_cidr");
  r.CAName = toString(m, "ca_name");
  r.CASha = toString(m, "ca_sha");

  std::string singleGroup;
  // `group` ends up as one text. A list is tolerated when it holds exactly one entry: ["ops"]
  // becomes "ops" with a warning, while [] and ["a", "b"] are errors.
  if (const Value* g = v.Find("group")) {
    if (g->IsList()) {
      const auto& list = g->AsList();
      if (list.size() > 1) {
        return Error::New("group should contain a single value, an array with more than one entry was provided");
      }
      if (list.empty()) return Error::New("group should contain a single value, an empty array was provided");
      l.Warn("group was an array with a single value, converting to simple value", {{"table", table}, {"rule", i}});
      singleGroup = list[0].String();
    } else {
      singleGroup = g->String();
    }
  }

  // A lone value is taken as a list of one. In a real list each entry must itself be text, so a
  // nested list or map is refused rather than converted.
  if (const Value* gs = v.Find("groups")) {
    if (gs->IsList()) {
      for (const auto& e : gs->AsList()) {
        if (e.kind() != Value::Kind::String) return Error::New("groups should be a list of text values");
        r.Groups.push_back(e.ScalarText());
      }
    } else {
      r.Groups.push_back(gs->String());
    }
  }

  // Both spellings end in r.Groups, so later code looks at one field. An empty `group` counts as
  // not given and does not clash with `groups`.
  if (!singleGroup.empty()) {
    if (!r.Groups.empty()) return Error::New("only one of group or groups should be defined, both provided");
    r.Groups.push_back(singleGroup);
  }
  return r;
}

// "" when the rule is sound, else the first finding.
std::string sanityCheck(const rule& r) {
  // The findings below are about groups, host and cidr getting in each other's way, so a rule
  // selected just by local_cidr or a CA leaves here, even with a code set.
  if (r.Groups.empty() && r.Host.empty() && r.Cidr.empty()) return {};
  // groupsHaveAny is true for [any, ops] and groupsAreAny just for [any]. The first makes the
  // other groups pointless, the second a host or cidr given beside it.
  bool groupsHaveAny = std::find(r.Groups.begin(), r.Groups.end(), "any") != r.Groups.end();
  bool groupsAreAny = r.Groups.size() == 1 && r.Groups[0] == "any";
  std::string gl = groupList(r.Groups);
  if (groupsHaveAny && r.Groups.size() > 1) {
    return fmt::format("groups spec [{}] contains the group '\"any\". This rule will ignore the other groups specified",
                       gl);
  }
  if (r.Host == "any" && !r.Groups.empty()) {
    return fmt::format("groups specified as {}, but host=any will match any host, regardless of groups", gl);
  }
  if (r.Host == "any" && !r.Cidr.empty()) {
    return fmt::format("cidr specified as {}, but host=any will match any host, regardless of cidr", r.Cidr);
  }
  if (groupsAreAny && !r.Host.empty() && r.Host != "any") {
    return fmt::format("groups spec [{}] contains the group '\"any\". This rule will ignore the specified host {}", gl,
                       r.Host);
  }
  if (groupsAreAny && !r.Cidr.empty()) {
    return fmt::format("groups spec [{}] contains the group '\"any\". This rule will ignore the specified cidr {}", gl,
                       r.Cidr);
  }
  if (!r.Code.empty()) {
    return fmt::format(
        "code specified as [{}]. Support for 'code' will be dropped in a future release, as it has never been "
        "functional",
        r.Code);
  }
  return {};
}

// A decimal port; `what` prefixes the message ("", "beginning range ", "ending range ").
Result<int32_t> parsePortNumber(std::string_view s, std::string_view what) {
  // Checking for digits first makes a sign, space or letter report "was not a number"; what
  // remains can fail by size alone. 70000 parses but exceeds 65535, and a number beyond 64 bits
  // sets ec; both give the range error.
  bool digits = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!digits) return Errorf("{}was not a number; `{}`", what, s);
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size() || v > 65535) {
    return Errorf("{}out of range [0,65535]; `{}`", what, s);
  }
  return static_cast<int32_t>(v);
}

// Returns a view into the same text, not a copy. Just the space character is cut; a tab stays and
// then fails the digit check.
std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace

// Accepts the words any and fragment, one number, or two numbers around a dash: "443" gives 443 to
// 443, "80 - 90" gives 80 to 90. Spaces are trimmed just around the ends of a range, so " 443" is
// refused. Empty text is refused too, which makes a port mandatory wherever this is called.
Result<PortRange> parsePort(std::string_view s) {
  if (s == "any") return PortRange{kPortAny, kPortAny};
  if (s == "fragment") return PortRange{kPortFragment, kPortFragment};
  auto dash = s.find('-');
  if (dash == std::string_view::npos) {
    auto p = parsePortNumber(s, "");
    if (!p) return p.error();
    return PortRange{*p, *p};
  }
  // The split is at the first dash: "1-2-3" leaves "2-3" as the end, which is not a number, and
  // "-5" leaves an empty start.
  std::string_view a = trimSpaces(s.substr(0, dash)), b = trimSpaces(s.substr(dash + 1));
  if (a.empty() || b.empty()) return Errorf("appears to be a range but could not be parsed; `{}`", s);
  auto start = parsePortNumber(a, "beginning range ");
  if (!start) return start.error();
  // Parsed before the test for 0, so "0-x" is still an error while "0-100" becomes the any-port
  // rule.
  auto end = parsePortNumber(b, "ending range ");
  if (!end) return end.error();
  // A range starting at 0 is the any-port rule.
  if (*start == kPortAny) return PortRange{kPortAny, kPortAny};
  return PortRange{*start, *end};
}

// Loads the table of one direction into fw. Rules go in one at a time, so after an error fw
// already holds those before the bad one and should be thrown away, as NewFirewallFromConfig does.
// Rule numbers in messages count from 0.
Error AddFirewallRulesFromConfig(const Logger& l, bool inbound, const config::C& c, FirewallInterface& fw) {
  std::string_view table = inbound ? "firewall.inbound" : "firewall.outbound";
  auto raw = c.Get(table);
  // A table that is not configured is valid and adds no rules.
  if (!raw) return {};
  if (!raw->IsList()) return Errorf("{} failed to parse, should be an array of rules", table);

  const auto& list = raw->AsList();
  for (size_t i = 0; i < list.size(); ++i) {
    auto converted = convertRule(l, list[i], table, i);
    if (!converted) return Errorf("{} rule #{}; {}", table, i, converted.error().Message());
    const rule& r = *converted;

    if (!r.Code.empty() && !r.Port.empty()) {
      return Errorf("{} rule #{}; only one of port or code should be provided", table, i);
    }
    // Proto and port do not say who a rule is for; without this check a forgotten host or group
    // would reach AddRule with every selector empty.
    if (r.Host.empty() && r.Groups.empty() && r.Cidr.empty() && r.LocalCidr.empty() && r.CAName.empty() &&
        r.CASha.empty()) {
      return Errorf("{} rule #{}; at least one of host, group, cidr, local_cidr, ca_name, or ca_sha must be provided",
                    table, i);
    }

    bool isCode = !r.Code.empty();
    // Code and port go through the same parser into the same range; isCode remembers which key to
    // name in the error.
    const std::string& sPort = isCode ? r.Code : r.Port;
    uint8_t proto = 0;
    PortRange ports;
    if (r.Proto == "any") {
      proto = kProtoAny;
    } else if (r.Proto == "tcp") {
      proto = kProtoTCP;
    } else if (r.Proto == "udp") {
      proto = kProtoUDP;
    } else if (r.Proto == "icmp") {
      proto = kProtoICMP;
      if (!sPort.empty()) l.Warn("ignoring port specification for ICMP firewall rule", {{"port", sPort}});
    } else {
      return Errorf("{} rule #{}; proto was not understood; `{}`", table, i, r.Proto);
    }
    // For ICMP the range keeps its default value, and a port text that would not parse is no
    // error. For the other protocols a missing port fails here.
    if (proto != kProtoICMP) {
      auto p = parsePort(sPort);
      if (!p) return Errorf("{} rule #{}; {} {}", table, i, isCode ? "code" : "port", p.error().Message());
      ports = *p;
    }

    // The parsed prefix is dropped, since AddRule takes the text; parsing here yields an error
    // that names the key. "any" is not a prefix and has to bypass the parser.
    if (!r.Cidr.empty() && r.Cidr != "any") {
      if (auto p = Prefix::Parse(r.Cidr); !p) {
        return Errorf("{} rule #{}; cidr did not parse; {}", table, i, p.error().Message());
      }
    }
    if (!r.LocalCidr.empty() && r.LocalCidr != "any") {
      if (auto p = Prefix::Parse(r.LocalCidr); !p) {
        return Errorf("{} rule #{}; local_cidr did not parse; {}", table, i, p.error().Message());
      }
    }

    // Findings are just logged; the rule is still added.
    if (std::string w = sanityCheck(r); !w.empty()) {
      l.Warn("firewall rule sanity check", {{"table", table}, {"rule", i}, {"warning", w}});
    }

    if (auto err = fw.AddRule(inbound, proto, ports.start, ports.end, r.Groups, r.Host, r.Cidr, r.LocalCidr, r.CAName,
                              r.CASha)) {
      return Errorf("{} rule #{}; `{}`", table, i, err.Message());
    }
  }
  return {};
}

Result<std::unique_ptr<Firewall>> NewFirewallFromConfig(Logger l, const pki::CertState& cs, const config::C& c,
                                                        metrics::Registry* reg) {
  // The v2 certificate wins when both are present.
  const auto& own = cs.v2Cert != nullptr ? cs.v2Cert : cs.v1Cert;
  if (own == nullptr) return Error::New("no certificate to build the firewall for");
  auto fw = NewFirewall(l, c.GetDuration("firewall.conntrack.tcp_timeout", kDefaultTCPTimeout),
                        c.GetDuration("firewall.conntrack.udp_timeout", kDefaultUDPTimeout),
                        c.GetDuration("firewall.conntrack.default_timeout", kDefaultTimeout), *own, reg);
  // Set before the rules are loaded, so the setting is in place by the time AddRule runs.
  fw->setDefaultLocalCIDRAny(c.GetBool("firewall.default_local_cidr_any", false));

  // Yields true for reject. A missing key reads as drop without a warning; other text, even
  // "Reject" with a capital, warns and also means drop.
  auto action = [&](std::string_view key, std::string_view warning) {
    std::string a = c.GetString(key, "drop");
    if (a == "reject") return true;
    if (a != "drop") l.Warn(warning, {{"action", a}});
    return false;
  };
  fw->InboundSendReject = action("firewall.inbound_action", "invalid firewall.inbound_action, defaulting to `drop`");
  fw->OutboundSendReject = action("firewall.outbound_action", "invalid firewall.outbound_action, defaulting to `drop`");

  // An error in either table ends the build and destroys the partly filled firewall with fw, so
  // the caller gets both tables in full or an error.
  if (auto err = AddFirewallRulesFromConfig(l, false, c, *fw)) return err;
  if (auto err = AddFirewallRulesFromConfig(l, true, c, *fw)) return err;
  return fw;
}

}  // namespace tovek::velmor::firewall
