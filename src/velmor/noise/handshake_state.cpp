/*
 * Runs the two-message handshake and ends with two transport ciphers. New seeds the hash h and the
 * chaining key ck from the protocol name and mixes the prologue into h; WriteMessage and
 * ReadMessage then mix each transmitted field into h and each DH result into ck, which also renews
 * the handshake key. Both sides must mix the same bytes in the same order, because h is the
 * associated data of each encrypted field and any difference makes the next decryption fail. After
 * the second message split derives the transport keys from ck.
 */
#include "velmor/noise/handshake_state.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cstring>

namespace tovek::velmor::noise {

namespace {

// Message 0 is the initiator's and message 1 the responder's; msgIdx_ equal to 2 means the
// handshake is over.
constexpr int kIXMessages = 2;

const Error errShort = Error::Sentinel("noise: message is too short");
const Error errWrongTurn = Error::Sentinel("noise: unexpected call, it is the other side's turn");
const Error errDone = Error::Sentinel("noise: no handshake messages left");

using Digest = std::array<uint8_t, kHashLen>;

Digest hmac(std::span<const uint8_t> key, std::span<const uint8_t> a, std::span<const uint8_t> b = {}) {
  // Handshakes are rare; the one-shot HMAC over a small concatenation keeps this simple.
  std::vector<uint8_t> msg(a.begin(), a.end());
  msg.insert(msg.end(), b.begin(), b.end());
  Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(), &len);
  // The copy can contain a DH result, so it is wiped before the vector releases its memory.
  OPENSSL_cleanse(msg.data(), msg.size());
  return out;
}

// Noise HKDF with two outputs.
void hkdf2(std::span<const uint8_t> ck, std::span<const uint8_t> ikm, Digest& o1, Digest& o2) {
  Digest temp = hmac(ck, ikm);
  static const uint8_t one = 1, two = 2;
  o1 = hmac(temp, std::span<const uint8_t>(&one, 1));
  // Chains on the first output: the input is the 32 bytes of o1 followed by 0x02, so o1 must be
  // final by now.
  o2 = hmac(temp, o1, std::span<const uint8_t>(&two, 1));
  OPENSSL_cleanse(temp.data(), temp.size());
}

}  // namespace

NoiseCipherState::NoiseCipherState(const CipherFunc& cipher, std::span<const uint8_t> key)
    : cipher_(&cipher), aead_(std::make_unique<Aead>(cipher.Kind(), key)) {}

// The ciphertext goes after whatever `out` already holds. `pt` must not point into `out`, since
// the resize may move the buffer.
Error NoiseCipherState::Encrypt(std::vector<uint8_t>& out, std::span<const uint8_t> ad,
                                std::span<const uint8_t> pt) {
  if (!aead_) return Error::New("noise: cipher state is no longer valid");
  std::array<uint8_t, kNonceSize> nonce;
  FillNonce(cipher_->Kind(), n_, nonce);
  size_t at = out.size();
  out.resize(at + pt.size() + kTagSize);
  auto r = aead_->Seal(std::span(out).subspan(at), nonce, ad, pt);
  if (!r) {
    out.resize(at);
    return r.error();
  }
  // The counter moves only after a successful seal, so each nonce is used for one message under
  // this key.
  ++n_;
  return {};
}

// The counter is not part of the message, so messages must be decrypted in the order they were
// encrypted. A failed open leaves the counter alone, and the expected message can still be read
// afterwards.
Error NoiseCipherState::Decrypt(std::vector<uint8_t>& out, std::span<const uint8_t> ad,
                                std::span<const uint8_t> ct) {
  if (!aead_) return Error::New("noise: cipher state is no longer valid");
  // Also keeps the size subtraction below from wrapping around.
  if (ct.size() < kTagSize) return errShort;
  std::array<uint8_t, kNonceSize> nonce;
  FillNonce(cipher_->Kind(), n_, nonce);
  size_t at = out.size();
  out.resize(at + ct.size() - kTagSize);
  auto r = aead_->Open(std::span(out).subspan(at), nonce, ad, ct);
  if (!r) {
    out.resize(at);
    return r.error();
  }
  ++n_;
  return {};
}

// Runs for the checkpoint copies in WriteMessage and ReadMessage too, so these leave no keys on
// the stack.
HandshakeState::symmetric::~symmetric() {
  OPENSSL_cleanse(ck.data(), ck.size());
  OPENSSL_cleanse(k.data(), k.size());
}

HandshakeState::HandshakeState(HandshakeConfig cfg) : cfg_(std::move(cfg)) {}

Result<std::unique_ptr<HandshakeState>> HandshakeState::New(HandshakeConfig cfg) {
  // Later methods dereference both pointers without a check, so an incomplete suite has to stop
  // here.
  if (cfg.Suite.DH == nullptr || cfg.Suite.Cipher == nullptr) return Error::New("noise: incomplete cipher suite");
  const size_t dhLen = cfg.Suite.DH->DHLen();
  if (cfg.StaticKeypair.Private.size() != 32 || cfg.StaticKeypair.Public.size() != dhLen) {
    return Error::New("noise: static key pair does not fit the DH function");
  }
  if (cfg.EphemeralKeypair &&
      (cfg.EphemeralKeypair->Private.size() != 32 || cfg.EphemeralKeypair->Public.size() != dhLen)) {
    return Error::New("noise: ephemeral key pair does not fit the DH function");
  }
  std::unique_ptr<HandshakeState> hs(new HandshakeState(std::move(cfg)));
  // InitializeSymmetric: a name up to HASHLEN is padded with zeros, a longer one hashed.
  std::string name = hs->ProtocolName();
  if (name.size() <= kHashLen) {
    // h starts zeroed, so copying the name leaves the padding in place.
    // Noise_IX_25519_AESGCM_SHA256 has 28 bytes and gets 4 zeros; with ChaChaPoly it has exactly
    // 32 and gets none.
    std::memcpy(hs->ss_.h.data(), name.data(), name.size());
  } else {
    SHA256(reinterpret_cast<const uint8_t*>(name.data()), name.size(), hs->ss_.h.data());
  }
  // ck is taken before the prologue is mixed in, so a differing prologue changes only h and shows
  // up when the first encrypted field fails to open.
  hs->ss_.ck = hs->ss_.h;
  hs->mixHash(hs->cfg_.Prologue);
  return hs;
}

std::string HandshakeState::ProtocolName() const { return "Noise_IX_" + cfg_.Suite.Name(); }

// Replaces h with SHA256(h || data). Empty data still changes h, so a side may not skip the call
// for an empty field.
void HandshakeState::mixHash(std::span<const uint8_t> data) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned int len = 0;
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  EVP_DigestUpdate(ctx, ss_.h.data(), ss_.h.size());
  EVP_DigestUpdate(ctx, data.data(), data.size());
  EVP_DigestFinal_ex(ctx, ss_.h.data(), &len);
  EVP_MD_CTX_free(ctx);
}

void HandshakeState::mixKey(std::span<const uint8_t> ikm) {
  Digest ck, tk;
  hkdf2(ss_.ck, ikm, ck, tk);
  ss_.ck = ck;
  std::memcpy(ss_.k.data(), tk.data(), kKeySize);
  ss_.hasKey = true;
  // Restarting the nonce is allowed only because the key has just changed.
  ss_.n = 0;
  OPENSSL_cleanse(tk.data(), tk.size());
  OPENSSL_cleanse(ck.data(), ck.size());
}

// Until the first mixKey there is no key and the bytes are appended in clear. What goes into h is
// the appended form, ciphertext and tag included, since that is what the reader sees before
// decrypting.
Error HandshakeState::encryptAndHash(std::vector<uint8_t>& out, std::span<const uint8_t> pt) {
  size_t at = out.size();
  if (!ss_.hasKey) {
    out.insert(out.end(), pt.begin(), pt.end());
  } else {
    Aead aead(cfg_.Suite.Cipher->Kind(), ss_.k);
    std::array<uint8_t, kNonceSize> nonce;
    FillNonce(aead.Kind(), ss_.n, nonce);
    out.resize(at + pt.size() + kTagSize);
    auto r = aead.Seal(std::span(out).subspan(at), nonce, ss_.h, pt);
    if (!r) {
      out.resize(at);
      return r.error();
    }
    ++ss_.n;
  }
  mixHash(std::span<const uint8_t>(out).subspan(at));
  return {};
}

Error HandshakeState::decryptAndHash(std::vector<uint8_t>& out, std::span<const uint8_t> ct) {
  if (!ss_.hasKey) {
    out.insert(out.end(), ct.begin(), ct.end());
  } else {
    if (ct.size() < kTagSize) return errShort;
    Aead aead(cfg_.Suite.Cipher->Kind(), ss_.k);
    std::array<uint8_t, kNonceSize> nonce;
    FillNonce(aead.Kind(), ss_.n, nonce);
    size_t at = out.size();
    out.resize(at + ct.size() - kTagSize);
    auto r = aead.Open(std::span(out).subspan(at), nonce, ss_.h, ct);
    if (!r) {
      out.resize(at);
      return r.error();
    }
    ++ss_.n;
  }
  // Must follow the open: the field was sealed with h as it stood before the field itself was
  // mixed in.
  mixHash(ct);
  return {};
}

Error HandshakeState::dhMix(std::span<const uint8_t> priv, std::span<const uint8_t> pub) {
  auto shared = cfg_.Suite.DH->DH(priv, pub);
  if (!shared) return shared.error();
  mixKey(shared->span());
  return {};
}

void HandshakeState::split(SplitResult& out) {
  Digest k1, k2;
  // Empty input key material: the transport keys depend on ck alone, which already holds the three
  // DH results.
  hkdf2(ss_.ck, {}, k1, k2);
  out.CS1 = std::make_unique<NoiseCipherState>(*cfg_.Suite.Cipher, std::span(k1).first(kKeySize));
  out.CS2 = std::make_unique<NoiseCipherState>(*cfg_.Suite.Cipher, std::span(k2).first(kKeySize));
  OPENSSL_cleanse(k1.data(), k1.size());
  OPENSSL_cleanse(k2.data(), k2.size());
}

Error HandshakeState::WriteMessage(std::vector<uint8_t>& out, std::span<const uint8_t> payload,
                                   SplitResult& splitOut) {
  if (msgIdx_ >= kIXMessages) return errDone;
  // The initiator writes the even messages.
  if ((msgIdx_ % 2 == 0) != cfg_.Initiator) return errWrongTurn;
  // `out` may already hold earlier bytes; a failure trims back to this point only.
  const size_t start = out.size();
  auto fail = [&](Error err) {
    out.resize(start);
    return err;
  };
  // Writing cannot be retried by a peer, but keep failures side-effect free all the same.
  symmetric saved = ss_;
  auto restore = [&](Error err) {
    // e_ needs no rollback, as the next attempt sets it again before using it, and msgIdx_ has not
    // moved yet.
    ss_ = saved;
    return fail(std::move(err));
  };

  // Token e.
  if (cfg_.EphemeralKeypair) {
    e_ = *cfg_.EphemeralKeypair;
  } else {
    auto k = cfg_.Suite.DH->GenerateKeypair(cfg_.Random);
    if (!k) return fail(k.error());
    e_ = std::move(*k);
  }
  out.insert(out.end(), e_.Public.begin(), e_.Public.end());
  mixHash(e_.Public);

  // No DH has run before the first message, so the static key and the payload in it travel in
  // clear.
  if (msgIdx_ == 0) {
    // -> e, s
    if (auto err = encryptAndHash(out, cfg_.StaticKeypair.Public)) return restore(err);
  } else {
    // <- e, ee, se, s, es (responder side: se = DH(e, rs), es = DH(s, re))
    if (auto err = dhMix(e_.Private.span(), re_)) return restore(err);
    if (auto err = dhMix(e_.Private.span(), rs_)) return restore(err);
    // ee and se have set a key, so the responder's static key goes out encrypted. es must come
    // after it, because the reader needs that static key to compute es, and it gives the payload a
    // fresh key.
    if (auto err = encryptAndHash(out, cfg_.StaticKeypair.Public)) return restore(err);
    if (auto err = dhMix(cfg_.StaticKeypair.Private.span(), re_)) return restore(err);
  }
  if (auto err = encryptAndHash(out, payload)) return restore(err);
  ++msgIdx_;
  if (msgIdx_ == kIXMessages) split(splitOut);
  return {};
}

Error HandshakeState::ReadMessage(std::vector<uint8_t>& payload, std::span<const uint8_t> message,
                                  SplitResult& splitOut) {
  if (msgIdx_ >= kIXMessages) return errDone;
  if ((msgIdx_ % 2 == 0) == cfg_.Initiator) return errWrongTurn;
  // Checkpoint: a failed read must leave no trace.
  symmetric saved = ss_;
  std::vector<uint8_t> savedRe = re_, savedRs = rs_;
  const size_t start = payload.size();
  // Changes ss_, re_ and rs_ as it parses, hence the three copies. msgIdx_ is raised only after
  // the last step that can fail, so it needs none.
  Error err = readMessage(payload, message, splitOut);
  if (err) {
    ss_ = saved;
    re_ = std::move(savedRe);
    rs_ = std::move(savedRs);
    payload.resize(start);
  }
  return err;
}

Error HandshakeState::readMessage(std::vector<uint8_t>& payload, std::span<const uint8_t> message,
                                  SplitResult& splitOut) {
  const size_t dhLen = cfg_.Suite.DH->DHLen();
  if (message.size() < dhLen) return errShort;
  re_.assign(message.begin(), message.begin() + dhLen);
  message = message.subspan(dhLen);
  mixHash(re_);

  if (msgIdx_ == 0) {
    // -> e, s (read by the responder)
    if (message.size() < dhLen) return errShort;
    std::vector<uint8_t> rs;
    if (auto err = decryptAndHash(rs, message.first(dhLen))) return err;
    rs_ = std::move(rs);
    message = message.subspan(dhLen);
  } else {
    // <- e, ee, se, s, es (initiator side: se = DH(s, re), es = DH(e, rs))
    if (auto err = dhMix(e_.Private.span(), re_)) return err;
    if (auto err = dhMix(cfg_.StaticKeypair.Private.span(), re_)) return err;
    // The two mixes above have set a key, so the field is the public key plus a tag.
    const size_t sLen = dhLen + (ss_.hasKey ? kTagSize : 0);
    if (message.size() < sLen) return errShort;
    std::vector<uint8_t> rs;
    if (auto err = decryptAndHash(rs, message.first(sLen))) return err;
    rs_ = std::move(rs);
    message = message.subspan(sLen);
    if (auto err = dhMix(e_.Private.span(), rs_)) return err;
  }
  // The whole remainder is the payload. In the second message its key includes es, so a successful
  // open also shows that the sender holds the private half of rs_.
  if (auto err = decryptAndHash(payload, message)) return err;
  ++msgIdx_;
  if (msgIdx_ == kIXMessages) split(splitOut);
  return {};
}

}  // namespace tovek::velmor::noise
