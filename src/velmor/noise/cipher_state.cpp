/*
 * Turns a caller's message counter into a nonce and runs one packet through the Aead held by the
 * state. NewCipherState builds that state by moving the Aead out of the handshake's cipher state,
 * and picks the class by cipher name. The byte order of the nonce follows the Aead's own kind, not
 * the class.
 */
#include "velmor/noise/cipher_state.h"

#include <cstdio>
#include <cstdlib>

namespace tovek::velmor::noise {

const Error ErrMessageCounterExhausted = Error::Sentinel("message counter exhausted");
const Error ErrNoCipherState = Error::Sentinel("no cipher state available to encrypt");

Result<std::span<uint8_t>> aeadCipherState::EncryptDanger(std::span<uint8_t> out, std::span<const uint8_t> ad,
                                                          uint64_t n, std::span<const uint8_t> pt,
                                                          std::span<uint8_t, kNonceSize> nb) const {
  if (!aead_) return ErrNoCipherState;
  // Checked before the nonce is built, so a refused counter leaves `nb` and `out` untouched. A
  // counter must not repeat under one key, because both ciphers lose their protection when a nonce
  // is reused.
  if (n >= kMaxMessageCounter) return ErrMessageCounterExhausted;
  FillNonce(aead_->Kind(), n, nb);
  return aead_->Seal(out, nb, ad, pt);
}

Result<std::span<uint8_t>> aeadCipherState::DecryptDanger(std::span<uint8_t> out, std::span<const uint8_t> ad,
                                                          uint64_t n, std::span<const uint8_t> ct,
                                                          std::span<uint8_t, kNonceSize> nb) const {
  if (!aead_) return ErrNoCipherState;
  FillNonce(aead_->Kind(), n, nb);
  return aead_->Open(out, nb, ad, ct);
}

std::unique_ptr<CipherState> NewCipherState(NoiseCipherState& cs, const CipherFunc& cipher) {
  if (cipher.Name() == CipherAESGCM().Name()) {
    return std::make_unique<CipherStateAESGCM>(cs.TakeAead());
  }
  if (cipher.Name() == CipherChaChaPoly().Name()) {
    return std::make_unique<CipherStateChaChaPoly>(cs.TakeAead());
  }
  std::fprintf(stderr, "noiseutil: unsupported cipher %s\n", Quote(cipher.Name()).c_str());
  std::abort();
}

}  // namespace tovek::velmor::noise
