// Noise Diffie-Hellman functions: X25519 ("25519") and the P-256 adapter ("P256").
//
// The P-256 adapter speaks uncompressed 65-byte points as public keys (so Noise's DHLEN is 65) and
// 32-byte scalars as private keys; its shared secret is the 32-byte x coordinate. Both functions
// are stateless singletons, safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/secret.h"

namespace tovek::velmor::noise {

// Fills the span with random bytes. An empty function means the system's secure random source.
using RandomSource = std::function<Error(std::span<uint8_t>)>;

// Reads `out.size()` bytes from `rng`, or from the system's secure random source when empty.
Error ReadRandom(const RandomSource& rng, std::span<uint8_t> out);

struct DHKey {
  SecretBytes Private;
  std::vector<uint8_t> Public;
};

class DHFunc {
 public:
  virtual ~DHFunc() = default;
  virtual std::string_view Name() const = 0;
  // Length of a public key on the wire (what Noise reads for `e` and `s`).
  virtual size_t DHLen() const = 0;
  virtual Result<DHKey> GenerateKeypair(const RandomSource& rng) const = 0;
  // The shared secret of `priv` and the peer's `pub`.
  virtual Result<SecretBytes> DH(std::span<const uint8_t> priv, std::span<const uint8_t> pub) const = 0;
  // The public key that belongs to `priv`.
  virtual Result<std::vector<uint8_t>> PublicKey(std::span<const uint8_t> priv) const = 0;
};

const DHFunc& DH25519();
const DHFunc& DHP256();

}  // namespace tovek::velmor::noise
