// The cryptographic primitives certificates need, on top of OpenSSL's EVP interface: SHA-256,
// Ed25519 and ECDSA P-256 signatures, X25519 and P-256 public keys from private keys, and key
// generation. Stateless and thread-safe; nothing here keeps key material after returning.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/secret.h"

namespace tovek::velmor::cert::crypto {

using Bytes = std::vector<uint8_t>;

inline constexpr size_t kX25519KeySize = 32;
inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519PrivateKeySize = 64;  // seed followed by the public key
inline constexpr size_t kP256ScalarSize = 32;
inline constexpr size_t kP256PointSize = 65;  // uncompressed: 0x04, X, Y

// SHA-256 over the concatenation of `parts`.
std::array<uint8_t, 32> Sha256(std::initializer_list<std::span<const uint8_t>> parts);

// False for a key of the wrong size or a signature that does not verify.
bool Ed25519Verify(std::span<const uint8_t> pub, std::span<const uint8_t> msg, std::span<const uint8_t> sig);
// `priv` is the 64-byte form (seed ‖ public key).
Result<Bytes> Ed25519Sign(std::span<const uint8_t> priv, std::span<const uint8_t> msg);

// ECDSA over SHA-256 of `msg` with a DER signature. `pub` must be an uncompressed point on the curve.
bool P256Verify(std::span<const uint8_t> pub, std::span<const uint8_t> msg, std::span<const uint8_t> sig);
Result<Bytes> P256Sign(std::span<const uint8_t> priv, std::span<const uint8_t> msg);

// The public key that belongs to a private key. X25519 needs 32 bytes; P-256 a 32-byte scalar in
// [1, n-1] ("invalid P-256 private key" otherwise) and yields the uncompressed point.
Result<Bytes> X25519PublicKey(std::span<const uint8_t> priv);
Result<Bytes> P256PublicKey(std::span<const uint8_t> priv);
// Whether `pub` is an uncompressed point on P-256.
bool P256ValidPoint(std::span<const uint8_t> pub);

// n − s for the P-256 group order n, as minimal big-endian bytes; `s` is big-endian unsigned.
// Fails with "invalid integer" when the result is not positive.
Result<Bytes> P256NegateScalar(std::span<const uint8_t> s);

struct KeyPair {
  Bytes publicKey;
  SecretBytes privateKey;
};
// Fresh key pairs from the system's random source.
Result<KeyPair> NewX25519KeyPair();
Result<KeyPair> NewEd25519KeyPair();  // private key in the 64-byte form
Result<KeyPair> NewP256KeyPair();     // private: 32-byte scalar, public: uncompressed point

}  // namespace tovek::velmor::cert::crypto
