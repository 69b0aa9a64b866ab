// Certificate verification and decoding speed: VerifyCertificate (the full check a handshake
// runs: fingerprint, CA lookup, signature, CA limits, twin fingerprint) per curve, and version-2
// decoding of a typical node certificate.
#include <benchmark/benchmark.h>

#include "velmor/cert/ca_pool.h"
#include "velmor/cert/cert_v2.h"
#include "velmor/cert/sign.h"

namespace tovek::velmor::cert {
namespace {

// What the benchmarks share: a pool holding the CA, a node certificate signed by that CA, and the
// same certificate in encoded form.
struct fixture {
  CAPool pool;
  std::shared_ptr<const Certificate> node;
  Bytes encoded;
};

// Builds a fresh CA and node for the curve, both in certificate version `v`. Callers do this
// before their loop, so key generation and signing are not timed.
fixture makeFixture(Curve curve, Version v) {
  using std::chrono::seconds;
  auto now = std::chrono::floor<seconds>(std::chrono::system_clock::now());
  auto caKey = NewSigningKeyPair(curve).value();
  Details ca;
  ca.name = "bench ca";
  ca.isCA = true;
  ca.curve = curve;
  ca.publicKey = caKey.publicKey;
  // Valid from an hour ago to a year ahead, so the benchmarks' current time falls inside.
  ca.notBefore = Time(now.time_since_epoch() - seconds(3600));
  ca.notAfter = Time(now.time_since_epoch() + seconds(86400 * 365));
  ca.networks = {Prefix::MustParse("10.42.0.0/16")};
  auto caCert = std::shared_ptr<const Certificate>(Sign(v, ca, caKey.privateKey).value());

  // Copying the CA's details carries over the curve; the fields that must differ for a node are
  // replaced below.
  Details n = ca;
  n.isCA = false;
  n.name = "player-7";
  n.publicKey = NewKeyPair(curve).value().publicKey;
  n.networks = {Prefix::MustParse("10.42.0.7/16")};
  n.groups = {"room-K7QM-X2PA"};
  n.notBefore = ca.notBefore + seconds(60);
  n.notAfter = ca.notAfter - seconds(60);
  // The issuer is named by fingerprint, so the CA has to be signed before this can be filled in.
  n.issuer = caCert->Fingerprint().value();
  fixture f;
  if (f.pool.AddCA(caCert)) std::abort();
  f.node = Sign(v, n, caKey.privateKey).value();
  f.encoded = f.node->Marshal().value();
  return f;
}

void BM_VerifyCertificate(benchmark::State& state) {
  auto curve = static_cast<Curve>(state.range(0));
  fixture f = makeFixture(curve, Version::k2);
  // Read once, so the loop does not time the clock call.
  auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto r = f.pool.VerifyCertificate(now, f.node);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetLabel(CurveName(curve));
}
BENCHMARK(BM_VerifyCertificate)->Arg(static_cast<int>(Curve::CURVE25519))->Arg(static_cast<int>(Curve::P256));

void BM_VerifyCachedCertificate(benchmark::State& state) {
  auto curve = static_cast<Curve>(state.range(0));
  fixture f = makeFixture(curve, Version::k2);
  auto now = std::chrono::system_clock::now();
  // The full verification runs once, untimed; the loop measures only the repeat check on its
  // result.
  auto cached = f.pool.VerifyCertificate(now, f.node).value();
  for (auto _ : state) benchmark::DoNotOptimize(f.pool.VerifyCachedCertificate(now, *cached));
  state.SetLabel(CurveName(curve));
}
BENCHMARK(BM_VerifyCachedCertificate)->Arg(static_cast<int>(Curve::CURVE25519))->Arg(static_cast<int>(Curve::P256));

void BM_DecodeV2(benchmark::State& state) {
  fixture f = makeFixture(Curve::CURVE25519, Version::k2);
  for (auto _ : state) {
    auto c = unmarshalCertificateV2(f.encoded, {}, Curve::CURVE25519);
    benchmark::DoNotOptimize(c);
  }
  // Counts the encoded size once per iteration, which makes the reported rate bytes of certificate
  // decoded per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.encoded.size()));
}
BENCHMARK(BM_DecodeV2);

}  // namespace
}  // namespace tovek::velmor::cert

BENCHMARK_MAIN();
