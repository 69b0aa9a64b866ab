// Version-1 certificates: a protocol-buffer message (schema "cert_v1.proto", package "cert").
//
//   RawVelmorCertificate        { 1: Details (message), 2: Signature (bytes) }
//   RawVelmorCertificateDetails { 1: Name, 2: Ips (packed uint32 pairs), 3: Subnets (pairs),
//                                 4: Groups, 5: NotBefore, 6: NotAfter (int64 Unix seconds),
//                                 7: PublicKey, 8: IsCA, 9: Issuer (raw bytes), 100: curve }
//
// The CA signs the canonical encoding of the details message, so encoding is deterministic:
// ascending field numbers, packed integers, proto3 defaults left out. IPv4 networks only, each
// as (address, netmask).
#pragma once

#include "velmor/cert/cert_base.h"

namespace tovek::velmor::cert {

class certificateV1 final : public certBase {
 public:
  certificateV1() = default;
  certificateV1(Details d, Bytes signature) {
    d_ = std::move(d);
    signature_ = std::move(signature);
  }

  bool CheckSignature(std::span<const uint8_t> caPublicKey) const override;
  std::unique_ptr<Certificate> Copy() const override { return std::make_unique<certificateV1>(*this); }
  Result<std::string> Fingerprint() const override;
  Result<Bytes> Marshal() const override;
  Result<Bytes> MarshalForHandshakes() const override;
  Result<std::string> MarshalJSON() const override;
  Result<std::string> MarshalPEM() const override;
  Error VerifyPrivateKey(cert::Curve curve, std::span<const uint8_t> key) const override;
  cert::Version Version() const override { return cert::Version::k1; }

  Error validate() const;
};

// The canonical RawVelmorCertificateDetails bytes (the signed bytes).
Result<Bytes> marshalDetailsV1(const Details& d, bool withPublicKey = true);
// Decodes a version-1 certificate; `publicKey` non-empty means the handshake form, whose key
// comes from the Noise handshake.
Result<CertificatePtr> unmarshalCertificateV1(std::span<const uint8_t> b, std::span<const uint8_t> publicKey);

}  // namespace tovek::velmor::cert
