/*
 * Turns an enrollment into an Options value and renders that value as YAML text. Options::YAML
 * splits and parses Listen first, so a bad address fails before anything is emitted, then gathers
 * the lighthouses and writes every section through one emitter, with rules and textList supplying
 * the repeated shapes. Keys are written in sorted order and the host map iterates sorted, which
 * keeps the text identical for equal options; a new key has to go in at its sorted place.
 */
#include "tovekd/mesh/velmor_options.h"

#include <yaml-cpp/yaml.h>

#include <charconv>
#include <map>

#include "common/room_code.h"

namespace tovek::tovekd::mesh {
namespace {

// Brackets are already stripped from host. Either part may be empty: ":4242" gives an empty host,
// and "host:" an empty port, which parseDecimal then refuses.
struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[v6-host]:port"; the port text is not checked here.
Result<HostPort> splitHostPort(std::string_view s) {
  auto fail = [&](std::string_view why) { return Errorf("address {}: {}", s, why); };
  if (s.starts_with('[')) {
    size_t end = s.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    // This test must come before the read of s[end + 1], which would run past the end for "[::1]".
    if (end + 1 == s.size()) return fail("missing port in address");
    if (s[end + 1] != ':') return fail("missing port in address");
    std::string_view host = s.substr(1, end - 1);
    std::string_view port = s.substr(end + 2);
    if (port.find(':') != std::string_view::npos) return fail("too many colons in address");
    return HostPort{std::string(host), std::string(port)};
  }
  // Splitting at the last colon leaves any other colon in the host part, so an unbracketed
  // "::1:80" is refused instead of being read as host "::1".
  size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = s.substr(0, colon);
  if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected bracket in address");
  return HostPort{std::string(host), std::string(s.substr(colon + 1))};
}

// A decimal integer with an optional sign.
Result<int64_t> parseDecimal(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
  // Once this passes, s is not empty and holds digits after at most one sign, so the failure left
  // for from_chars is a value that doesn't fit int64_t.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Errorf("parsing {}: invalid syntax", Quote(s));
  }
  int64_t v = 0;
  // from_chars accepts a leading '-' but not '+', so "+80" is handed over as "80".
  std::string_view text = s[0] == '+' ? s.substr(1) : s;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return Errorf("parsing {}: value out of range", Quote(s));
  return v;
}

// Every text is written double-quoted: a group, address or key that happens to read as a number,
// a boolean or null must stay text in the store, and nothing from the server can change the
// document's structure.
void text(YAML::Emitter& e, std::string_view s) { e << YAML::DoubleQuoted << std::string(s); }

void textList(YAML::Emitter& e, const std::vector<std::string>& items) {
  // An empty list is written as []; the Flow setting applies to this one sequence and not to what
  // follows.
  if (items.empty()) {
    e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;
    return;
  }
  e << YAML::BeginSeq;
  for (const auto& s : items) text(e, s);
  e << YAML::EndSeq;
}

// The firewall rule list: inbound and outbound alike.
void rules(YAML::Emitter& e, const Options& o) {
  // OpenFirewall wins over Group: with both set, the single rule admits any host and the group
  // isn't mentioned.
  if (!o.OpenFirewall && o.Group.empty()) {
    e << YAML::Flow << YAML::BeginSeq << YAML::EndSeq;  // nothing is admitted
    return;
  }
  e << YAML::BeginSeq << YAML::BeginMap;
  // Keys in sorted order, as everywhere in the document.
  if (o.OpenFirewall) {
    e << YAML::Key << "host" << YAML::Value;
    text(e, "any");
  } else {
    e << YAML::Key << "group" << YAML::Value;
    text(e, o.Group);
  }
  e << YAML::Key << "port" << YAML::Value;
  text(e, "any");
  e << YAML::Key << "proto" << YAML::Value;
  text(e, "any");
  e << YAML::EndMap << YAML::EndSeq;
}

}  // namespace

Result<std::string> Options::YAML() const {
  auto hp = splitHostPort(Listen);
  if (!hp) return Wrapf(hp.error(), "listen {}", Quote(Listen));
  auto port = parseDecimal(hp->port);
  if (!port) return Wrapf(port.error(), "listen port {}", Quote(hp->port));

  // A later lighthouse with the same overlay address replaces an earlier one.
  std::map<std::string, std::vector<std::string>> staticHostMap;
  // Keeps the order of Lighthouses, while the map sorts by overlay address.
  std::vector<std::string> hosts;
  for (const auto& lh : Lighthouses) {
    staticHostMap[lh.OverlayIP] = lh.Endpoints;
    hosts.push_back(lh.OverlayIP);
  }
  // A lighthouse lists no hosts to report to, yet static_host_map below still carries the
  // endpoints of the others.
  if (AmLighthouse) hosts.clear();

  // Emitter errors show up in good() and exceptions are caught below, so both reach the caller as
  // an Error.
  try {
    YAML::Emitter e;
    e << YAML::BeginMap;

    e << YAML::Key << "firewall" << YAML::Value << YAML::BeginMap;
    e << YAML::Key << "inbound" << YAML::Value;
    rules(e, *this);
    e << YAML::Key << "outbound" << YAML::Value;
    rules(e, *this);
    e << YAML::EndMap;

    e << YAML::Key << "lighthouse" << YAML::Value << YAML::BeginMap;
    e << YAML::Key << "am_lighthouse" << YAML::Value << AmLighthouse;
    e << YAML::Key << "hosts" << YAML::Value;
    textList(e, hosts);
    e << YAML::Key << "interval" << YAML::Value << kLighthouseInterval;
    e << YAML::EndMap;

    e << YAML::Key << "listen" << YAML::Value << YAML::BeginMap;
    e << YAML::Key << "host" << YAML::Value;
    text(e, hp->host);
    // The parsed number is written, not its text: "+0080" comes out as 80.
    e << YAML::Key << "port" << YAML::Value << *port;
    e << YAML::EndMap;

    e << YAML::Key << "logging" << YAML::Value << YAML::BeginMap;
    e << YAML::Key << "level" << YAML::Value;
    text(e, "info");
    e << YAML::EndMap;

    e << YAML::Key << "pki" << YAML::Value << YAML::BeginMap;
    e << YAML::Key << "ca" << YAML::Value;
    text(e, CA);
    e << YAML::Key << "cert" << YAML::Value;
    text(e, Cert);
    e << YAML::Key << "key" << YAML::Value;
    {
      // The emitter needs the key as a string; this extra copy is overwritten as soon as it has
      // been written.
      std::string key(reinterpret_cast<const char*>(Key.data()), Key.size());
      text(e, key);
      WipeText(key);
    }
    e << YAML::EndMap;

    e << YAML::Key << "punchy" << YAML::Value << YAML::BeginMap;
    e << YAML::Key << "punch" << YAML::Value << true;
    e << YAML::Key << "respond" << YAML::Value << true;
    e << YAML::EndMap;

    e << YAML::Key << "relay" << YAML::Value << YAML::BeginMap;
    e << YAML::Key << "am_relay" << YAML::Value << AmRelay;
    // On a lighthouse the relays key is left out altogether, whereas another device without relays
    // gets an empty list.
    if (!AmLighthouse) {
      e << YAML::Key << "relays" << YAML::Value;
      textList(e, Relays);
    }
    e << YAML::Key << "use_relays" << YAML::Value << true;
    e << YAML::EndMap;

    e << YAML::Key << "routines" << YAML::Value << kRoutines;

    e << YAML::Key << "static_host_map" << YAML::Value;
    if (staticHostMap.empty()) {
      e << YAML::Flow << YAML::BeginMap << YAML::EndMap;
    } else {
      e << YAML::BeginMap;
      for (const auto& [ip, endpoints] : staticHostMap) {
        e << YAML::Key;
        text(e, ip);
        e << YAML::Value;
        textList(e, endpoints);
      }
      e << YAML::EndMap;
    }

    e << YAML::Key << "tun" << YAML::Value << YAML::BeginMap;
    e << YAML::Key << "dev" << YAML::Value;
    text(e, Dev);
    e << YAML::Key << "disabled" << YAML::Value << TunDisabled;
    e << YAML::Key << "drop_local_broadcast" << YAML::Value << false;
    e << YAML::Key << "drop_multicast" << YAML::Value << false;
    e << YAML::Key << "mode" << YAML::Value;
    text(e, std::string(kTunMode));
    e << YAML::Key << "mtu" << YAML::Value << kTunMTU;
    e << YAML::EndMap;

    e << YAML::EndMap;
    // Checked before the text is copied, so a document cut short by an emitter error is never
    // returned.
    if (!e.good()) return Errorf("encode velmor config: {}", e.GetLastError());
    std::string out(e.c_str(), e.size());
    out.push_back('\n');
    return out;
  } catch (const std::exception& ex) {
    return Errorf("encode velmor config: {}", ex.what());
  }
}

Options meshOptions(const api::EnrollResponse& enrollment, std::string_view privateKeyPEM) {
  // AmLighthouse, AmRelay, TunDisabled and OpenFirewall aren't set here and keep their default of
  // false.
  Options o;
  o.CA = enrollment.CA;
  o.Cert = enrollment.Certificate;
  o.Key = SecretBytes(std::span(reinterpret_cast<const uint8_t*>(privateKeyPEM.data()), privateKeyPEM.size()));
  o.Lighthouses = enrollment.Lighthouses;
  o.Relays = enrollment.Relays;
  o.Listen = std::string(kDefaultListen);
  o.Dev = std::string(kDefaultDev);
  // Without a room, or with an empty code, Group stays empty; as OpenFirewall is false too, rules
  // then writes an empty list in both directions and nothing is admitted.
  if (enrollment.Room && !enrollment.Room->Code.empty()) o.Group = RoomGroup(enrollment.Room->Code);
  return o;
}

void WipeText(std::string& s) {
  // Has to run before clear(), which sets the size to 0 and would leave an empty span to wipe.
  WipeBytes(std::span(reinterpret_cast<uint8_t*>(s.data()), s.size()));
  s.clear();
}

}  // namespace tovek::tovekd::mesh
