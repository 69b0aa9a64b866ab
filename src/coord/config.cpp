/*
 * Reads the server's settings from a YAML file, checks them, and works out the lighthouse and
 * relay lists that devices are told. LoadConfigFile lays the keys it finds over the Config it is
 * given and checks little beyond types; Validate then judges the combined values. The embedded
 * lighthouse has no address setting of its own: EmbeddedLighthouseIP derives one from the network,
 * and the check and both lists use it, so they cannot disagree.
 */
#include "coord/config.h"

#include <yaml-cpp/yaml.h>

#include "velmor/hostmap/hostname_results.h"
#include "velmor/util/netip.h"

namespace tovek::coord {
namespace {

using velmor::Addr;
using velmor::Prefix;

// yaml-cpp reports problems by throwing; everything below runs inside LoadConfigFile's catch.
std::string str(const YAML::Node& n) { return n.as<std::string>(); }

// An absent key leaves `out` as it was, so the caller's value stands. Text that does not parse
// gives an error naming the key.
Error duration(const YAML::Node& n, std::string_view key, Duration& out) {
  if (!n) return Error();
  auto d = ParseDuration(n.as<std::string>());
  if (!d) return Wrapf(d.error(), "{}", key);
  out = *d;
  return Error();
}

// "host:port" with a non-empty host (unless `anyHost`) and a port from 1 to 65535.
bool hostPort(std::string_view text, bool anyHost) {
  auto hp = velmor::SplitHostPort(text);
  if (!hp || (hp->first.empty() && !anyHost)) return false;
  const std::string& port = hp->second;
  // The digit and length tests keep std::stoi from throwing, as Validate has no catch around it.
  // Five digits are at most 99999, so "70000" gets as far as the range test and fails there.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
  int n = std::stoi(port);
  return n >= 1 && n <= 65535;
}

// Devices are told the endpoints as they are written; the engine binds `listen`.
Error validateEmbedded(const Config& cfg) {
  const auto& e = cfg.embeddedLighthouse;
  if (!hostPort(e.listen, true)) return Errorf("listen {} is not address:port with a port from 1 to 65535", Quote(e.listen));
  if (e.endpoints.empty()) return Error::New("needs endpoints, the host:port devices reach it at");
  for (const auto& ep : e.endpoints) {
    if (!hostPort(ep, false)) return Errorf("endpoint {} is not host:port", Quote(ep));
  }
  // Its address is the network's first; a listed lighthouse or relay there would be a second node
  // with the same address.
  const Addr mine = Addr::MustParse(EmbeddedLighthouseIP(cfg));
  // Compares parsed addresses, not text. An entry that does not parse counts as not taken;
  // Validate has refused such entries before it gets here.
  auto taken = [&](const std::string& ip) {
    auto a = Addr::Parse(ip);
    return a && *a == mine;
  };
  for (const auto& lh : cfg.lighthouses) {
    if (taken(lh.OverlayIP)) return Errorf("{} is its address; listed lighthouses need another", mine.String());
  }
  for (const auto& r : cfg.relays) {
    if (taken(r)) return Errorf("{} is its address; listed relays need another", mine.String());
  }
  return Error();
}

}  // namespace

// Values are stored as they are read, so after an error `cfg` may hold part of the file. An
// exception from yaml-cpp, such as for a missing file or a value of the wrong type, becomes an
// error return.
Error LoadConfigFile(const std::string& path, Config& cfg) {
  try {
    YAML::Node root = YAML::LoadFile(path);
    // An empty file loads as null and is accepted; it changes nothing.
    if (!root.IsMap() && !root.IsNull()) return Errorf("config {}: not a mapping", Quote(path));
    auto text = [&](const char* key, std::string& out) {
      if (root[key]) out = str(root[key]);
    };
    text("listen", cfg.listen);
    text("tls_cert", cfg.tlsCert);
    text("tls_key", cfg.tlsKey);
    text("data_dir", cfg.dataDir);
    text("database", cfg.database);
    text("ca_cert", cfg.caCert);
    text("ca_key", cfg.caKey);
    text("network", cfg.network);
    if (root["ca_version"]) cfg.caVersion = root["ca_version"].as<int>();
    if (root["workers"]) cfg.workers = root["workers"].as<int>();
    if (Error e = duration(root["cert_lifetime"], "cert_lifetime", cfg.certLifetime)) return Wrapf(e, "config {}", Quote(path));
    if (Error e = duration(root["room_idle"], "room_idle", cfg.roomIdle)) return Wrapf(e, "config {}", Quote(path));
    if (YAML::Node o = root["oidc"]) {
      if (o["issuer"]) cfg.oidc.Issuer = str(o["issuer"]);
      if (o["client_id"]) cfg.oidc.ClientID = str(o["client_id"]);
      if (o["scopes"]) cfg.oidc.Scopes = o["scopes"].as<std::vector<std::string>>();
      if (o["redirect_port"]) cfg.oidc.RedirectPort = o["redirect_port"].as<int>();
    }
    if (YAML::Node l = root["lighthouses"]) {
      // A given list replaces the earlier one instead of adding to it, and an empty value leaves
      // no lighthouses. An entry without overlay_ip throws here; one without endpoints is stored
      // and later refused by Validate.
      cfg.lighthouses.clear();
      for (const auto& item : l) {
        api::Lighthouse lh;
        lh.OverlayIP = str(item["overlay_ip"]);
        if (item["endpoints"]) lh.Endpoints = item["endpoints"].as<std::vector<std::string>>();
        cfg.lighthouses.push_back(std::move(lh));
      }
    }
    if (root["relays"]) cfg.relays = root["relays"].as<std::vector<std::string>>();
    if (YAML::Node e = root["embedded_lighthouse"]) {
      if (e["listen"]) cfg.embeddedLighthouse.listen = str(e["listen"]);
      if (e["endpoints"]) cfg.embeddedLighthouse.endpoints = e["endpoints"].as<std::vector<std::string>>();
    }
  } catch (const std::exception& e) {
    return Errorf("config {}: {}", Quote(path), e.what());
  }
  return Error();
}

// The network is checked first, since inNet and the embedded lighthouse's address depend on it.
// The first problem found is the one returned.
Error Validate(const Config& cfg) {
  auto net = Prefix::Parse(cfg.network);
  if (!net || !net->addr().Is4()) return Errorf("network {} is not an IPv4 network", Quote(cfg.network));
  if (net->bits() > 30 || net->bits() < 8) return Errorf("network {} must be between /8 and /30", Quote(cfg.network));
  if (cfg.caVersion != 1 && cfg.caVersion != 2) return Errorf("ca version must be 1 or 2, not {}", cfg.caVersion);
  if (cfg.certLifetime < std::chrono::minutes(1)) return Error::New("certificate lifetime must be at least 1m");
  if (cfg.roomIdle < std::chrono::minutes(1)) return Error::New("room idle time must be at least 1m");
  if (cfg.workers < 1 || cfg.workers > 256) return Errorf("workers must be between 1 and 256, not {}", cfg.workers);
  if (cfg.oidc.Issuer.empty() || cfg.oidc.ClientID.empty()) return Error::New("an OIDC issuer and client ID are required");
  if (cfg.oidc.RedirectPort < 0 || cfg.oidc.RedirectPort > 65535) return Error::New("oidc redirect port out of range");
  // Fails when just one of the two is given; both or neither pass.
  if (cfg.tlsCert.empty() != cfg.tlsKey.empty()) return Error::New("tls cert and tls key go together");
  if (cfg.caCert.empty() != cfg.caKey.empty()) return Error::New("ca cert and ca key go together");
  auto inNet = [&](const std::string& ip) -> Error {
    auto a = Addr::Parse(ip);
    if (!a || !a->Is4() || !net->Contains(*a)) return Errorf("overlay address {} is not inside {}", Quote(ip), cfg.network);
    return Error();
  };
  for (const auto& lh : cfg.lighthouses) {
    if (Error e = inNet(lh.OverlayIP)) return Wrapf(e, "lighthouse");
    if (lh.Endpoints.empty()) return Errorf("lighthouse {} has no endpoints", lh.OverlayIP);
  }
  for (const auto& r : cfg.relays) {
    if (Error e = inNet(r)) return Wrapf(e, "relay");
  }
  if (cfg.embeddedLighthouse.enabled()) {
    if (Error e = validateEmbedded(cfg)) return Wrapf(e, "embedded lighthouse");
  }
  return Error();
}

std::string EmbeddedLighthouseIP(const Config& cfg) {
  auto net = Prefix::Parse(cfg.network);
  if (!net) return std::string();
  return Addr::FromV4Uint32(net->Masked().addr().V4Uint32() + 1).String();
}

// The embedded lighthouse comes before the listed ones. Once Validate has passed, none of those
// has its address, so that address appears only once.
std::vector<api::Lighthouse> AdvertisedLighthouses(const Config& cfg) {
  std::vector<api::Lighthouse> out;
  if (cfg.embeddedLighthouse.enabled()) out.push_back(api::Lighthouse{EmbeddedLighthouseIP(cfg), cfg.embeddedLighthouse.endpoints});
  out.insert(out.end(), cfg.lighthouses.begin(), cfg.lighthouses.end());
  return out;
}

// The embedded lighthouse is advertised as a relay too, so its address heads this list as well.
std::vector<std::string> AdvertisedRelays(const Config& cfg) {
  std::vector<std::string> out;
  if (cfg.embeddedLighthouse.enabled()) out.push_back(EmbeddedLighthouseIP(cfg));
  out.insert(out.end(), cfg.relays.begin(), cfg.relays.end());
  return out;
}

}  // namespace tovek::coord
