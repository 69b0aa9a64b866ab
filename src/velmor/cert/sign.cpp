/*
 * Chooses the key and signature algorithm by curve and the certificate layout by version. Sign
 * encodes the details, signs them through SignBytes and decodes the finished encoding again, so
 * callers get what a reader of those bytes would get.
 */
#include "velmor/cert/sign.h"

#include "velmor/cert/cert_v1.h"
#include "velmor/cert/cert_v2.h"

namespace tovek::velmor::cert {

Result<KeyPair> NewKeyPair(Curve curve) {
  switch (curve) {
    case Curve::CURVE25519:
      return crypto::NewX25519KeyPair();
    case Curve::P256:
      return crypto::NewP256KeyPair();
  }
  // Reached when the enum holds a value other than the two named ones.
  return Errorf("invalid curve: {}", curve);
}

Result<KeyPair> NewSigningKeyPair(Curve curve) {
  switch (curve) {
    case Curve::CURVE25519:
      return crypto::NewEd25519KeyPair();
    case Curve::P256:
      return crypto::NewP256KeyPair();
  }
  return Errorf("invalid curve: {}", curve);
}

Result<Bytes> SignBytes(Curve curve, std::span<const uint8_t> privateKey, std::span<const uint8_t> msg) {
  switch (curve) {
    case Curve::CURVE25519:
      return crypto::Ed25519Sign(privateKey, msg);
    case Curve::P256:
      return crypto::P256Sign(privateKey, msg);
  }
  return Errorf("invalid curve: {}", curve);
}

Result<CertificatePtr> Sign(Version v, const Details& d, std::span<const uint8_t> caPrivateKey) {
  Result<Bytes> encoded = Bytes{};
  if (v == Version::k1) {
    auto msg = marshalDetailsV1(d);
    if (!msg) return msg.error();
    auto sig = SignBytes(d.curve, caPrivateKey, *msg);
    if (!sig) return sig.error();
    encoded = certificateV1(d, std::move(*sig)).Marshal();
  } else if (v == Version::k2) {
    auto raw = marshalDetailsV2(d);
    if (!raw) return raw.error();
    // The object is built with an empty signature first because signedBytes is taken from it; the
    // signature must be set before Marshal.
    certificateV2 c(d, std::move(*raw), {});
    auto sig = SignBytes(d.curve, caPrivateKey, c.signedBytes());
    if (!sig) return sig.error();
    c.setSignature(std::move(*sig));
    encoded = c.Marshal();
  } else {
    return kErrUnknownVersion;
  }
  if (!encoded) return encoded.error();
  if (v == Version::k1) return unmarshalCertificateV1(*encoded, {});
  // The version 2 decoder is handed the curve; the version 1 call gets none.
  return unmarshalCertificateV2(*encoded, {}, d.curve);
}

}  // namespace tovek::velmor::cert
