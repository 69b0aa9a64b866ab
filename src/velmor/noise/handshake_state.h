// A Noise handshake state for the IX pattern (-> e, s   <- e, ee, se, s, es) with SHA256.
//
// Owned by one handshake machine and used by one task at a time. A read that fails leaves the
// state exactly as it was before the read, so a forged or damaged packet cannot spoil a pending
// handshake. When the last message is written or read, the two transport cipher states of Split
// are handed out: the first for initiator-to-responder traffic, the second for the reverse.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/secret.h"
#include "velmor/noise/aead.h"
#include "velmor/noise/cipher_suite.h"
#include "velmor/noise/dh.h"

namespace tovek::velmor::noise {

inline constexpr size_t kHashLen = 32;

// A transport cipher state out of Split: the key and Noise's own nonce counter. The packet path
// takes the key out (`TakeAead`) and supplies counters itself; after that the state is invalid.
class NoiseCipherState {
 public:
  NoiseCipherState(const CipherFunc& cipher, std::span<const uint8_t> key);

  const CipherFunc& Cipher() const { return *cipher_; }
  bool Valid() const { return aead_ != nullptr; }
  uint64_t Nonce() const { return n_; }

  // Noise EncryptWithAd with the internal counter: appends ciphertext and tag to `out`.
  Error Encrypt(std::vector<uint8_t>& out, std::span<const uint8_t> ad, std::span<const uint8_t> pt);
  // Noise DecryptWithAd with the internal counter: appends the plaintext to `out`.
  Error Decrypt(std::vector<uint8_t>& out, std::span<const uint8_t> ad, std::span<const uint8_t> ct);

  // Moves the key out; the state is invalid afterwards.
  std::unique_ptr<Aead> TakeAead() { return std::move(aead_); }

 private:
  const CipherFunc* cipher_;
  std::unique_ptr<Aead> aead_;
  uint64_t n_ = 0;
};

struct HandshakeConfig {
  CipherSuite Suite;
  RandomSource Random;  // empty: the system's secure random source
  bool Initiator = false;
  std::vector<uint8_t> Prologue;
  DHKey StaticKeypair;
  // Test hook: the ephemeral key pair to use instead of a fresh one.
  std::optional<DHKey> EphemeralKeypair;
};

// The two cipher states a completed handshake yields (both null while it is not complete).
struct SplitResult {
  std::unique_ptr<NoiseCipherState> CS1;
  std::unique_ptr<NoiseCipherState> CS2;
};

class HandshakeState {
 public:
  // Fails when the suite is incomplete or the static key pair does not fit the DH function.
  static Result<std::unique_ptr<HandshakeState>> New(HandshakeConfig cfg);

  // Writes the next message with `payload` appended to `out`. Fails without changing anything when
  // it is not this side's turn or the handshake is over.
  Error WriteMessage(std::vector<uint8_t>& out, std::span<const uint8_t> payload, SplitResult& split);
  // Reads the next message and appends its payload to `payload`. On failure the state is
  // unchanged and nothing is appended.
  Error ReadMessage(std::vector<uint8_t>& payload, std::span<const uint8_t> message, SplitResult& split);

  // The peer's static public key once read (empty before).
  std::span<const uint8_t> PeerStatic() const { return rs_; }
  // The handshake hash h.
  std::span<const uint8_t> ChannelBinding() const { return ss_.h; }
  // Number of messages written or read so far.
  int MessageIndex() const { return msgIdx_; }
  const CipherSuite& Suite() const { return cfg_.Suite; }
  std::string ProtocolName() const;

 private:
  // Noise SymmetricState; a plain value so a read can checkpoint and roll it back.
  struct symmetric {
    std::array<uint8_t, kHashLen> ck{};
    std::array<uint8_t, kHashLen> h{};
    std::array<uint8_t, kKeySize> k{};
    bool hasKey = false;
    uint64_t n = 0;
    ~symmetric();
  };

  explicit HandshakeState(HandshakeConfig cfg);
  void mixHash(std::span<const uint8_t> data);
  void mixKey(std::span<const uint8_t> ikm);
  Error encryptAndHash(std::vector<uint8_t>& out, std::span<const uint8_t> pt);
  Error decryptAndHash(std::vector<uint8_t>& out, std::span<const uint8_t> ct);
  Error dhMix(std::span<const uint8_t> priv, std::span<const uint8_t> pub);
  void split(SplitResult& out);
  Error readMessage(std::vector<uint8_t>& payload, std::span<const uint8_t> message, SplitResult& split);

  HandshakeConfig cfg_;
  symmetric ss_;
  DHKey e_;
  std::vector<uint8_t> re_;
  std::vector<uint8_t> rs_;
  int msgIdx_ = 0;
};

}  // namespace tovek::velmor::noise
