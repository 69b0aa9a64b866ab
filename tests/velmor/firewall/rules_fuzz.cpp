// Hostile firewall configurations: the document is parsed, its rules loaded, and, when they
// load, one packet judged. Bad rules must end in an error, never in a crash.
#include <cstdint>
#include <memory>
#include <string_view>

#include "velmor/cert/sign.h"
#include "velmor/config/config.h"
#include "velmor/firewall/firewall.h"

using namespace tovek;
using namespace tovek::velmor;

namespace {

// Runs fuzzer input as a firewall configuration and judges one fixed packet in both directions.
// The fixture signs a node and a peer certificate with one CA and is built on the first input,
// then shared by later ones, so only the configuration, the CertState and the firewall are new
// each time. Input that fails to load or to build a firewall ends the run early.
struct Fixture {
  std::shared_ptr<const cert::Certificate> own;
  cert::CachedCertificate peer;
  cert::CAPool pool;
  metrics::Registry reg;

  Fixture() {
    auto caKey = cert::NewSigningKeyPair(cert::Curve::CURVE25519).value();
    cert::Details ca;
    ca.name = "ca";
    ca.isCA = true;
    ca.notBefore = cert::Time(std::chrono::seconds(0));
    // Together with the zero start this gives a fixed validity span, independent of the day of the
    // run.
    ca.notAfter = cert::Time(std::chrono::seconds(4'000'000'000));
    ca.publicKey = caKey.publicKey;
    std::shared_ptr<const cert::Certificate> caCert(cert::Sign(cert::Version::k1, ca, caKey.privateKey).value());
    (void)pool.AddCA(caCert);
    auto mk = [&](const char* name, const char* net, std::vector<Prefix> unsafe) {
      cert::Details d;
      d.name = name;
      d.networks = {Prefix::MustParse(net)};
      d.unsafeNetworks = std::move(unsafe);
      d.groups = {"g1", "g2"};
      d.notBefore = ca.notBefore;
      d.notAfter = ca.notAfter;
      d.publicKey = cert::NewKeyPair(cert::Curve::CURVE25519).value().publicKey;
      d.issuer = caCert->Fingerprint().value();
      return std::shared_ptr<const cert::Certificate>(cert::Sign(cert::Version::k1, d, caKey.privateKey).value());
    };
    own = mk("me", "10.42.0.7/16", {Prefix::MustParse("192.168.0.0/16")});
    peer.Certificate = mk("peer", "10.42.0.9/16", {});
    // Repeats the groups signed into the certificate by mk; the two lists must stay the same for
    // group rules to see a consistent peer.
    peer.InvertedGroups = {"g1", "g2"};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture f;
  config::C c{Logger()};
  if (c.LoadString(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  pki::CertState cs;
  cs.v1Cert = f.own;
  auto fw = firewall::NewFirewallFromConfig(Logger(), cs, c, &f.reg);
  if (!fw) return 0;
  firewall::PeerView view{&f.peer, Addr::MustParse("10.42.0.9"), nullptr};
  firewall::Packet p{Addr::MustParse("10.42.0.7"), Addr::MustParse("10.42.0.9"), 22, 40000, 6, false};
  // A fixed time instead of the clock, so the same input is judged at the same moment in each run.
  auto now = firewall::TimePoint{} + std::chrono::hours(1);
  (void)(*fw)->Drop(p, true, view, f.pool, nullptr, now);
  (void)(*fw)->Drop(p, false, view, f.pool, nullptr, now);
  return 0;
}
