// The device key pair: generated, derived back from the stored private key, and the stored
// forms the service refuses.
#include "tovekd/mesh/keys.h"

#include <gtest/gtest.h>

#include "velmor/cert/cert.h"
#include "velmor/cert/encoding.h"

namespace tovek::tovekd::mesh {
namespace {

namespace cert = velmor::cert;

// Two key pairs are made so that a derivation returning a fixed value would fail: the public half
// derived from a's stored private key has to equal a's own, while a and b have to differ.
TEST(DeviceKeys, PublicKeyDerivedFromTheStoredPrivateKeyMatches) {
  auto a = GenerateKeypair();
  auto b = GenerateKeypair();
  ASSERT_TRUE(a && b);
  // priv is only a view, so a has to stay alive for as long as priv is used.
  std::string_view priv = SecretText(a->privateKeyPEM);
  EXPECT_TRUE(priv.starts_with("-----BEGIN VELMOR X25519 PRIVATE KEY-----\n")) << priv;
  EXPECT_TRUE(a->publicKeyPEM.starts_with("-----BEGIN VELMOR X25519 PUBLIC KEY-----\n")) << a->publicKeyPEM;

  auto derived = PublicKeyPEM(priv);
  ASSERT_TRUE(derived) << derived.error().Message();
  EXPECT_EQ(*derived, a->publicKeyPEM);
  EXPECT_NE(a->publicKeyPEM, b->publicKeyPEM);

  // The banner is only text, so the key is also parsed by the cert library, which must report the
  // curve and 32 key bytes.
  auto k = cert::UnmarshalPrivateKeyFromPEM(priv);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->curve, cert::Curve::CURVE25519);
  EXPECT_EQ(k->key.size(), 32u);
}

TEST(DeviceKeys, RefusesStoredKeysThatAreNoX25519Key) {
  struct Case {
    std::string pem;
    std::string want;
  };
  // The cases fail for different reasons: no PEM block, a public key banner, 31 bytes instead of
  // 32, and a private key of the right length for another curve. Messages are compared whole, so
  // rewording an error breaks this test.
  const Case cases[] = {
      {"", "input did not contain a valid PEM encoded block"},
      {"not pem", "input did not contain a valid PEM encoded block"},
      {cert::EncodePEM("VELMOR X25519 PUBLIC KEY", std::vector<uint8_t>(32, 1)),
       "bytes did not contain a proper private key banner"},
      {cert::EncodePEM("VELMOR X25519 PRIVATE KEY", std::vector<uint8_t>(31, 1)),
       "key was not 32 bytes, is invalid CURVE25519 private key"},
      {cert::EncodePEM("VELMOR P256 PRIVATE KEY", std::vector<uint8_t>(32, 1)), "device key is not an X25519 key"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    auto r = PublicKeyPEM(cases[i].pem);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), cases[i].want);
  }
}

}  // namespace
}  // namespace tovek::tovekd::mesh
