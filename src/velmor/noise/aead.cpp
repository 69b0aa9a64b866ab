/*
 * Encrypts and authenticates messages through OpenSSL's EVP interface. Seal and Open check the
 * buffer sizes, then get a context from prepare, which compares the id of the Aead with the one
 * last loaded in this thread's slot and hands over the key only when they differ. Both then feed
 * additional data, text and the final step in that order, which EVP requires of AEAD ciphers.
 * FillNonce touches no context; it lays out the nonce that callers pass in.
 */
#include "velmor/noise/aead.h"

#include <openssl/evp.h>

#include <atomic>
#include <cstring>

namespace tovek::velmor::noise {

const Error ErrAuthFailed = Error::Sentinel("message authentication failed");

namespace {

// Starts at 1 because a keyId of 0 marks a slot with no usable key, so no Aead may get that id.
std::atomic<uint64_t> nextAeadId{1};

const EVP_CIPHER* cipherFor(AeadKind kind) {
  // Fetched once: an explicit fetch keeps OpenSSL from looking the algorithm up on every init.
  static EVP_CIPHER* gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  static EVP_CIPHER* chacha = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  return kind == AeadKind::AESGCM ? gcm : chacha;
}

// A thread's keyed context for one cipher and direction.
struct ThreadCtx {
  EVP_CIPHER_CTX* ctx = nullptr;
  uint64_t keyId = 0;
  ~ThreadCtx() { EVP_CIPHER_CTX_free(ctx); }
};

struct ThreadCtxs {
  // Encrypting and decrypting have separate slots, so a thread that alternates between the two
  // under one Aead does not re-key each time.
  ThreadCtx slots[2][2];  // [kind][encrypt]
};

thread_local ThreadCtxs threadCtxs;

// Returns this thread's context for (kind, enc), keyed with `key` and set to `nonce`.
EVP_CIPHER_CTX* prepare(AeadKind kind, bool enc, uint64_t id, const uint8_t* key, const uint8_t* nonce) {
  ThreadCtx& t = threadCtxs.slots[static_cast<int>(kind)][enc ? 1 : 0];
  if (t.ctx == nullptr) {
    t.ctx = EVP_CIPHER_CTX_new();
    if (t.ctx == nullptr) return nullptr;
    if (EVP_CipherInit_ex2(t.ctx, cipherFor(kind), key, nonce, enc ? 1 : 0, nullptr) != 1) {
      EVP_CIPHER_CTX_free(t.ctx);
      t.ctx = nullptr;
      return nullptr;
    }
    t.keyId = id;
    return t.ctx;
  }
  // Passing no cipher keeps the provider context, so a re-key or IV change allocates nothing.
  const uint8_t* k = t.keyId == id ? nullptr : key;
  // A null key keeps the loaded one and changes only the IV. On failure the key state is unknown,
  // so the id drops to 0 and the next call passes the key again.
  if (EVP_CipherInit_ex2(t.ctx, nullptr, k, nonce, enc ? 1 : 0, nullptr) != 1) {
    t.keyId = 0;
    return nullptr;
  }
  t.keyId = id;
  return t.ctx;
}

const Error errOpenSSL = Error::Sentinel("aead: openssl failure");
const Error errShortDst = Error::Sentinel("aead: output buffer too small");
const Error errShortCt = Error::Sentinel("aead: ciphertext too short");

}  // namespace

// Relaxed order is enough, since the ids only have to differ and order no other memory.
Aead::Aead(AeadKind kind, std::span<const uint8_t> key)
    : kind_(kind), id_(nextAeadId.fetch_add(1, std::memory_order_relaxed)), key_(key) {}

Result<std::span<uint8_t>> Aead::Seal(std::span<uint8_t> dst, std::span<const uint8_t, kNonceSize> nonce,
                                      std::span<const uint8_t> ad, std::span<const uint8_t> pt) const {
  if (dst.size() < pt.size() + kTagSize) return errShortDst;
  EVP_CIPHER_CTX* ctx = prepare(kind_, true, id_, key_.data(), nonce.data());
  if (ctx == nullptr) return errOpenSSL;
  int outl = 0;
  // A null output pointer tells EVP that these bytes are additional data, authenticated but not
  // encrypted.
  if (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &outl, ad.data(), static_cast<int>(ad.size())) != 1) {
    return errOpenSSL;
  }
  int n = 0;
  if (!pt.empty() && EVP_CipherUpdate(ctx, dst.data(), &n, pt.data(), static_cast<int>(pt.size())) != 1) {
    return errOpenSSL;
  }
  int fin = 0;
  if (EVP_CipherFinal_ex(ctx, dst.data() + n, &fin) != 1) return errOpenSSL;
  size_t len = static_cast<size_t>(n + fin);
  // The tag exists only after the final step. For 100 bytes of plaintext, len is 100, the tag
  // fills bytes 100 to 115 and the result spans 116 bytes.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, dst.data() + len) != 1) return errOpenSSL;
  return dst.first(len + kTagSize);
}

Result<std::span<uint8_t>> Aead::Open(std::span<uint8_t> dst, std::span<const uint8_t, kNonceSize> nonce,
                                      std::span<const uint8_t> ad, std::span<const uint8_t> ct) const {
  // Exactly 16 bytes is valid: the plaintext is empty and the tag covers only the additional data.
  if (ct.size() < kTagSize) return errShortCt;
  size_t ptLen = ct.size() - kTagSize;
  if (dst.size() < ptLen) return errShortDst;
  // Copied first so that `dst` may alias `ct`.
  uint8_t tag[kTagSize];
  std::memcpy(tag, ct.data() + ptLen, kTagSize);
  EVP_CIPHER_CTX* ctx = prepare(kind_, false, id_, key_.data(), nonce.data());
  if (ctx == nullptr) return errOpenSSL;
  int outl = 0;
  if (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &outl, ad.data(), static_cast<int>(ad.size())) != 1) {
    return errOpenSSL;
  }
  int n = 0;
  if (ptLen > 0 && EVP_CipherUpdate(ctx, dst.data(), &n, ct.data(), static_cast<int>(ptLen)) != 1) {
    return errOpenSSL;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1) return errOpenSSL;
  int fin = 0;
  // The final step compares the tags, by which time unverified plaintext is already in `dst`. It
  // is wiped so that no caller can use it; when opening in place, the ciphertext is lost too.
  if (EVP_CipherFinal_ex(ctx, dst.data() + n, &fin) != 1) {
    if (ptLen > 0) OPENSSL_cleanse(dst.data(), ptLen);
    return ErrAuthFailed;
  }
  return dst.first(ptLen);
}

// For n = 0x0102, AES-GCM gets 01 02 in bytes 10 and 11, while ChaCha20-Poly1305 gets 02 01 in
// bytes 4 and 5.
void FillNonce(AeadKind kind, uint64_t n, std::span<uint8_t, kNonceSize> nonce) {
  nonce[0] = nonce[1] = nonce[2] = nonce[3] = 0;
  for (int i = 0; i < 8; ++i) {
    uint8_t b = static_cast<uint8_t>(n >> (8 * i));
    if (kind == AeadKind::AESGCM) {
      nonce[11 - i] = b;
    } else {
      nonce[4 + i] = b;
    }
  }
}

}  // namespace tovek::velmor::noise
