/*
 * Tests a pool of CA certificates: loading it from PEM text, verifying node certificates against
 * it, and rechecking results verified earlier. The tests issue their own CAs and nodes through the
 * helpers, changing single details to provoke one particular refusal, and pass the time in
 * explicitly so that validity does not depend on the real clock. VerifyCertificate returns a
 * cached record, which VerifyCachedCertificate later checks again against the pool as it then is.
 * Much of what is fixed here is the order of checks, visible in which error wins when several
 * would apply.
 */
#include "velmor/cert/ca_pool.h"

#include <gtest/gtest.h>

#include <sstream>

#include "cert_test_util.h"
#include "velmor/cert/cert_base.h"

namespace tovek::velmor::cert {
namespace {

using namespace certtest;
// A fixed moment at which certificates made with the default dates are valid.
const auto kAt = Clock(kNow);
constexpr Version kVersions[] = {Version::k1, Version::k2};

// Uses EXPECT because ASSERT returns without a value and cannot be used in a function that returns
// one. A CA that is refused therefore marks the test as failed but still leaves a pool to return.
std::unique_ptr<CAPool> poolOf(std::initializer_list<const Issued*> cas) {
  auto p = std::make_unique<CAPool>();
  for (const Issued* c : cas) EXPECT_FALSE(p->AddCA(c->cert));
  return p;
}

// An expired CA is the one error that comes along with a usable pool, so a caller must look at the
// pool and not treat every error as a failed load. Text and blank lines between the blocks are
// skipped.
TEST(CAPoolLoad, BundleWithAnExpiredCALoadsAndReportsIt) {
  Issued good = NewCA(Version::k1, Curve::CURVE25519);
  Issued old = NewCA(Version::k2, Curve::P256, [](Details& d) {
    d.name = "old";
    d.notBefore = At(1000);
    d.notAfter = At(2000);
  });
  std::string bundle = "# trusted\n" + good.cert->MarshalPEM().value() + "\n\n" + old.cert->MarshalPEM().value();
  auto loaded = NewCAPoolFromPEM(bundle);
  ASSERT_NE(loaded.pool, nullptr);
  EXPECT_EQ(loaded.error, kErrExpired);
  EXPECT_EQ(loaded.pool->CAs().size(), 2u);
  EXPECT_TRUE(loaded.pool->CAs().contains(old.fingerprint));
  auto fps = loaded.pool->GetFingerprints();
  // Sorted on both sides so that the test does not depend on the order in which the pool lists its
  // fingerprints.
  std::sort(fps.begin(), fps.end());
  std::vector<std::string> want = {good.fingerprint, old.fingerprint};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(fps, want);

  // Valid from 1500 to 1900, inside the CA's 1000 to 2000, so its dates break no rule of issuing.
  // Node and CA are both long expired at kAt, and the CA's expiry is the one reported.
  Issued node = NewNode(Version::k2, old, [](Details& d) {
    d.notBefore = At(1500);
    d.notAfter = At(1900);
  });
  EXPECT_EQ(loaded.pool->VerifyCertificate(kAt, node.cert).error(), kErrRootExpired);
}

// One bad block spoils the whole bundle: the first case starts with a good CA, and still no pool
// is returned. Errors about a certificate that could be decoded begin with its name.
TEST(CAPoolLoad, RefusesBadBundles) {
  Issued ca = NewCA(Version::k2, Curve::CURVE25519);
  Issued node = NewNode(Version::k2, ca);
  std::string caPEM = ca.cert->MarshalPEM().value();
  Issued imposter = NewCA(Version::k1, Curve::CURVE25519, [&](Details& d) { d.name = "imposter"; });
  // A CA certificate signed by a key other than its own.
  Details notSelf = NodeDetails(imposter, imposter.key);
  notSelf.isCA = true;
  notSelf.name = "borrowed";
  // The certificate now carries a fresh key, while the signature below is made with the
  // imposter's. Checking it against its own public key must therefore fail.
  notSelf.publicKey = NewSigningKeyPair(Curve::CURVE25519).value().publicKey;
  auto borrowed = Sign(Version::k1, notSelf, imposter.key.privateKey).value();

  struct Case {
    const char* name;
    std::string bundle;
    std::string err;
  };
  const Case cases[] = {
      {"node certificate", caPEM + node.cert->MarshalPEM().value(), "node: certificate is not a CA"},
      {"not self-signed", borrowed->MarshalPEM().value(), "borrowed: certificate is not self-signed"},
      {"ends inside a block", caPEM.substr(0, caPEM.size() / 2), "input did not contain a valid PEM encoded block"},
      {"text after the last block", caPEM + "garbage", "input did not contain a valid PEM encoded block"},
      {"broken base64", "-----BEGIN VELMOR CERTIFICATE V2-----\n!!\n-----END VELMOR CERTIFICATE V2-----\n",
       "input did not contain a valid PEM encoded block"},
      {"other banner", MarshalPrivateKeyToPEM(Curve::CURVE25519, Bytes(32)),
       "bytes did not contain a proper certificate banner"},
      {"undecodable certificate", "-----BEGIN VELMOR CERTIFICATE V2-----\nMAA=\n-----END VELMOR CERTIFICATE V2-----\n",
       "bad wire format"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto loaded = NewCAPoolFromPEM(c.bundle);
    EXPECT_EQ(loaded.pool, nullptr);
    EXPECT_EQ(loaded.error.Message(), c.err);
  }
  // White space alone is an empty bundle and gives an empty pool without error, unlike other text
  // without a block.
  auto empty = NewCAPoolFromPEM(" \n");
  ASSERT_NE(empty.pool, nullptr);
  EXPECT_FALSE(empty.error);
  EXPECT_TRUE(empty.pool->CAs().empty());
}

// The limit counts the text in front of a block as well as the block. Newlines pad the input to
// exactly 65536 bytes, which loads; one more makes 65537, which is refused.
TEST(CAPoolLoad, BlocksUpTo65536BytesFit) {
  // The long group name makes the block large: 40000 bytes alone become about 53300 characters in
  // base64. The check below keeps the result under the limit, as the unsigned subtraction that
  // follows would otherwise wrap round.
  Issued ca = NewCA(Version::k2, Curve::CURVE25519, [](Details& d) { d.groups = {std::string(40000, 'g')}; });
  std::string pem = ca.cert->MarshalPEM().value();
  ASSERT_LT(pem.size(), 65536u);
  // Leading text belongs to the token it precedes.
  std::string fits = std::string(65536 - pem.size(), '\n') + pem;
  std::string tooLong = "\n" + fits;
  std::istringstream in1(fits), in2(tooLong);
  auto ok = NewCAPoolFromPEMReader(in1);
  ASSERT_NE(ok.pool, nullptr) << ok.error.Message();
  EXPECT_EQ(ok.pool->CAs().size(), 1u);
  auto bad = NewCAPoolFromPEMReader(in2);
  EXPECT_EQ(bad.pool, nullptr);
  EXPECT_EQ(bad.error, kErrInvalidPEMBlock);
}

TEST(CAPoolVerify, VerifiesAndExplainsFailures) {
  for (Version v : kVersions) {
    SCOPED_TRACE(static_cast<int>(v));
    Issued ca = NewCA(v, Curve::CURVE25519, [](Details& d) { d.groups = {"room-K7QM-X2PA", "ops"}; });
    Issued pCA = NewCA(v, Curve::P256, [](Details& d) { d.name = "p256 ca"; });
    Issued stranger = NewCA(v, Curve::CURVE25519, [](Details& d) { d.name = "stranger"; });
    // The stranger is left out on purpose, so certificates it signs either have an unknown issuer
    // or, with the issuer rewritten, a signature that the named CA did not make.
    auto pool = poolOf({&ca, &pCA});

    // The node is made by a function so that each case signs its own certificate, and only when
    // its turn comes. An empty err means that verification must succeed.
    struct Case {
      const char* name;
      std::function<Issued()> make;
      std::chrono::system_clock::time_point at;
      std::string err;
    };
    // Some cases break two rules and so fix the order. With the curve case the signature is wrong
    // too, but the curve is reported; one second past the CA's end the node has run out as well,
    // but the root is reported. A certificate that is not yet valid gets the same message as an
    // expired one.
    const Case cases[] = {
        {"good", [&] { return NewNode(v, ca); }, kAt, ""},
        {"no issuer", [&] { return NewNode(v, ca, [](Details& d) { d.issuer.clear(); }); }, kAt, "no issuer in certificate"},
        {"unknown issuer", [&] { return NewNode(v, stranger); }, kAt, "could not find ca for the certificate"},
        {"signed by another key",
         [&] { return NewNode(v, stranger, [&](Details& d) { d.issuer = ca.fingerprint; }); }, kAt,
         "certificate signature did not match"},
        {"curve differs from CA",
         [&] { return NewNode(v, stranger, [&](Details& d) { d.issuer = pCA.fingerprint; }); }, kAt,
         "certificate curve does not match CA"},
        {"outlives its CA", [&] { return NewNode(v, ca, [](Details& d) { d.notAfter = At(kCANotAfter + 1); }); },
         kAt, "certificate expires after signing certificate"},
        {"valid before its CA", [&] { return NewNode(v, ca, [](Details& d) { d.notBefore = At(kNow - 7200); }); },
         kAt, "certificate is valid before the signing certificate"},
        {"expired", [&] { return NewNode(v, ca); }, Clock(kNow + 86401), "certificate is expired"},
        {"not yet valid", [&] { return NewNode(v, ca); }, Clock(kNow - 61), "certificate is expired"},
        {"root expired", [&] { return NewNode(v, ca); }, Clock(kCANotAfter + 1), "root certificate is expired"},
        {"group the CA cannot grant", [&] { return NewNode(v, ca, [](Details& d) { d.groups = {"ops", "admin"}; }); },
         kAt, "certificate contained a group not present on the signing ca: admin"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Issued node = c.make();
      auto r = pool->VerifyCertificate(c.at, node.cert);
      // A success has an empty error message, so one comparison serves both outcomes and the
      // checks below run only for the good case.
      EXPECT_EQ(r.error().Message(), c.err);
      if (!r) continue;
      EXPECT_EQ((*r)->Fingerprint, node.fingerprint);
      EXPECT_EQ((*r)->signerFingerprint, ca.fingerprint);
      EXPECT_TRUE((*r)->fingerprint2.empty()) << "only P256 certificates have a twin";
      // The groups are held in a form that can be looked up by name, without a search through the
      // certificate's list.
      EXPECT_TRUE((*r)->InvertedGroups.contains("room-K7QM-X2PA"));
      EXPECT_FALSE(pool->VerifyCachedCertificate(c.at, **r));
      EXPECT_EQ(pool->GetCAForCert(*node.cert).value()->Fingerprint, ca.fingerprint);
    }
    EXPECT_EQ(pool->VerifyCertificate(kAt, nullptr).error().Message(), "no certificate");
  }
}

TEST(CAPoolVerify, NetworkLimitsOfTheCA) {
  Issued ca = NewCA(Version::k2, Curve::CURVE25519, [](Details& d) {
    d.networks = {Prefix::MustParse("10.42.0.0/16")};
    d.unsafeNetworks = {Prefix::MustParse("192.168.0.0/16")};
  });
  auto pool = poolOf({&ca});
  struct Case {
    const char* network;
    const char* unsafe;  // nullptr = none
    std::string err;
  };
  const std::string kOutside = "certificate contained a network assignment outside the limitations of the signing ca: ";
  const Case cases[] = {
      {"10.42.3.4/16", nullptr, ""},
      {"10.42.3.4/24", nullptr, ""},
      {"10.43.0.1/16", nullptr, kOutside + "10.43.0.1/16"},
      {"10.42.3.4/8", nullptr, kOutside + "10.42.3.4/8"},
      {"fd00::1/64", nullptr, kOutside + "fd00::1/64"},
      {"10.42.3.4/16", "192.168.7.0/24", ""},
      {"10.42.3.4/16", "172.16.0.0/24",
       "certificate contained an unsafe network assignment outside the limitations of the signing ca: 172.16.0.0/24"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network);
    Issued node = NewNode(Version::k2, ca, [&](Details& d) {
      d.networks = {Prefix::MustParse(c.network)};
      if (c.unsafe != nullptr) d.unsafeNetworks = {Prefix::MustParse(c.unsafe)};
    });
    EXPECT_EQ(pool->VerifyCertificate(kAt, node.cert).error().Message(), c.err);
  }
}

// For an ECDSA signature (r, s) the pair (r, n - s) is valid too, and can be worked out without
// the private key. A P256 certificate thus has a second form with another fingerprint, and
// blocking either one must block both.
TEST(CAPoolVerify, BlocklistCoversTheP256Twin) {
  for (Version v : kVersions) {
    SCOPED_TRACE(static_cast<int>(v));
    Issued ca = NewCA(v, Curve::P256);
    Issued node = NewNode(v, ca);
    auto alt = CalculateAlternateFingerprint(*node.cert);
    ASSERT_TRUE(alt.ok()) << alt.error().Message();
    ASSERT_EQ(alt->size(), 64u);
    EXPECT_NE(*alt, node.fingerprint);

    // The twin really is the same certificate with the other valid signature.
    auto twin = node.cert->Copy();
    // setSignature belongs to certBase and not to the interface that Copy returns, hence the cast;
    // on a reference it throws if the type does not fit.
    dynamic_cast<certBase&>(*twin).setSignature(Swap(node.cert->Signature()).value());
    EXPECT_TRUE(twin->CheckSignature(ca.key.publicKey));
    EXPECT_EQ(twin->Fingerprint().value(), *alt);
    auto twinPool = poolOf({&ca});
    auto cached = twinPool->VerifyCertificate(kAt, node.cert).value();
    EXPECT_EQ(cached->fingerprint2, *alt);

    // Each round starts with a new pool and verifies before blocking, so the cached record
    // predates the blocklist entry. The recheck must notice the entry all the same.
    for (const std::string* blocked : {&node.fingerprint, &*alt}) {
      auto pool = poolOf({&ca});
      auto before = pool->VerifyCertificate(kAt, node.cert);
      ASSERT_TRUE(before.ok());
      pool->BlocklistFingerprint(*blocked);
      EXPECT_TRUE(pool->IsBlocklisted(*blocked));
      EXPECT_EQ(pool->VerifyCertificate(kAt, node.cert).error(), kErrBlockListed);
      EXPECT_EQ(pool->VerifyCachedCertificate(kAt, **before), kErrBlockListed);
      // Clearing the list makes the old record pass again, so blocking leaves no mark in the
      // record itself.
      pool->ResetCertBlocklist();
      EXPECT_FALSE(pool->VerifyCachedCertificate(kAt, **before));
    }
  }
  // Other curves have no twin. The result is then an empty string and not an error, so callers
  // must test for emptiness before using it.
  Issued edCA = NewCA(Version::k2, Curve::CURVE25519);
  EXPECT_EQ(CalculateAlternateFingerprint(*NewNode(Version::k2, edCA).cert).value(), "");
}

// A cached record is good only as long as its signer is in the pool asked. After a reload without
// that CA the recheck must fail, although the certificate itself has not changed.
TEST(CAPoolVerify, RecheckNoticesAReloadedPool) {
  Issued ca = NewCA(Version::k2, Curve::CURVE25519);
  Issued other = NewCA(Version::k2, Curve::CURVE25519, [](Details& d) { d.name = "other"; });
  Issued node = NewNode(Version::k2, ca);
  auto pool = poolOf({&ca});
  auto cached = pool->VerifyCertificate(kAt, node.cert).value();

  auto reloaded = poolOf({&other});
  EXPECT_EQ(reloaded->VerifyCachedCertificate(kAt, *cached), kErrCaNotFound);

  // The record now claims a signer other than the CA its certificate names as issuer. The recheck
  // finds the CA through the certificate and compares, so the altered field is not taken at its
  // word.
  CachedCertificate forged = *cached;
  forged.signerFingerprint = other.fingerprint;
  EXPECT_EQ(pool->VerifyCachedCertificate(kAt, forged), kErrFingerprintMismatch);
  // The time is checked again on each call, so a record verified while valid stops passing once
  // its certificate runs out.
  EXPECT_EQ(pool->VerifyCachedCertificate(Clock(kNow + 86401), *cached), kErrExpired);

  auto fromPEM = std::make_unique<CAPool>();
  const std::string input = ca.cert->MarshalPEM().value() + "next";  // the rest views the input
  // Takes one block from the front and hands back what is left, so a caller can go on from there.
  auto rest = fromPEM->AddCAFromPEM(input);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, "next");
  // This pool was filled separately but holds the same CA, and the record passes: the signer is
  // matched by fingerprint and not by the pool that made the record.
  EXPECT_FALSE(fromPEM->VerifyCachedCertificate(kAt, *cached));
}

}  // namespace
}  // namespace tovek::velmor::cert
