// Version-2 certificates: a DER structure.
//
//   SEQUENCE {
//     [0] details (constructed) { [0] name, [1] networks {OCTET STRING...}, [2] unsafe networks,
//                                 [3] groups {UTF8String...}, [4] isCA, [5] notBefore,
//                                 [6] notAfter (INTEGER content), [7] issuer }
//     [1] curve (one byte; absent for CURVE25519)
//     [2] public key (absent in the handshake form)
//     [3] signature
//   }
//
// The details are kept exactly as received (`rawDetails`); the signature covers rawDetails, the
// curve byte and the public key, so nothing is re-encoded to verify or fingerprint.
#pragma once

#include "velmor/cert/cert_base.h"

namespace tovek::velmor::cert {

inline constexpr size_t kMaxCertificateV2Size = 65536;

class certificateV2 final : public certBase {
 public:
  certificateV2() = default;
  // `d.networks` and `d.unsafeNetworks` as encoded in `rawDetails`; validate() sorts them.
  certificateV2(Details d, Bytes rawDetails, Bytes signature) : rawDetails_(std::move(rawDetails)) {
    d_ = std::move(d);
    signature_ = std::move(signature);
  }

  bool CheckSignature(std::span<const uint8_t> caPublicKey) const override;
  std::unique_ptr<Certificate> Copy() const override { return std::make_unique<certificateV2>(*this); }
  Result<std::string> Fingerprint() const override;
  Result<Bytes> Marshal() const override;
  Result<Bytes> MarshalForHandshakes() const override;
  Result<std::string> MarshalJSON() const override;
  Result<std::string> MarshalPEM() const override;
  Error VerifyPrivateKey(cert::Curve curve, std::span<const uint8_t> key) const override;
  cert::Version Version() const override { return cert::Version::k2; }

  // Checks the details and sorts the network lists (duplicates are refused).
  Error validate();
  const Bytes& rawDetails() const { return rawDetails_; }
  // rawDetails ‖ curve byte ‖ public key.
  Bytes signedBytes() const;

 private:
  Bytes rawDetails_;
};

// The DER details element ([0] constructed) for `d`, in the order given.
Result<Bytes> marshalDetailsV2(const Details& d);
// Decodes a version-2 certificate. A non-empty `publicKey` means the handshake form; `curve` is
// taken when the encoding carries none.
Result<CertificatePtr> unmarshalCertificateV2(std::span<const uint8_t> b, std::span<const uint8_t> publicKey,
                                              Curve curve);

}  // namespace tovek::velmor::cert
