// A throwaway PostgreSQL server for tests and benchmarks: initdb into a fresh temporary
// directory owned by the unprivileged "postgres" user, listening only on a Unix socket in that
// directory (no TCP). Stopped and removed by the destructor.
//
//   auto pg = PgServer::Start();
//   if (!pg) GTEST_SKIP() << pg.error().Message();   // no PostgreSQL installed
//   cfg.database = (*pg)->URL();
#pragma once

#include <memory>
#include <string>

#include "common/error.h"

namespace tovek::testing {

class PgServer {
 public:
  // Fails when the server binaries or the "postgres" user are missing, or the server does not
  // come up.
  static Result<std::unique_ptr<PgServer>> Start();
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  // A libpq connection string for the superuser's database.
  const std::string& URL() const { return url_; }

 private:
  PgServer() = default;
  std::string dir_;
  std::string url_;
  bool running_ = false;
};

}  // namespace tovek::testing
