/*
 * Builds the server's parts in dependency order and takes them down in the reverse direction of
 * requests. Each part keeps references to earlier ones, so the settings and the CA must be in
 * place before the service, and the service and worker pool before the HTTP front. A failure
 * returns early and the half-built object's destructor calls `Stop`, which skips what was never
 * made.
 */
#include "coord/coordinator.h"

#include <sys/stat.h>

#include <filesystem>

namespace tovek::coord {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kBusyTimeout{5000};

}  // namespace

// The address plan is computed first, so a bad network setting fails before any connection is
// opened. The worker pool calls this as its store factory, and the close-room command calls it
// directly.
Result<std::unique_ptr<store::Store>> OpenStore(const Config& cfg) {
  auto plan = Service::Plan(cfg);
  if (!plan) return plan.error();
  auto idle = std::chrono::duration_cast<std::chrono::seconds>(cfg.roomIdle).count();
  if (!cfg.database.empty()) {
    auto c = store::OpenPostgres(cfg.database, std::chrono::duration_cast<std::chrono::milliseconds>(cfg.requestTimeout));
    if (!c) return c.error();
    return store::Store::Open(std::move(*c), *plan, idle);
  }
  auto c = store::OpenSQLite((fs::path(cfg.dataDir) / "coord.db").string(), kBusyTimeout, true);
  if (!c) return c.error();
  return store::Store::Open(std::move(*c), *plan, idle);
}

Result<std::unique_ptr<Coordinator>> Coordinator::Start(Config cfg, Logger log) {
  if (Error e = Validate(cfg)) return Error::Wrap("config", e);
  std::error_code ec;
  fs::create_directories(cfg.dataDir, ec);
  if (ec) return Errorf("data directory {}: {}", cfg.dataDir, ec.message());
  ::chmod(cfg.dataDir.c_str(), 0700);

  std::unique_ptr<Coordinator> c(new Coordinator());
  c->cfg_ = std::move(cfg);
  c->log_ = log;
  // `cfg` has been moved from; use `k` from here on. The parts built below are given this
  // long-lived copy.
  const Config& k = c->cfg_;
  auto network = velmor::Prefix::Parse(k.network);
  auto ca = CA::Load(k.dataDir, k.caCert, k.caKey, k.caVersion, *network, log);
  if (!ca) return ca.error();
  c->ca_ = std::move(*ca);
  if (k.embeddedLighthouse.enabled()) {
    auto lh = EmbeddedLighthouse::Start(k, *c->ca_, log);
    if (!lh) return lh.error();
    c->lighthouse_ = std::move(*lh);
  }
  c->auth_ = std::make_unique<Authenticator>(k.oidc, log);
  c->svc_ = std::make_unique<Service>(k, *c->ca_, *c->auth_, log);
  // The first store migrates the schema; the others find it done.
  auto pool = WorkerPool::Start(k.workers, k.maxQueued, [&] { return OpenStore(k); });
  if (!pool) return Error::Wrap("open database", pool.error());
  c->pool_ = std::move(*pool);
  c->http_ = std::make_unique<HttpServer>(k, *c->svc_, *c->pool_, log);
  if (Error e = c->http_->Start()) {
    c->Stop();
    return e;
  }
  // Learn the provider's keys now so that a wrong issuer shows in the log at start; requests
  // try again later if the provider is down.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  // A failure here is logged and startup goes on.
  if (c->auth_->Discover(ctx)) log.Warn("identity provider not reachable yet", {{"issuer", k.oidc.Issuer}});
  cancel();
  log.Info("tovek-coord listening",
           {{"listen", k.listen}, {"port", static_cast<int64_t>(c->Port())}, {"tls", !k.tlsCert.empty()},
            {"database", k.database.empty() ? "sqlite" : "postgres"}, {"network", k.network}});
  return c;
}

Coordinator::~Coordinator() { Stop(); }

// HTTP stops first because its waiting requests need running workers to answer them. Both are
// stopped before either is destroyed, and the server, which refers to the pool, is destroyed
// before it. The resets and null checks make a second call harmless.
void Coordinator::Stop() {
  if (http_) http_->Stop();
  if (pool_) pool_->Stop();
  http_.reset();
  pool_.reset();
  if (lighthouse_) lighthouse_->Stop();
}

}  // namespace tovek::coord
