// One AEAD key (AES-256-GCM or ChaCha20-Poly1305) with explicit 12-byte nonces.
//
// An `Aead` is immutable after construction and may be used by any number of threads at once:
// each thread keeps its own keyed OpenSSL context (one per cipher and direction) and re-keys it
// only when it switches to another `Aead`, so the steady state of a tunnel costs one IV set-up
// per packet and allocates nothing.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "common/secret.h"

namespace tovek::velmor::noise {

enum class AeadKind : uint8_t { AESGCM = 0, ChaChaPoly = 1 };

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kNonceSize = 12;

// Returned when a tag does not verify. Compared by identity.
extern const Error ErrAuthFailed;

class Aead {
 public:
  // `key` must be 32 bytes.
  Aead(AeadKind kind, std::span<const uint8_t> key);
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  AeadKind Kind() const { return kind_; }

  // Writes ciphertext and tag (pt.size() + 16 bytes) to `dst` and returns that part of it.
  // `dst` may start at `pt` (in place) but must not otherwise overlap it. Fails only when `dst`
  // is too small or OpenSSL fails.
  Result<std::span<uint8_t>> Seal(std::span<uint8_t> dst, std::span<const uint8_t, kNonceSize> nonce,
                                  std::span<const uint8_t> ad, std::span<const uint8_t> pt) const;
  // Opens `ct` (ciphertext followed by the tag) into `dst` (at least ct.size() - 16 bytes, may
  // start at `ct`). A bad tag gives ErrAuthFailed and `dst` is wiped.
  Result<std::span<uint8_t>> Open(std::span<uint8_t> dst, std::span<const uint8_t, kNonceSize> nonce,
                                  std::span<const uint8_t> ad, std::span<const uint8_t> ct) const;

 private:
  AeadKind kind_;
  uint64_t id_;  // unique per key for the thread-local context cache; never reused
  SecretBytes key_;
};

// Fills `nonce` with the Noise nonce for counter `n`: four zero bytes, then `n` big-endian for
// AES-GCM or little-endian for ChaCha20-Poly1305.
void FillNonce(AeadKind kind, uint64_t n, std::span<uint8_t, kNonceSize> nonce);

}  // namespace tovek::velmor::noise
