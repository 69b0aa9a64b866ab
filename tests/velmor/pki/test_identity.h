// In-memory CAs and node identities for tests of the handshake and the PKI.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "velmor/cert/ca_pool.h"
#include "velmor/cert/sign.h"
#include "velmor/pki/cert_state.h"

namespace tovek::velmor::testid {

using namespace std::chrono_literals;

// Makes a small certificate hierarchy in memory. MakeCA self-signs a CA, MakeNodeCert signs node
// certificates with that CA's key and records its fingerprint as issuer, MakeNode wraps one key
// pair's certificates in a certificate state, and PoolOf gathers CA certificates into a pool.
// Times are whole seconds, and the default windows nest: a node certificate ends 12 hours from
// now, its CA after 24.
inline cert::Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

struct TestCA {
  cert::Curve curve;
  cert::KeyPair key;
  std::shared_ptr<const cert::Certificate> cert;
  std::string fingerprint;
};

inline TestCA MakeCA(cert::Curve curve, cert::Time notBefore = Now() - 1h, cert::Time notAfter = Now() + 24h,
                     const std::string& name = "test ca") {
  TestCA ca{curve, *cert::NewSigningKeyPair(curve), nullptr, ""};
  cert::Details d;
  d.name = name;
  d.notBefore = notBefore;
  d.notAfter = notAfter;
  d.publicKey = ca.key.publicKey;
  d.isCA = true;
  d.curve = curve;
  // Signed with the private half of the key it carries and with the issuer left unset, so the
  // certificate is its own root.
  auto c = cert::Sign(cert::Version::k1, d, ca.key.privateKey);
  EXPECT_TRUE(c) << c.error().Message();
  ca.cert = std::move(*c);
  // Computed from the signed certificate, so it has to follow Sign.
  ca.fingerprint = *ca.cert->Fingerprint();
  return ca;
}

inline std::shared_ptr<const cert::Certificate> MakeNodeCert(const TestCA& ca, cert::Version v,
                                                             const std::vector<uint8_t>& publicKey,
                                                             std::vector<std::string> networks = {"10.42.0.7/16"},
                                                             cert::Time notBefore = Now() - 1h,
                                                             cert::Time notAfter = Now() + 12h,
                                                             const std::string& name = "node") {
  cert::Details d;
  d.name = name;
  for (const auto& n : networks) d.networks.push_back(Prefix::MustParse(n));
  d.groups = {"room-TEST"};
  d.notBefore = notBefore;
  d.notAfter = notAfter;
  d.publicKey = publicKey;
  d.issuer = ca.fingerprint;
  d.curve = ca.curve;
  auto c = cert::Sign(v, d, ca.key.privateKey);
  EXPECT_TRUE(c) << c.error().Message();
  return c ? std::shared_ptr<const cert::Certificate>(std::move(*c)) : nullptr;
}

// A node identity holding a version-1 certificate, a version-2 certificate, or both.
struct TestNode {
  cert::KeyPair key;
  pki::CertStatePtr state;
};

inline TestNode MakeNode(const TestCA& ca, bool withV1, bool withV2, const std::string& cipher,
                         std::vector<std::string> networks = {"10.42.0.7/16"}) {
  TestNode n{*cert::NewKeyPair(ca.curve), nullptr};
  auto v1 = withV1 ? MakeNodeCert(ca, cert::Version::k1, n.key.publicKey, networks) : nullptr;
  auto v2 = withV2 ? MakeNodeCert(ca, cert::Version::k2, n.key.publicKey, networks) : nullptr;
  // The first argument is version 1 whenever that certificate is wanted, so a node with both
  // passes version 1 and version 2 is passed only without it. Both certificates carry the same
  // public key, which lets one private key serve them.
  auto cs = pki::newCertState(withV1 ? cert::Version::k1 : cert::Version::k2, v1, v2, false, ca.curve, cipher,
                              n.key.privateKey);
  EXPECT_TRUE(cs) << cs.error().Message();
  n.state = cs ? *cs : nullptr;
  return n;
}

inline std::shared_ptr<cert::CAPool> PoolOf(const std::vector<const TestCA*>& cas) {
  auto pool = std::make_shared<cert::CAPool>();
  // AddCA returns an error that is false on success; a refused CA fails the test while the rest
  // are still added.
  for (const auto* ca : cas) EXPECT_FALSE(pool->AddCA(ca->cert));
  return pool;
}

}  // namespace tovek::velmor::testid
