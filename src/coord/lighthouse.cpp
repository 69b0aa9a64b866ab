// The engine is built the way the service builds its own (the mesh adapter's document and node),
// only as lighthouse and relay and without a tun device, so both read the same settings.
#include "coord/lighthouse.h"

#include "coord/validate.h"
#include "tovekd/mesh/keys.h"
#include "tovekd/mesh/node.h"
#include "tovekd/mesh/velmor_options.h"

namespace tovek::coord {

namespace {

// The key lives only in this process and a new one is made at every start, so the certificate may
// run as long as the CA does.
constexpr std::chrono::seconds kCertLifetime = std::chrono::duration_cast<std::chrono::seconds>(kCALifetime);
constexpr std::string_view kCertName = "tovek-coord-lighthouse";

}  // namespace

Result<std::unique_ptr<EmbeddedLighthouse>> EmbeddedLighthouse::Start(const Config& cfg, const CA& ca,
                                                                      const Logger& log) {
  auto fail = [](const Error& e) { return Error::Wrap("embedded lighthouse", e); };
  auto keys = tovekd::mesh::GenerateKeypair();
  if (!keys) return fail(keys.error());
  auto pub = ParseDevicePublicKey(keys->publicKeyPEM);
  if (!pub) return fail(pub.error());
  const std::string ip = EmbeddedLighthouseIP(cfg);
  auto cert = ca.Sign(std::string(kCertName), velmor::Addr::MustParse(ip), {}, *pub, std::chrono::system_clock::now(),
                      kCertLifetime);
  if (!cert) return fail(cert.error());

  tovekd::mesh::Options o;
  o.CA = ca.BundlePEM();
  o.Cert = cert->pem;
  o.Key = std::move(keys->privateKeyPEM);
  o.AmLighthouse = true;
  o.AmRelay = true;
  o.Listen = cfg.embeddedLighthouse.listen;
  o.TunDisabled = true;
  o.Dev = std::string(tovekd::mesh::kDefaultDev);
  // No rules: nothing is routed to or from this node; lighthouse and relay messages do not pass
  // the firewall.
  auto node = tovekd::mesh::Start(log.With({{"component", "velmor"}}), nullptr, o);
  if (!node) return fail(node.error());
  std::unique_ptr<EmbeddedLighthouse> lh(new EmbeddedLighthouse());
  lh->node_ = std::move(*node);
  log.Info("embedded lighthouse running", {{"overlay_ip", ip}, {"listen", cfg.embeddedLighthouse.listen}});
  return lh;
}

EmbeddedLighthouse::~EmbeddedLighthouse() { Stop(); }

void EmbeddedLighthouse::Stop() {
  if (!node_) return;
  node_->Stop();
  node_.reset();
}

}  // namespace tovek::coord
