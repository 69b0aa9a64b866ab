// The whole server assembled from a Config: CA, database (migrated), worker pool, identity
// checks, API and HTTP front. The program's entry and the tests use it alike.
//
// Start and Stop from one thread; the pieces run their own threads in between.
#pragma once

#include <memory>

#include "common/error.h"
#include "common/logger.h"
#include "coord/auth.h"
#include "coord/ca.h"
#include "coord/config.h"
#include "coord/http_server.h"
#include "coord/lighthouse.h"
#include "coord/service.h"
#include "coord/worker_pool.h"

namespace tovek::coord {

// Opens the configured database (PostgreSQL URL, else SQLite in the data directory), migrated.
Result<std::unique_ptr<store::Store>> OpenStore(const Config& cfg);

class Coordinator {
 public:
  // Validates `cfg`, prepares the data directory (0700), loads or makes the CA, starts the
  // embedded lighthouse when configured (before any enrollment can name it), opens the database
  // once per worker and starts listening.
  static Result<std::unique_ptr<Coordinator>> Start(Config cfg, Logger log);
  ~Coordinator();

  uint16_t Port() const { return http_->Port(); }
  const CA& Authority() const { return *ca_; }
  // Graceful: requests in progress finish, then everything stops, the lighthouse last. Idempotent.
  void Stop();

 private:
  Coordinator() = default;

  Config cfg_;
  Logger log_;
  std::unique_ptr<CA> ca_;
  std::unique_ptr<EmbeddedLighthouse> lighthouse_;
  std::unique_ptr<Authenticator> auth_;
  std::unique_ptr<Service> svc_;
  std::unique_ptr<WorkerPool> pool_;
  std::unique_ptr<HttpServer> http_;
};

}  // namespace tovek::coord
