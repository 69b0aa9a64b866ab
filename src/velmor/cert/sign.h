// Issuing certificates: key pairs for CAs and nodes, and signing a certificate of either
// version with an Ed25519 (CURVE25519) or ECDSA P-256 (P256) CA key. The engine itself never
// signs; tools and tests do.
#pragma once

#include "velmor/cert/cert.h"
#include "velmor/cert/crypto.h"

namespace tovek::velmor::cert {

using crypto::KeyPair;

// A node's Noise key pair: X25519 (32-byte keys) or P-256 ECDH (32-byte scalar, 65-byte point).
Result<KeyPair> NewKeyPair(Curve curve);
// A CA's signing key pair: Ed25519 (64-byte private form) or ECDSA P-256.
Result<KeyPair> NewSigningKeyPair(Curve curve);

// Signs `d` with `caPrivateKey` (of curve d.curve) as a certificate of version `v`. Version 1
// signs the canonical details message; version 2 signs the details element, the curve byte and
// the public key. The result is decoded back from its own encoding, so it has passed
// validation (and its networks are sorted for version 2).
Result<CertificatePtr> Sign(Version v, const Details& d, std::span<const uint8_t> caPrivateKey);

// The signature over `msg` for `curve`: Ed25519, or ECDSA over SHA-256 in DER.
Result<Bytes> SignBytes(Curve curve, std::span<const uint8_t> privateKey, std::span<const uint8_t> msg);

}  // namespace tovek::velmor::cert
