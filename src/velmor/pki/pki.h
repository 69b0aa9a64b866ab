// The engine's identity and trust: the current `CertState` and the current CA pool, loaded from
// the configuration store (`pki.ca`, `pki.cert`, `pki.key`: inline PEM or file paths) when the
// engine is built and again on every configuration reload.
//
// Both references are swapped atomically and the objects behind them never change once
// published, so handshakes, the packet path and the firewall read them from any thread without
// a lock; they are published independently, so a reader may briefly see a new certificate state
// with the old pool. Reloads run on the configuration store's reload thread. The PKI must outlive
// the configuration store it registered its reload callback with (the engine owns both).
#pragma once

#include <atomic>
#include <memory>

#include "common/error.h"
#include "common/logger.h"
#include "velmor/cert/ca_pool.h"
#include "velmor/config/config.h"
#include "velmor/pki/cert_state.h"

namespace tovek::velmor::pki {

class PKI {
 public:
  // Performs the first load (its ContextualError is returned) and registers a reload callback
  // with `c` that performs later loads.
  static tovek::Result<std::unique_ptr<PKI>> NewPKIFromConfig(Logger l, config::C& c);

  std::shared_ptr<const cert::CAPool> GetCAPool() const { return caPool.load(); }
  CertStatePtr GetCertState() const { return cs.load(); }

  // One load. On the first load an error of either step is returned at once; on a later load
  // each error is logged and the other step still runs, leaving the old state or pool in force.
  Error reload(const config::C& c, bool initial);

 private:
  explicit PKI(Logger log) : l(std::move(log)) {}
  Error reloadCerts(const config::C& c, bool initial);
  Error reloadCAPool(const config::C& c);

  std::atomic<std::shared_ptr<const CertState>> cs;
  std::atomic<std::shared_ptr<const cert::CAPool>> caPool;
  Logger l;
};

// Builds a CertState from `pki.key`, `pki.cert` and `pki.initiating_version`.
tovek::Result<CertStatePtr> newCertStateFromConfig(const config::C& c, std::string_view cipher);
// Builds a CA pool from `pki.ca` and `pki.blocklist`; expired CAs are logged as warnings.
tovek::Result<std::shared_ptr<const cert::CAPool>> loadCAPoolFromConfig(const Logger& l, const config::C& c);

}  // namespace tovek::velmor::pki
