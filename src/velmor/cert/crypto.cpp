/*
 * Wraps OpenSSL for the signing, verifying, hashing and key derivation that certificates need. The
 * deleters at the top give each OpenSSL object one owner, so every early return frees what was
 * allocated. Ed25519 and P-256 differ in how their keys are imported and then share signWith and
 * verifyWith. Key generation uses the raw key interface for the 25519 types, while P-256 reads out
 * its scalar and derives the point with P256PublicKey.
 */
#include "velmor/cert/crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <memory>

namespace tovek::velmor::cert::crypto {
namespace {

struct pkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct mdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
// Wipes the number before freeing it, because these BIGNUMs can hold private scalars.
struct bnFree {
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct bnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct groupFree {
  void operator()(EC_GROUP* p) const { EC_GROUP_free(p); }
};
struct pointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct paramBldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct paramFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct pkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;
using mdCtxPtr = std::unique_ptr<EVP_MD_CTX, mdCtxFree>;
using bnPtr = std::unique_ptr<BIGNUM, bnFree>;
using groupPtr = std::unique_ptr<EC_GROUP, groupFree>;
using pointPtr = std::unique_ptr<EC_POINT, pointFree>;

// Shared by all failures in P256PublicKey, so a caller cannot tell a scalar out of range from a
// failed allocation.
const Error kErrInvalidP256Key = Error::Sentinel("invalid P-256 private key");

// Returns null on any failure. Only the 65-byte uncompressed form gets past the first test, which
// also makes pub[0] readable. The import itself rejects coordinates that are not on the curve, and
// P256ValidPoint depends on that.
pkeyPtr p256PublicPkey(std::span<const uint8_t> pub) {
  if (pub.size() != kP256PointSize || pub[0] != 0x04) return nullptr;
  std::unique_ptr<OSSL_PARAM_BLD, paramBldFree> bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  // The builder keeps pointers to the pushed data until OSSL_PARAM_BLD_to_param copies it, so
  // `pub` must stay alive until then. A length of 0 makes OpenSSL measure the string itself.
  if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(), pub.size())) {
    return nullptr;
  }
  std::unique_ptr<OSSL_PARAM, paramFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, pkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  // Starts null so that OpenSSL allocates the key; ownership passes to the returned pointer.
  EVP_PKEY* out = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &out, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) return nullptr;
  return pkeyPtr(out);
}

// The scalar as a BIGNUM when it lies in [1, n-1].
bnPtr p256Scalar(std::span<const uint8_t> priv, const EC_GROUP* g) {
  if (priv.size() != kP256ScalarSize) return nullptr;
  bnPtr k(BN_bin2bn(priv.data(), static_cast<int>(priv.size()), nullptr));
  // The order is borrowed from the group and must not be freed. Zero and values from n upwards are
  // refused, so multiplying the generator by the result cannot give the point at infinity.
  if (!k || BN_is_zero(k.get()) || BN_cmp(k.get(), EC_GROUP_get0_order(g)) >= 0) return nullptr;
  return k;
}

// The first EVP_DigestSign call only asks for the largest possible size and the second one signs.
// `md` is null for Ed25519, which has its hashing built in.
Result<Bytes> signWith(EVP_PKEY* key, const EVP_MD* md, std::span<const uint8_t> msg) {
  mdCtxPtr ctx(EVP_MD_CTX_new());
  size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) <= 0 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, msg.data(), msg.size()) <= 0) {
    return Error::New("signing failed");
  }
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, msg.data(), msg.size()) <= 0) {
    return Error::New("signing failed");
  }
  // A DER-encoded ECDSA signature varies in length: P-256 allows up to 72 bytes and often needs 70
  // or 71, so the unused tail is cut off.
  sig.resize(len);
  return sig;
}

bool verifyWith(EVP_PKEY* key, const EVP_MD* md, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
  mdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, key) <= 0) return false;
  // OpenSSL returns 0 for a mismatch and may return a negative value for other errors, so only
  // exactly 1 counts as verified.
  return EVP_DigestVerify(ctx.get(), sig.data(), sig.size(), msg.data(), msg.size()) == 1;
}

// Suits only algorithms with a raw key form, such as X25519 and Ed25519; P-256 has its own path.
// The sizes are queried first so that both buffers fit before the second pair of calls fills them.
Result<KeyPair> rawKeyPair(const char* alg) {
  pkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, alg));
  if (!key) return Errorf("cannot generate {} key", alg);
  KeyPair kp;
  size_t privLen = 0, pubLen = 0;
  if (EVP_PKEY_get_raw_private_key(key.get(), nullptr, &privLen) <= 0 ||
      EVP_PKEY_get_raw_public_key(key.get(), nullptr, &pubLen) <= 0) {
    return Errorf("cannot generate {} key", alg);
  }
  kp.privateKey = SecretBytes(privLen);
  kp.publicKey.resize(pubLen);
  if (EVP_PKEY_get_raw_private_key(key.get(), kp.privateKey.data(), &privLen) <= 0 ||
      EVP_PKEY_get_raw_public_key(key.get(), kp.publicKey.data(), &pubLen) <= 0) {
    return Errorf("cannot generate {} key", alg);
  }
  return kp;
}

}  // namespace

std::array<uint8_t, 32> Sha256(std::initializer_list<std::span<const uint8_t>> parts) {
  std::array<uint8_t, 32> out{};
  mdCtxPtr ctx(EVP_MD_CTX_new());
  unsigned int len = 0;
  bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) > 0;
  // Parts are fed in without separators or lengths, so {"ab", "c"} and {"a", "bc"} give the same
  // digest. After a failure, `ok` skips the remaining calls.
  for (auto p : parts) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) > 0;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) > 0;
  // Only allocation failure inside OpenSSL gets here; a zero digest then matches nothing.
  if (!ok) out.fill(0);
  return out;
}

bool Ed25519Verify(std::span<const uint8_t> pub, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
  if (pub.size() != kEd25519PublicKeySize) return false;
  pkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size()));
  if (!key) return false;
  return verifyWith(key.get(), nullptr, msg, sig);
}

Result<Bytes> Ed25519Sign(std::span<const uint8_t> priv, std::span<const uint8_t> msg) {
  if (priv.size() != kEd25519PrivateKeySize) return Error::New("invalid ed25519 private key");
  // OpenSSL wants only the 32-byte seed and derives the public key from it, so the second half of
  // `priv` is not used for signing.
  pkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, priv.data(), 32));
  if (!key) return Error::New("invalid ed25519 private key");
  return signWith(key.get(), nullptr, msg);
}

// Hashes `msg` itself, so callers pass the message and not a digest.
bool P256Verify(std::span<const uint8_t> pub, std::span<const uint8_t> msg, std::span<const uint8_t> sig) {
  pkeyPtr key = p256PublicPkey(pub);
  if (!key) return false;
  return verifyWith(key.get(), EVP_sha256(), msg, sig);
}

bool P256ValidPoint(std::span<const uint8_t> pub) { return p256PublicPkey(pub) != nullptr; }

Result<Bytes> P256PublicKey(std::span<const uint8_t> priv) {
  groupPtr g(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  if (!g) return kErrInvalidP256Key;
  bnPtr k = p256Scalar(priv, g.get());
  if (!k) return kErrInvalidP256Key;
  pointPtr pt(EC_POINT_new(g.get()));
  // With only the generator scalar given, this computes k·G, which is the public key.
  if (!pt || EC_POINT_mul(g.get(), pt.get(), k.get(), nullptr, nullptr, nullptr) <= 0) return kErrInvalidP256Key;
  Bytes out(kP256PointSize);
  // The return value is the number of bytes written, so anything but 65 means the point was not
  // encoded.
  if (EC_POINT_point2oct(g.get(), pt.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), out.size(), nullptr) !=
      kP256PointSize) {
    return kErrInvalidP256Key;
  }
  return out;
}

Result<Bytes> P256Sign(std::span<const uint8_t> priv, std::span<const uint8_t> msg) {
  // Deriving the public key also checks the scalar's length and range, so the import of `priv`
  // below needs no check of its own.
  auto pub = P256PublicKey(priv);
  if (!pub) return pub.error();
  std::unique_ptr<OSSL_PARAM_BLD, paramBldFree> bld(OSSL_PARAM_BLD_new());
  // A secure BIGNUM uses OpenSSL's secure heap when one is set up, and the parameter builder then
  // keeps its copy of the scalar there too. Like the pushed public key, it must stay alive until
  // OSSL_PARAM_BLD_to_param has run.
  bnPtr k(BN_secure_new());
  if (!bld || !k || !BN_bin2bn(priv.data(), static_cast<int>(priv.size()), k.get())) {
    return Error::New("signing failed");
  }
  if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub->data(), pub->size()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, k.get())) {
    return Error::New("signing failed");
  }
  std::unique_ptr<OSSL_PARAM, paramFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, pkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) <= 0) {
    return Error::New("signing failed");
  }
  pkeyPtr key(raw);
  return signWith(key.get(), EVP_sha256(), msg);
}

Result<Bytes> X25519PublicKey(std::span<const uint8_t> priv) {
  // Length is the only demand on the scalar, since X25519 clamps the bits it needs fixed.
  if (priv.size() != kX25519KeySize) return Error::New("bad scalar length: " + std::to_string(priv.size()) + ", expected 32");
  pkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
  Bytes out(kX25519KeySize);
  // Goes in as the buffer's capacity and comes back as the number of bytes written.
  size_t len = out.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), out.data(), &len) <= 0 || len != kX25519KeySize) {
    return Error::New("invalid x25519 private key");
  }
  return out;
}

Result<Bytes> P256NegateScalar(std::span<const uint8_t> s) {
  groupPtr g(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1));
  bnPtr v(BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
  bnPtr r(BN_new());
  if (!g || !v || !r || !BN_sub(r.get(), EC_GROUP_get0_order(g.get()), v.get())) {
    return Error::New("invalid integer");
  }
  // With s = n the result is zero, and with a larger s it is negative; both are refused.
  if (BN_is_zero(r.get()) || BN_is_negative(r.get())) return Error::New("invalid integer");
  // The output has no leading zeros: s = n − 1 gives the single byte 01, while s = 1 gives 32
  // bytes. Callers that need a fixed width have to pad it on the left.
  Bytes out(static_cast<size_t>(BN_num_bytes(r.get())));
  BN_bn2bin(r.get(), out.data());
  return out;
}

Result<KeyPair> NewX25519KeyPair() { return rawKeyPair("X25519"); }

Result<KeyPair> NewEd25519KeyPair() {
  auto kp = rawKeyPair("ED25519");
  if (!kp) return kp;
  // Signing keys travel in the 64-byte form: seed, then public key.
  SecretBytes full(kp->privateKey.size() + kp->publicKey.size());
  // The public key is placed at the seed's length, 32, filling bytes 32 to 63. Both copies must
  // finish before privateKey is replaced, because they still read the seed and its size.
  // Ed25519Sign and certificateV2::VerifyPrivateKey rely on this layout.
  std::copy(kp->privateKey.span().begin(), kp->privateKey.span().end(), full.data());
  std::copy(kp->publicKey.begin(), kp->publicKey.end(), full.data() + kp->privateKey.size());
  kp->privateKey = std::move(full);
  return kp;
}

Result<KeyPair> NewP256KeyPair() {
  pkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Error::New("cannot generate P-256 key");
  // Null on entry makes OpenSSL allocate the number, which bnPtr then owns and wipes.
  BIGNUM* rawPriv = nullptr;
  if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &rawPriv) <= 0) {
    return Error::New("cannot generate P-256 key");
  }
  bnPtr priv(rawPriv);
  KeyPair kp;
  kp.privateKey = SecretBytes(kP256ScalarSize);
  // Pads on the left to 32 bytes. A scalar with a zero top byte would otherwise come out shorter,
  // and p256Scalar accepts only the full length.
  if (BN_bn2binpad(priv.get(), kp.privateKey.data(), static_cast<int>(kP256ScalarSize)) < 0) {
    return Error::New("cannot generate P-256 key");
  }
  // Derived from the padded scalar just stored, so the two halves of the pair belong together by
  // construction.
  auto pub = P256PublicKey(kp.privateKey);
  if (!pub) return pub.error();
  kp.publicKey = std::move(*pub);
  return kp;
}

}  // namespace tovek::velmor::cert::crypto
