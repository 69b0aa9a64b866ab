// The engine configuration in the service's terms (`Options`), filled from an enrollment, and
// its rendering as the YAML document the engine's configuration store loads at start and on
// every reload.
//
// Plain values: built under the daemon's data mutex, then handed to whichever thread starts or
// reloads the engine. Nothing here does I/O.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/api.h"
#include "common/error.h"
#include "common/secret.h"

namespace tovek::tovekd::mesh {

// Fixed settings of the document (the rest comes from `Options`).
inline constexpr std::string_view kDefaultListen = "0.0.0.0:0";  // all IPv4 interfaces, any port
inline constexpr std::string_view kDefaultDev = "tovek0";
inline constexpr int kLighthouseInterval = 60;  // seconds between address updates
inline constexpr int kTunMTU = 1300;
inline constexpr int kRoutines = 1;
// The overlay device is an L2 (tap) device: it carries IFF_BROADCAST, so games that broadcast
// only on broadcast-capable interfaces send into it; the engine still sees IP packets only.
inline constexpr std::string_view kTunMode = "tap";

struct Options {
  std::string CA;    // PEM bundle -> pki.ca
  std::string Cert;  // PEM -> pki.cert
  SecretBytes Key;   // the device private key as PEM text -> pki.key
  std::vector<api::Lighthouse> Lighthouses;  // -> static_host_map, lighthouse.hosts
  bool AmLighthouse = false;
  bool AmRelay = false;
  std::vector<std::string> Relays;  // overlay addresses -> relay.relays
  std::string Listen;               // "host:port" -> listen.host, listen.port
  bool TunDisabled = false;
  std::string Dev;
  std::string Group;  // the one firewall group admitted; empty admits nothing
  bool OpenFirewall = false;

  // The engine document. The same options always render the same text, so a reload with
  // unchanged options changes no key. Fails with `listen "x": ...` when Listen has no port and
  // with `listen port "x": ...` when the port is not a decimal number. The text holds the
  // private key: callers wipe it (WipeText) once the store has parsed it.
  Result<std::string> YAML() const;
};

// The options for this device from a stored enrollment and the device's private key PEM; every
// field that neither provides takes the fixed value above. (The daemon's meshOptions reads both
// from its state under its data mutex and calls this.)
Options meshOptions(const api::EnrollResponse& enrollment, std::string_view privateKeyPEM);

// Overwrites a string that held key material, then empties it.
void WipeText(std::string& s);

}  // namespace tovek::tovekd::mesh
