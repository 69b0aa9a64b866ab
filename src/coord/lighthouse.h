// The lighthouse and relay this server can run in its own process: a velmor engine without a tun
// device on the configured UDP address, with a fresh key made at every start and a certificate
// from the server's CA for the network's first address. Devices learn about it from every
// enrollment (AdvertisedLighthouses).
//
// Start and Stop from one thread; the engine runs its own threads in between. It inherits the
// caller's signal mask, so start it after the stop signals are blocked.
#pragma once

#include <memory>

#include "common/error.h"
#include "common/logger.h"
#include "coord/ca.h"
#include "coord/config.h"

namespace tovek::tovekd::mesh {
class Node;
}

namespace tovek::coord {

class EmbeddedLighthouse {
 public:
  // Fails with "embedded lighthouse: ..." when the key, the certificate or the engine (for
  // example a UDP port in use) cannot be had.
  static Result<std::unique_ptr<EmbeddedLighthouse>> Start(const Config& cfg, const CA& ca, const Logger& log);
  ~EmbeddedLighthouse();

  // Closes the engine's tunnels and socket. Idempotent.
  void Stop();

 private:
  EmbeddedLighthouse() = default;

  std::unique_ptr<tovekd::mesh::Node> node_;
};

}  // namespace tovek::coord
