// Transport cipher states of an established tunnel: one AEAD key each, with the message counter
// supplied by the caller (it is the header's counter) instead of counted inside.
//
// Immutable after construction and used by any number of threads at once; every call brings its
// own 12-byte nonce scratch buffer. Nothing here allocates.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/error.h"
#include "velmor/noise/aead.h"
#include "velmor/noise/cipher_suite.h"
#include "velmor/noise/handshake_state.h"

namespace tovek::velmor::noise {

// Counters at or above this value are never used: 2^64 - 2^40 - 1.
inline constexpr uint64_t kMaxMessageCounter = 0xFFFFFEFFFFFFFFFFull;

class CipherState {
 public:
  virtual ~CipherState() = default;
  // Opens `ct` (ciphertext and tag) into `out` (room for ct.size() - 16 bytes; may be `ct`).
  virtual Result<std::span<uint8_t>> DecryptDanger(std::span<uint8_t> out, std::span<const uint8_t> ad,
                                                   uint64_t n, std::span<const uint8_t> ct,
                                                   std::span<uint8_t, kNonceSize> nb) const = 0;
  // Seals `pt` into `out` (room for pt.size() + 16 bytes; may be `pt`) and returns ciphertext and
  // tag. Fails with "message counter exhausted" at or above kMaxMessageCounter.
  virtual Result<std::span<uint8_t>> EncryptDanger(std::span<uint8_t> out, std::span<const uint8_t> ad,
                                                   uint64_t n, std::span<const uint8_t> pt,
                                                   std::span<uint8_t, kNonceSize> nb) const = 0;
  virtual size_t Overhead() const { return kTagSize; }
};

extern const Error ErrMessageCounterExhausted;  // "message counter exhausted"
extern const Error ErrNoCipherState;            // "no cipher state available to encrypt"

class aeadCipherState : public CipherState {
 public:
  explicit aeadCipherState(std::unique_ptr<Aead> aead) : aead_(std::move(aead)) {}
  Result<std::span<uint8_t>> DecryptDanger(std::span<uint8_t> out, std::span<const uint8_t> ad, uint64_t n,
                                           std::span<const uint8_t> ct,
                                           std::span<uint8_t, kNonceSize> nb) const override;
  Result<std::span<uint8_t>> EncryptDanger(std::span<uint8_t> out, std::span<const uint8_t> ad, uint64_t n,
                                           std::span<const uint8_t> pt,
                                           std::span<uint8_t, kNonceSize> nb) const override;

 private:
  std::unique_ptr<Aead> aead_;
};

// AES-256-GCM; nonce = 4 zero bytes, counter big-endian.
class CipherStateAESGCM final : public aeadCipherState {
 public:
  using aeadCipherState::aeadCipherState;
};

// ChaCha20-Poly1305; nonce = 4 zero bytes, counter little-endian.
class CipherStateChaChaPoly final : public aeadCipherState {
 public:
  using aeadCipherState::aeadCipherState;
};

// Takes the key out of a finished handshake's cipher state (which is invalid afterwards). An
// unsupported cipher function is a programming error and aborts with
// "noiseutil: unsupported cipher %q".
std::unique_ptr<CipherState> NewCipherState(NoiseCipherState& cs, const CipherFunc& cipher);

}  // namespace tovek::velmor::noise
