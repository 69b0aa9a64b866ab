// Throughput and latency of the coordination server, in-process, over HTTP on loopback with
// the service's own client: `devices` enrollments spread over `rooms` rooms and `users` users
// from `clients` concurrent clients, then `peers` roster requests. Prints one table row per
// backend and operation.
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "common/flags.h"
#include "coord/coordinator.h"
#include "coord/pg_server.h"
#include "support/oidc/oidc_provider_fixture.h"
#include "tovekd/coord_client.h"
#include "velmor/cert/encoding.h"
#include "velmor/cert/sign.h"

using namespace tovek;
using Clock = std::chrono::steady_clock;

namespace {

// One table row. `drive` fills in the count, time, latencies and errors; the caller sets backend
// and op before `print`, or those columns stay blank.
struct row {
  std::string backend, op;
  size_t n = 0;
  double seconds = 0;
  std::vector<double> latenciesMs;
  size_t errors = 0;
};

// Takes the row by value because it sorts the latencies, which `drive` leaves grouped by thread.
void print(row r) {
  std::sort(r.latenciesMs.begin(), r.latenciesMs.end());
  auto pct = [&](double p) {
    // The percentile is the sample at index p * size, rounded down: with 10 samples p50 reads
    // index 5 and p99 index 9 (from 9.9). An empty row gives 0.
    return r.latenciesMs.empty() ? 0.0 : r.latenciesMs[std::min(r.latenciesMs.size() - 1, static_cast<size_t>(p * r.latenciesMs.size()))];
  };
  std::printf("| %-8s | %-7s | %7zu | %9.0f | %7.2f | %7.2f | %6zu |\n", r.backend.c_str(), r.op.c_str(), r.n,
              r.n / r.seconds, pct(0.50), pct(0.99), r.errors);
  std::fflush(stdout);
}

// Runs `total` calls of `fn(i)` from `clients` threads; latencies in milliseconds.
template <class F>
row drive(size_t total, int clients, F fn) {
  row r;
  std::atomic<size_t> next{0}, errors{0};
  // One vector per thread, so recording a latency needs no lock; they are merged only after the
  // joins.
  std::vector<std::vector<double>> lat(static_cast<size_t>(clients));
  auto start = Clock::now();
  std::vector<std::thread> ts;
  for (int c = 0; c < clients; ++c) {
    ts.emplace_back([&, c] {
      // The shared counter gives each index below `total` to exactly one thread, so a slow call
      // holds up only its own thread. Failed calls are timed like the others.
      for (size_t i; (i = next++) < total;) {
        auto t0 = Clock::now();
        if (!fn(i)) ++errors;
        lat[static_cast<size_t>(c)].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : ts) t.join();
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.n = total;
  r.errors = errors;
  for (auto& l : lat) r.latenciesMs.insert(r.latenciesMs.end(), l.begin(), l.end());
  return r;
}

// Index + 1 as 32 hex digits, so index 0 ends in 1 and is not all zeros. Enrollment and roster
// requests both use this to name the same device.
std::string deviceID(size_t i) { return fmt::format("{:032x}", i + 1); }

// Runs three timed phases whose order matters: creating rooms fills `codes`, enrolling uses those
// codes, and the roster requests ask for devices enrolled before. Needs at least one token and one
// room. Returns 1 if a server cannot start.
int runBackend(const std::string& backend, const tovek::testing::OIDCProvider& idp, const std::vector<std::string>& tokens,
               int64_t devices, int64_t rooms, int clients, int64_t peers) {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/coord-bench-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  std::unique_ptr<tovek::testing::PgServer> pg;
  coord::Config cfg;
  cfg.listen = "127.0.0.1:0";
  cfg.dataDir = dir.string();
  cfg.workers = 8;
  cfg.oidc.Issuer = idp.Issuer();
  cfg.oidc.ClientID = idp.ClientID();
  cfg.lighthouses = {api::Lighthouse{"100.64.0.1", {"192.0.2.1:4242"}}};
  if (backend == "postgres") {
    auto p = tovek::testing::PgServer::Start();
    if (!p) {
      std::fprintf(stderr, "postgres: %s\n", p.error().Message().c_str());
      return 1;
    }
    // Moved out of this block so that the database server outlives the coordinator using it.
    pg = std::move(*p);
    cfg.database = pg->URL();
  }
  auto server = coord::Coordinator::Start(cfg, Logger());
  if (!server) {
    std::fprintf(stderr, "start: %s\n", server.error().Message().c_str());
    return 1;
  }
  // The configured port 0 lets the system pick a free one, so the real port is read back here.
  std::string url = fmt::format("http://127.0.0.1:{}", (*server)->Port());
  // All devices enroll with this one public key, which keeps key generation out of the timings.
  auto kp = velmor::cert::NewKeyPair(velmor::cert::Curve::CURVE25519);
  std::string pem = velmor::cert::MarshalPublicKeyToPEM(velmor::cert::Curve::CURVE25519, kp->publicKey);
  const std::string& firstToken = tokens[0];

  std::vector<std::string> codes(static_cast<size_t>(rooms));
  // Each call writes only its own slot of the presized vector, so the threads need no lock.
  row mk = drive(codes.size(), clients, [&](size_t i) {
    auto r = tovekd::coordClient(url).createRoom(Context::Background(), firstToken, "bench");
    if (r) codes[i] = r->Code;
    return r.ok();
  });
  mk.backend = backend;
  mk.op = "rooms";
  print(mk);

  row en = drive(static_cast<size_t>(devices), clients, [&](size_t i) {
    // With the defaults, device 1234 goes to room 234 and user 14. As 20 divides 1000, the ten
    // devices of a room then all belong to one user.
    api::EnrollRequest req{deviceID(i), fmt::format("dev{}", i), pem, codes[i % codes.size()]};
    return tovekd::coordClient(url).enroll(Context::Background(), tokens[i % tokens.size()], req).ok();
  });
  en.backend = backend;
  en.op = "enroll";
  print(en);

  uint64_t seed = 0x9e3779b97f4a7c15ULL;
  row pr = drive(static_cast<size_t>(peers), clients, [&](size_t i) {
    // Multiplying with wraparound scatters the requests over the devices, the same way on each
    // run: with 10000 devices, request 0 asks for device 2655. The token index must follow the
    // rule used at enrollment, so that the user who enrolled the device is the one asking.
    size_t d = static_cast<size_t>(((i + 1) * seed) >> 11) % static_cast<size_t>(devices);
    auto r = tovekd::coordClient(url).peers(Context::Background(), tokens[d % tokens.size()], deviceID(d));
    return r.ok() && r->Peers.size() >= 1;
  });
  pr.backend = backend;
  pr.op = "peers";
  print(pr);

  (*server)->Stop();
  // The coordinator goes before its database, and both before the directory is removed.
  server->reset();
  pg.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int64_t devices = 10000, rooms = 1000, clients = 32, users = 20, peers = 100000;
  std::string backend = "both";
  FlagSet flags("coord_bench");
  flags.Int(&devices, "devices", 10000, "devices to enroll");
  flags.Int(&rooms, "rooms", 1000, "rooms to spread them over");
  flags.Int(&clients, "clients", 32, "concurrent clients");
  flags.Int(&users, "users", 20, "users signing in (devices are spread over them)");
  flags.Int(&peers, "peers", 100000, "roster requests");
  flags.String(&backend, "backend", "both", "sqlite, postgres or both");
  if (Error e = flags.Parse(args)) return e.Is(ErrHelp()) ? 0 : 2;

  auto idp = tovek::testing::OIDCProvider::Start();
  if (!idp) {
    std::fprintf(stderr, "provider: %s\n", idp.error().Message().c_str());
    return 1;
  }
  // Sign-ins happen once, before any timing, and both backends reuse the tokens.
  std::vector<std::string> tokens;
  for (int64_t u = 0; u < users; ++u) {
    auto t = (*idp)->SignIn(fmt::format("user{}", u));
    if (!t) {
      std::fprintf(stderr, "sign in: %s\n", t.error().Message().c_str());
      return 1;
    }
    tokens.push_back(t->idToken);
  }
  std::printf("%lld devices, %lld rooms, %lld users, %lld clients\n\n", static_cast<long long>(devices),
              static_cast<long long>(rooms), static_cast<long long>(users), static_cast<long long>(clients));
  std::printf("| backend  | op      |       n |   req/s   | p50 ms  | p99 ms  | errors |\n");
  std::printf("|----------|---------|---------|-----------|---------|---------|--------|\n");
  for (const std::string b : {"sqlite", "postgres"}) {
    if (backend != "both" && backend != b) continue;
    // Backends run one after the other, and the first failure ends the program with its code.
    if (int rc = runBackend(b, **idp, tokens, devices, rooms, static_cast<int>(clients), peers)) return rc;
  }
  return 0;
}
