// The coordination server's settings: defaults, then the YAML config file, then command-line
// flags (entry.cpp). Checked once at start by `Validate`; read-only afterwards.
//
// Config file keys (all optional):
//   listen: "127.0.0.1:8080"        # plain HTTP is allowed only on a loopback address
//   tls_cert: /etc/tovek-coord/tls.crt
//   tls_key: /etc/tovek-coord/tls.key
//   data_dir: /var/lib/tovek-coord  # CA key and certificate, the SQLite database
//   database: "postgres://user@host/db"  # empty: SQLite in data_dir
//   ca_cert: ""                     # use this CA instead of the one made in data_dir
//   ca_key: ""
//   ca_version: 2                   # version of a CA made at first start (1 or 2)
//   network: 100.64.0.0/10
//   cert_lifetime: 24h
//   room_idle: 168h                 # a room closes after this long without an enrolled device
//   workers: 8                      # database worker threads
//   oidc:
//     issuer: https://id.example.net
//     client_id: tovek
//     scopes: [openid, profile, email, offline_access]
//     redirect_port: 0
//   lighthouses:
//     - overlay_ip: 100.64.0.1
//       endpoints: ["lh1.example.net:4242"]
//   relays: [100.64.0.1]
//   embedded_lighthouse:            # a lighthouse and relay inside this process (velmor engine)
//     listen: "0.0.0.0:4242"        # UDP address:port; empty (the default) runs none
//     endpoints: ["coord.example.net:4242"]  # where devices reach it (host:port, required)
// The embedded lighthouse takes the first address of the network (never handed to a device, so
// not to be listed above) with a certificate from this server's CA, and is named first among the
// lighthouses and relays of every enrollment. Flags -lighthouse-listen and -lighthouse-endpoints
// (comma-separated) override the file.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/api.h"
#include "common/duration.h"
#include "common/error.h"

namespace tovek::coord {

struct Config {
  std::string listen = "127.0.0.1:8080";
  std::string tlsCert;
  std::string tlsKey;
  std::string dataDir = "/var/lib/tovek-coord";
  std::string database;
  std::string caCert;
  std::string caKey;
  int caVersion = 2;
  std::string network = "100.64.0.0/10";
  Duration certLifetime = std::chrono::hours(24);
  Duration roomIdle = std::chrono::hours(24 * 7);
  int workers = 8;
  api::ClientConfig oidc{"", "", {"openid", "profile", "email", "offline_access"}, 0};
  // Listed lighthouses and relays go into every enrollment; their addresses are never given to
  // devices.
  std::vector<api::Lighthouse> lighthouses;
  std::vector<std::string> relays;
  // The in-process lighthouse; off while `listen` is empty.
  struct Embedded {
    std::string listen;
    std::vector<std::string> endpoints;
    bool enabled() const { return !listen.empty(); }
  } embeddedLighthouse;

  // Limits every request lives within.
  size_t maxBodyBytes = 64 * 1024;
  std::chrono::seconds requestTimeout{15};
  std::chrono::seconds idleTimeout{60};
  size_t maxConnections = 4096;
  size_t maxQueued = 4096;
};

// Reads the YAML file over `cfg` (keys not in the file keep their values).
Error LoadConfigFile(const std::string& path, Config& cfg);

// Checks the settings that do not need the network or the disk.
Error Validate(const Config& cfg);

// The overlay address of the embedded lighthouse: the first address of the network.
std::string EmbeddedLighthouseIP(const Config& cfg);
// What every enrollment names: the embedded lighthouse (when enabled) first, then the listed ones.
std::vector<api::Lighthouse> AdvertisedLighthouses(const Config& cfg);
std::vector<std::string> AdvertisedRelays(const Config& cfg);

}  // namespace tovek::coord
