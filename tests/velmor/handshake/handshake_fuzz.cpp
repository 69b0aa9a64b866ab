// Feeds arbitrary bytes to the handshake payload decoder and, as the body of a first handshake
// message, to a responder machine: the first IX message is plaintext (e, s, payload), so the
// input reaches payload decoding, certificate rebuilding and verification.
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "velmor/cert/ca_pool.h"
#include "velmor/cert/sign.h"
#include "velmor/handshake/machine.h"
#include "velmor/header/header.h"

namespace {

using namespace tovek::velmor;

struct Responder {
  pki::CertStatePtr state;
  std::shared_ptr<cert::CAPool> pool;
};

const Responder& responder() {
  static const Responder r = [] {
    using namespace std::chrono;
    const auto now = floor<seconds>(system_clock::now());
    auto caKey = *cert::NewSigningKeyPair(cert::Curve::CURVE25519);
    cert::Details cd;
    cd.name = "fuzz ca";
    cd.notBefore = now - hours(1);
    cd.notAfter = now + hours(24);
    cd.publicKey = caKey.publicKey;
    cd.isCA = true;
    std::shared_ptr<const cert::Certificate> ca = *cert::Sign(cert::Version::k1, cd, caKey.privateKey);
    auto pool = std::make_shared<cert::CAPool>();
    (void)pool->AddCA(ca);
    auto k = *cert::NewKeyPair(cert::Curve::CURVE25519);
    cert::Details d;
    d.name = "responder";
    d.networks = {tovek::velmor::Prefix::MustParse("10.42.0.2/16")};
    d.notBefore = now - hours(1);
    d.notAfter = now + hours(12);
    d.publicKey = k.publicKey;
    d.issuer = *ca->Fingerprint();
    std::shared_ptr<const cert::Certificate> v1 = *cert::Sign(cert::Version::k1, d, caKey.privateKey);
    std::shared_ptr<const cert::Certificate> v2 = *cert::Sign(cert::Version::k2, d, caKey.privateKey);
    return Responder{*pki::newCertState(cert::Version::k1, v1, v2, false, cert::Curve::CURVE25519, "aes",
                                        k.privateKey),
                     pool};
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = handshake::UnmarshalPayload({data, size});
  if (d) {
    std::vector<uint8_t> b;
    handshake::MarshalPayload(*d, b);
    auto again = handshake::UnmarshalPayload(b);
    if (!again || !(*again == *d)) std::abort();
  }

  const Responder& r = responder();
  auto st = r.state;
  auto pool = r.pool;
  auto m = handshake::Machine::NewMachine(
      cert::Version::k1, [st](cert::Version v) { return st->GetCredential(v); },
      [pool](std::shared_ptr<const cert::Certificate> c) {
        return pool->VerifyCertificate(std::chrono::system_clock::now(), std::move(c));
      },
      [] { return tovek::Result<uint32_t>(9u); }, false, 0);
  if (!m) std::abort();
  std::vector<uint8_t> pkt(header::kLen);
  header::EncodeFields(std::span(pkt).first<header::kLen>(), header::kHandshake, 0, 0, 1);
  pkt.insert(pkt.end(), data, data + size);
  std::vector<uint8_t> out;
  std::unique_ptr<handshake::Result> res;
  tovek::Error err = (*m)->ProcessPacket(out, pkt, res);
  // Only a forged certificate signed by the fuzz CA could complete; the fuzzer cannot make one.
  if (!err && res) std::abort();
  return 0;
}
