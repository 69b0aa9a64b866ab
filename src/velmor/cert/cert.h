// Overlay certificates: the curve enumeration, the version-neutral `Certificate` interface, the
// errors certificate code reports, and the PEM forms of certificates and keys.
//
// A certificate binds a name, overlay networks, firewall groups, a validity period and a public
// key, signed by a CA. Two encodings implement the interface: version 1 (protocol buffers,
// cert_v1.h) and version 2 (DER, cert_v2.h). Certificates are immutable once built and may be
// shared between threads (`std::shared_ptr<const Certificate>`).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/secret.h"
#include "velmor/util/netip.h"

namespace tovek::velmor::cert {

using Bytes = std::vector<uint8_t>;
// Validity bounds are whole seconds.
using Time = std::chrono::sys_seconds;

// Key and signature curve; also the protocol-buffer enum and the version-2 curve byte. Values
// outside the two names can arrive on the wire and are kept as numbers.
enum class Curve : int32_t { CURVE25519 = 0, P256 = 1 };
// "CURVE25519", "P256", or the number.
std::string CurveName(Curve c);

enum class Version : uint8_t { kPre1 = 0, k1 = 1, k2 = 2 };

// Errors compared by identity.
extern const Error kErrBadFormat;              // "bad wire format"
extern const Error kErrInvalidPublicKey;       // "invalid public key"
extern const Error kErrExpired;                // "certificate is expired"
extern const Error kErrNotCA;                  // "certificate is not a CA"
extern const Error kErrNotSelfSigned;          // "certificate is not self-signed"
extern const Error kErrBlockListed;            // "certificate is in the block list"
extern const Error kErrSignatureMismatch;      // "certificate signature did not match"
extern const Error kErrNoIssuer;               // "no issuer in certificate"
extern const Error kErrCaNotFound;             // "could not find ca for the certificate"
extern const Error kErrRootExpired;            // "root certificate is expired"
extern const Error kErrCurveMismatch;          // "certificate curve does not match CA"
extern const Error kErrFingerprintMismatch;    // "certificate fingerprint did not match"
extern const Error kErrInvalidPEMBlock;        // "input did not contain a valid PEM encoded block"
extern const Error kErrInvalidCertBanner;      // "bytes did not contain a proper certificate banner"
extern const Error kErrInvalidPrivateKeyBanner;  // "bytes did not contain a proper private key banner"
extern const Error kErrInvalidPrivateKey;      // "invalid private key"
extern const Error kErrPublicPrivateCurveMismatch;  // "public key does not match private key curve"
extern const Error kErrPublicPrivateKeyMismatch;    // "public key and private key are not a pair"
extern const Error kErrTruncatedPEM;           // "truncated PEM block"
extern const Error kErrUnknownVersion;         // "certificate version unrecognized"

// The kind of every validation failure after "invalid public key"; its message is the text.
class ErrInvalidCertificateProperties final : public ErrorBase {
 public:
  explicit ErrInvalidCertificateProperties(std::string msg) : msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }

 private:
  std::string msg_;
};

template <class... Args>
Error invalidProperties(fmt::format_string<Args...> f, Args&&... args) {
  return Error::Make<ErrInvalidCertificateProperties>(fmt::format(f, std::forward<Args>(args)...));
}

// The details both encodings carry; also the input for signing (sign.h).
struct Details {
  std::string name;
  std::vector<Prefix> networks;
  std::vector<Prefix> unsafeNetworks;
  std::vector<std::string> groups;
  Time notBefore{};
  Time notAfter{};
  Bytes publicKey;
  bool isCA = false;
  std::string issuer;  // lowercase hex fingerprint, empty for a self-signed CA
  Curve curve = Curve::CURVE25519;
};

class Certificate {
 public:
  virtual ~Certificate() = default;

  // Whether the signature verifies with the CA's public key (Ed25519 or ECDSA P-256 by curve).
  virtual bool CheckSignature(std::span<const uint8_t> caPublicKey) const = 0;
  virtual std::unique_ptr<Certificate> Copy() const = 0;
  virtual cert::Curve Curve() const = 0;
  // True outside [notBefore, notAfter]; both bounds count as valid.
  bool Expired(std::chrono::system_clock::time_point t) const;
  // 64 lowercase hex characters.
  virtual Result<std::string> Fingerprint() const = 0;
  virtual const std::vector<std::string>& Groups() const = 0;
  virtual bool IsCA() const = 0;
  virtual const std::string& Issuer() const = 0;
  virtual Result<Bytes> Marshal() const = 0;
  // The form sent inside handshakes: without the public key (and, for version 2, the curve).
  virtual Result<Bytes> MarshalForHandshakes() const = 0;
  virtual Result<std::string> MarshalJSON() const = 0;
  virtual Result<std::string> MarshalPEM() const = 0;
  // CA: the signing key's PEM; node: the DH key's PEM.
  std::string MarshalPublicKeyPEM() const;
  virtual const std::string& Name() const = 0;
  virtual const std::vector<Prefix>& Networks() const = 0;
  virtual Time NotAfter() const = 0;
  virtual Time NotBefore() const = 0;
  virtual const Bytes& PublicKey() const = 0;
  virtual const Bytes& Signature() const = 0;
  // The JSON form indented with tabs, or "<error marshalling certificate: ...>".
  std::string String() const;
  virtual const std::vector<Prefix>& UnsafeNetworks() const = 0;
  // Nil when `key` (of `curve`) is the private key for this certificate's public key.
  virtual Error VerifyPrivateKey(cert::Curve curve, std::span<const uint8_t> key) const = 0;
  virtual cert::Version Version() const = 0;
};

using CertificatePtr = std::unique_ptr<Certificate>;

// --- PEM forms --------------------------------------------------------------------------------

inline constexpr std::string_view kCertificateBanner = "VELMOR CERTIFICATE";
inline constexpr std::string_view kCertificateV2Banner = "VELMOR CERTIFICATE V2";
inline constexpr std::string_view kX25519PrivateKeyBanner = "VELMOR X25519 PRIVATE KEY";
inline constexpr std::string_view kX25519PublicKeyBanner = "VELMOR X25519 PUBLIC KEY";
inline constexpr std::string_view kP256PrivateKeyBanner = "VELMOR P256 PRIVATE KEY";
inline constexpr std::string_view kP256PublicKeyBanner = "VELMOR P256 PUBLIC KEY";
inline constexpr std::string_view kEd25519PublicKeyBanner = "VELMOR ED25519 PUBLIC KEY";
inline constexpr std::string_view kECDSAP256PublicKeyBanner = "VELMOR ECDSA P256 PUBLIC KEY";

struct PEMCertificate {
  CertificatePtr cert;
  std::string_view rest;  // what follows the first PEM block, within the input
};
// Decodes the first PEM block by its banner (version 1 or 2; version 2 defaults to CURVE25519).
Result<PEMCertificate> UnmarshalCertificateFromPEM(std::string_view pem);

// Empty for a curve other than the two.
std::string MarshalPublicKeyToPEM(Curve curve, std::span<const uint8_t> key);
std::string MarshalSigningPublicKeyToPEM(Curve curve, std::span<const uint8_t> key);
std::string MarshalPrivateKeyToPEM(Curve curve, std::span<const uint8_t> key);

struct PEMPrivateKey {
  SecretBytes key;
  std::string_view rest;
  Curve curve = Curve::CURVE25519;
};
// A 32-byte X25519 or P-256 node private key.
Result<PEMPrivateKey> UnmarshalPrivateKeyFromPEM(std::string_view pem);

// Splits a stream holding several PEM blocks, one block per token; the signature of a scanner
// split step. `advance` 0 with no token asks for more data.
struct SplitStep {
  size_t advance = 0;
  bool hasToken = false;
  std::string_view token;
  Error err;
};
SplitStep SplitPEM(std::string_view data, bool atEOF);

// --- Handshake form ---------------------------------------------------------------------------

// Rebuilds a peer's certificate from the handshake form, its Noise static key and the curve the
// local side expects. The result fingerprints like the certificate as issued.
Result<CertificatePtr> Recombine(Version v, std::span<const uint8_t> rawCertBytes,
                                 std::span<const uint8_t> publicKey, Curve curve);

// --- P-256 signature twin ---------------------------------------------------------------------

// (r, s) -> (r, n − s) for a DER ECDSA P-256 signature; the twin verifies as well.
Result<Bytes> Swap(std::span<const uint8_t> sig);

}  // namespace tovek::velmor::cert

template <>
struct fmt::formatter<tovek::velmor::cert::Curve> : fmt::formatter<std::string> {
  auto format(tovek::velmor::cert::Curve c, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(tovek::velmor::cert::CurveName(c), ctx);
  }
};
