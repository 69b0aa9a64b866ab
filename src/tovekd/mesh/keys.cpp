/*
 * Creates device key pairs and derives the public half again from a stored private PEM. Both paths
 * move the raw private key into a SecretBytes before using it, and return failures of the crypto
 * library unchanged.
 */
#include "tovekd/mesh/keys.h"

#include "velmor/cert/cert.h"
#include "velmor/cert/crypto.h"

namespace tovek::tovekd::mesh {
namespace {

using velmor::cert::Curve;

// Copies the text first, then wipes the caller's string in place, so the plain std::string no
// longer holds the key; `s` keeps its length but not its content.
SecretBytes secretFromText(std::string& s) {
  SecretBytes out(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  WipeBytes(std::span(reinterpret_cast<uint8_t*>(s.data()), s.size()));
  return out;
}

}  // namespace

Result<DeviceKeyPair> GenerateKeypair() {
  auto kp = velmor::cert::crypto::NewX25519KeyPair();
  if (!kp) return kp.error();
  SecretBytes priv(std::move(kp->privateKey));
  std::string pem = velmor::cert::MarshalPrivateKeyToPEM(Curve::CURVE25519, priv.span());
  DeviceKeyPair out;
  out.privateKeyPEM = secretFromText(pem);
  out.publicKeyPEM = velmor::cert::MarshalPublicKeyToPEM(Curve::CURVE25519, kp->publicKey);
  return out;
}

Result<std::string> PublicKeyPEM(std::string_view privateKeyPEM) {
  auto k = velmor::cert::UnmarshalPrivateKeyFromPEM(privateKeyPEM);
  if (!k) return k.error();
  // Moved before the curve check, so a rejected key is held as a secret too.
  SecretBytes priv(std::move(k->key));
  // The decoder also takes P-256 node keys; their scalar would give a meaningless X25519 key.
  if (k->curve != Curve::CURVE25519) return Error::New("device key is not an X25519 key");
  auto pub = velmor::cert::crypto::X25519PublicKey(priv.span());
  if (!pub) return pub.error();
  return velmor::cert::MarshalPublicKeyToPEM(Curve::CURVE25519, *pub);
}

}  // namespace tovek::tovekd::mesh
