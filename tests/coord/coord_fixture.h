// Shared pieces of the coordination server tests: one real OpenID Connect provider per test
// binary, an optional PostgreSQL server, a server configuration in a temporary directory, and
// device keys.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

#include "common/api.h"
#include "coord/config.h"
#include "coord/pg_server.h"
#include "support/oidc/oidc_provider_fixture.h"

namespace tovek::coord::testing {

// Started on first use, ended at process exit.
tovek::testing::OIDCProvider& Provider();
// Started on first use (nullptr with the reason in `why` when PostgreSQL is unavailable).
tovek::testing::PgServer* Postgres(std::string* why = nullptr);
// A fresh, empty database on the test PostgreSQL server; its connection string.
Result<std::string> FreshPostgresDatabase();

// A new temporary directory, removed by the destructor.
struct TempDir {
  TempDir();
  ~TempDir();
  std::filesystem::path path;
};

// Listens on 127.0.0.1 (any port) with the data in `dir`, trusting `Provider()`.
Config TestConfig(const std::filesystem::path& dir);

struct DeviceKey {
  std::string publicPEM;
};
DeviceKey NewDeviceKey();
// 32 random lower-case hex digits.
std::string NewDeviceID();

// The ID token of a fresh sign-in of `user` at Provider().
std::string SignIn(const std::string& user);

// Starts argv[0] with its standard error into `log` (truncated) and standard input from
// /dev/null; its pid, or -1. The caller ends and reaps it.
pid_t SpawnLogged(const std::vector<std::string>& argv, const std::filesystem::path& log);

// A UDP socket bound on 127.0.0.1:`port` (0: any free port), its port in `bound`; -1 when the
// port is taken. The caller closes it.
int BindLoopbackUDP(uint16_t port, uint16_t* bound = nullptr);
// A UDP port on 127.0.0.1 that was free a moment ago (for a lighthouse to listen on).
uint16_t FreeUDPPort();

}  // namespace tovek::coord::testing
