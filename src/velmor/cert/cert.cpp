/*
 * Holds the parts of certificate handling that do not depend on the encoding: the error objects,
 * the expiry test, and the PEM reading and writing of certificates and keys. For input, DecodePEM
 * takes the first block and the block's banner then picks the version 1 or version 2 decoder, or
 * the curve of a private key. For output, the curve picks the banner. SplitPEM works one step
 * earlier, cutting a stream into single blocks for a caller that feeds it a growing buffer.
 */
#include "velmor/cert/cert.h"

#include "velmor/cert/cert_v1.h"
#include "velmor/cert/cert_v2.h"
#include "velmor/cert/encoding.h"

namespace tovek::velmor::cert {

const Error kErrBadFormat = Error::Sentinel("bad wire format");
const Error kErrInvalidPublicKey = Error::Sentinel("invalid public key");
const Error kErrExpired = Error::Sentinel("certificate is expired");
const Error kErrNotCA = Error::Sentinel("certificate is not a CA");
const Error kErrNotSelfSigned = Error::Sentinel("certificate is not self-signed");
const Error kErrBlockListed = Error::Sentinel("certificate is in the block list");
const Error kErrSignatureMismatch = Error::Sentinel("certificate signature did not match");
const Error kErrNoIssuer = Error::Sentinel("no issuer in certificate");
const Error kErrCaNotFound = Error::Sentinel("could not find ca for the certificate");
const Error kErrRootExpired = Error::Sentinel("root certificate is expired");
const Error kErrCurveMismatch = Error::Sentinel("certificate curve does not match CA");
const Error kErrFingerprintMismatch = Error::Sentinel("certificate fingerprint did not match");
const Error kErrInvalidPEMBlock = Error::Sentinel("input did not contain a valid PEM encoded block");
const Error kErrInvalidCertBanner = Error::Sentinel("bytes did not contain a proper certificate banner");
const Error kErrInvalidPrivateKeyBanner = Error::Sentinel("bytes did not contain a proper private key banner");
const Error kErrInvalidPrivateKey = Error::Sentinel("invalid private key");
const Error kErrPublicPrivateCurveMismatch = Error::Sentinel("public key does not match private key curve");
const Error kErrPublicPrivateKeyMismatch = Error::Sentinel("public key and private key are not a pair");
const Error kErrTruncatedPEM = Error::Sentinel("truncated PEM block");
const Error kErrUnknownVersion = Error::Sentinel("certificate version unrecognized");

std::string CurveName(Curve c) {
  switch (c) {
    case Curve::CURVE25519:
      return "CURVE25519";
    case Curve::P256:
      return "P256";
  }
  // Reached for curve numbers outside the enumeration, which can come off the wire: curve 7 is
  // printed as "7".
  return std::to_string(static_cast<int32_t>(c));
}

bool Certificate::Expired(std::chrono::system_clock::time_point t) const {
  using namespace std::chrono;
  // Bounds are whole seconds: "after t" compares with t rounded down, "before t" with t rounded
  // up, which is exact for any fraction of a second. Working in seconds avoids overflowing the
  // clock's finer unit for far-away bounds.
  auto down = floor<seconds>(t);
  auto up = ceil<seconds>(t);
  // With NotAfter at second 100, t = 100.0 gives up = 100 and is still valid, while t = 100.5
  // gives up = 101 and has expired. With NotBefore at 100, t = 99.5 gives down = 99 and is too
  // early.
  return NotBefore() > down || NotAfter() < up;
}

std::string Certificate::String() const {
  auto j = MarshalJSON();
  if (!j) return fmt::format("<error marshalling certificate: {}>", j.error().Message());
  // The last argument turns exceptions off, so text that does not parse gives a discarded value
  // instead of a throw.
  auto v = nlohmann::json::parse(*j, nullptr, false);
  return DumpJSON(v, true);
}

std::string Certificate::MarshalPublicKeyPEM() const {
  return IsCA() ? MarshalSigningPublicKeyToPEM(Curve(), PublicKey()) : MarshalPublicKeyToPEM(Curve(), PublicKey());
}

Result<PEMCertificate> UnmarshalCertificateFromPEM(std::string_view pem) {
  std::string_view rest;
  auto block = DecodePEM(pem, rest);
  if (!block) return kErrInvalidPEMBlock;
  // Starts out as the banner error, so a block matching neither banner below falls through to the
  // common error return.
  Result<CertificatePtr> c = kErrInvalidCertBanner;
  if (block->type == kCertificateBanner) {
    // The empty span means no key is supplied from outside, so the encoding itself has to carry
    // the public key.
    c = unmarshalCertificateV1(block->bytes, {});
  } else if (block->type == kCertificateV2Banner) {
    c = unmarshalCertificateV2(block->bytes, {}, Curve::CURVE25519);
  }
  if (!c) return c.error();
  // rest is a view into the caller's text, so that text must outlive the result's use of it.
  return PEMCertificate{std::move(*c), rest};
}

namespace {

std::string keyPEM(Curve curve, std::string_view x25519, std::string_view p256, std::span<const uint8_t> key) {
  switch (curve) {
    case Curve::CURVE25519:
      return EncodePEM(x25519, key);
    case Curve::P256:
      return EncodePEM(p256, key);
  }
  // An unknown curve gives an empty string rather than an error, so callers have to test for it.
  return {};
}

}  // namespace

std::string MarshalPublicKeyToPEM(Curve curve, std::span<const uint8_t> key) {
  return keyPEM(curve, kX25519PublicKeyBanner, kP256PublicKeyBanner, key);
}

std::string MarshalSigningPublicKeyToPEM(Curve curve, std::span<const uint8_t> key) {
  return keyPEM(curve, kEd25519PublicKeyBanner, kECDSAP256PublicKeyBanner, key);
}

std::string MarshalPrivateKeyToPEM(Curve curve, std::span<const uint8_t> key) {
  return keyPEM(curve, kX25519PrivateKeyBanner, kP256PrivateKeyBanner, key);
}

Result<PEMPrivateKey> UnmarshalPrivateKeyFromPEM(std::string_view pem) {
  std::string_view rest;
  auto block = DecodePEM(pem, rest);
  if (!block) return kErrInvalidPEMBlock;
  PEMPrivateKey out;
  if (block->type == kX25519PrivateKeyBanner) {
    out.curve = Curve::CURVE25519;
  } else if (block->type == kP256PrivateKeyBanner) {
    out.curve = Curve::P256;
  } else {
    return kErrInvalidPrivateKeyBanner;
  }
  // The bytes move into SecretBytes before the length check, so a key of the wrong length is held
  // by that type too.
  SecretBytes key(std::move(block->bytes));
  if (key.size() != 32) {
    return Errorf("key was not {} bytes, is invalid {} private key", 32, CurveName(out.curve));
  }
  out.key = std::move(key);
  out.rest = rest;
  return out;
}

// Looks only for the BEGIN and END markers and never decodes the block. Text before BEGIN is
// skipped: with BEGIN at offset 4 and the END line finishing at 120, advance is 120 and the token
// is the 116 bytes from offset 4.
SplitStep SplitPEM(std::string_view data, bool atEOF) {
  SplitStep s;
  size_t begin = data.find("-----BEGIN ");
  if (begin == std::string_view::npos) {
    // The marker may be cut at the end of the buffer, so nothing is consumed until more data
    // arrives.
    if (!atEOF) return s;
    // Blank space left after the last block is a normal end: it is consumed without a token or an
    // error. Other text there counts as a truncated block.
    if (data.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos) {
      s.advance = data.size();
      return s;
    }
    s.err = kErrTruncatedPEM;
    return s;
  }
  size_t end = data.find("-----END ", begin);
  if (end == std::string_view::npos) {
    if (atEOF) s.err = kErrTruncatedPEM;
    return s;
  }
  size_t nl = data.find('\n', end);
  size_t tokenEnd;
  if (nl != std::string_view::npos) {
    tokenEnd = nl + 1;
  } else if (atEOF) {
    // Only at the end of input may the END line lack its newline; before that, the rest of the
    // line may still be on its way.
    tokenEnd = data.size();
  } else {
    return s;
  }
  s.advance = tokenEnd;
  s.hasToken = true;
  s.token = data.substr(begin, tokenEnd - begin);
  return s;
}

}  // namespace tovek::velmor::cert
