/*
 * Implements two Diffie-Hellman functions on OpenSSL, one over X25519 and one over P-256, behind
 * one interface. Key generation draws 32 private bytes through ReadRandom and derives the public
 * half with the class's own PublicKey, so both halves belong together. The P-256 class passes
 * scalars and peer points through parseScalar and parsePoint before any curve arithmetic, while
 * the X25519 class checks lengths and leaves the rest to OpenSSL. OpenSSL objects sit in
 * unique_ptr holders, so early returns free them.
 */
#include "velmor/noise/dh.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include <memory>

namespace tovek::velmor::noise {

// A caller's source replaces the system one completely: its error is passed on, with no fallback
// to RAND_bytes.
Error ReadRandom(const RandomSource& rng, std::span<uint8_t> out) {
  if (rng) return rng(out);
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return Error::New("system random source failed");
  }
  return {};
}

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct BnFree {
  // Clears the number before freeing it, because these hold private scalars and the shared x
  // coordinate.
  void operator()(BIGNUM* p) const { BN_clear_free(p); }
};
struct PointFree {
  void operator()(EC_POINT* p) const { EC_POINT_free(p); }
};
struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;
using PointPtr = std::unique_ptr<EC_POINT, PointFree>;

class dh25519 final : public DHFunc {
 public:
  std::string_view Name() const override { return "25519"; }
  size_t DHLen() const override { return 32; }

  Result<DHKey> GenerateKeypair(const RandomSource& rng) const override {
    DHKey k;
    k.Private = SecretBytes(32);
    // One draw is enough: X25519 clamps the scalar itself, so 32 random bytes need no range check
    // or retry as on P-256.
    if (auto err = ReadRandom(rng, k.Private.span())) return err;
    auto pub = PublicKey(k.Private.span());
    if (!pub) return pub.error();
    k.Public = std::move(*pub);
    return k;
  }

  Result<SecretBytes> DH(std::span<const uint8_t> priv, std::span<const uint8_t> pub) const override {
    if (priv.size() != 32) return Error::New("bad private key length");
    if (pub.size() != 32) return Error::New("bad public key length");
    PkeyPtr sk(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
    PkeyPtr pk(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, pub.data(), pub.size()));
    if (!sk || !pk) return Error::New("x25519: bad key");
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(sk.get(), nullptr));
    SecretBytes out(32);
    // In and out: the buffer's capacity going in, the bytes written coming out, hence the check
    // against 32 after the call.
    size_t len = out.size();
    // OpenSSL refuses an all-zero result, which is what a low-order peer point produces.
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), pk.get()) != 1 ||
        EVP_PKEY_derive(ctx.get(), out.data(), &len) != 1 || len != 32) {
      return Error::New("bad input point: low order point");
    }
    return out;
  }

  Result<std::vector<uint8_t>> PublicKey(std::span<const uint8_t> priv) const override {
    if (priv.size() != 32) return Error::New("bad private key length");
    PkeyPtr sk(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv.data(), priv.size()));
    std::vector<uint8_t> pub(32);
    size_t len = pub.size();
    if (!sk || EVP_PKEY_get_raw_public_key(sk.get(), pub.data(), &len) != 1 || len != 32) {
      return Error::New("x25519: cannot derive public key");
    }
    return pub;
  }
};

// Built on first use and kept for the life of the process; initialization of a local static is
// thread-safe, and callers only read the group.
const EC_GROUP* p256Group() {
  static EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
  return g;
}

// Parses a 32-byte scalar in [1, n-1].
Result<BnPtr> parseScalar(std::span<const uint8_t> priv) {
  static const Error errInvalid = Error::Sentinel("invalid private key");
  if (priv.size() != 32) return errInvalid;
  BnPtr d(BN_bin2bn(priv.data(), static_cast<int>(priv.size()), nullptr));
  if (!d) return errInvalid;
  // The bytes are read as a big-endian number. Zero and the order n itself are refused because
  // both would give the point at infinity.
  if (BN_is_zero(d.get()) || BN_cmp(d.get(), EC_GROUP_get0_order(p256Group())) >= 0) return errInvalid;
  return d;
}

Result<PointPtr> parsePoint(std::span<const uint8_t> pub) {
  static const Error errInvalid = Error::Sentinel("invalid public key");
  // 65 is the 0x04 marker plus 32 bytes each for x and y. Without this test oct2point would also
  // take the 33-byte compressed form.
  if (pub.size() != 65 || pub[0] != 0x04) return errInvalid;
  PointPtr p(EC_POINT_new(p256Group()));
  // oct2point checks that the point lies on the curve.
  if (!p || EC_POINT_oct2point(p256Group(), p.get(), pub.data(), pub.size(), nullptr) != 1 ||
      EC_POINT_is_at_infinity(p256Group(), p.get())) {
    return errInvalid;
  }
  return p;
}

class dhP256 final : public DHFunc {
 public:
  std::string_view Name() const override { return "P256"; }
  size_t DHLen() const override { return 65; }

  Result<DHKey> GenerateKeypair(const RandomSource& rng) const override {
    DHKey k;
    k.Private = SecretBytes(32);
    // Rejection sampling keeps the scalar uniform in [1, n-1].
    for (int i = 0; i < 64; ++i) {
      if (auto err = ReadRandom(rng, k.Private.span())) return err;
      if (parseScalar(k.Private.span())) {
        auto pub = PublicKey(k.Private.span());
        if (!pub) return pub.error();
        k.Public = std::move(*pub);
        return k;
      }
    }
    // A random 256-bit value misses the range only about once in 2^32 draws, so 64 misses in a row
    // mean a stuck source, such as one that returns only zeros. The limit keeps that from looping
    // forever.
    return Error::New("p256: random source gives no valid scalar");
  }

  Result<SecretBytes> DH(std::span<const uint8_t> priv, std::span<const uint8_t> pub) const override {
    auto q = parsePoint(pub);
    if (!q) return Wrapf(q.error(), "unable to unmarshal pubkey");
    auto d = parseScalar(priv);
    if (!d) return Wrapf(d.error(), "unable to unmarshal private key");
    const EC_GROUP* g = p256Group();
    std::unique_ptr<BN_CTX, BnCtxFree> bctx(BN_CTX_new());
    PointPtr r(EC_POINT_new(g));
    BnPtr x(BN_new());
    SecretBytes out(32);
    // The null argument is the generator's scalar, so this computes only d times the peer's point.
    // BN_bn2binpad keeps leading zeros: an x that needs 31 bytes still fills 32, which both sides
    // must feed to the key derivation alike.
    if (!bctx || !r || !x || EC_POINT_mul(g, r.get(), nullptr, q->get(), d->get(), bctx.get()) != 1 ||
        EC_POINT_is_at_infinity(g, r.get()) ||
        EC_POINT_get_affine_coordinates(g, r.get(), x.get(), nullptr, bctx.get()) != 1 ||
        BN_bn2binpad(x.get(), out.data(), 32) != 32) {
      return Error::New("p256: ecdh failed");
    }
    return out;
  }

  Result<std::vector<uint8_t>> PublicKey(std::span<const uint8_t> priv) const override {
    auto d = parseScalar(priv);
    if (!d) return d.error();
    const EC_GROUP* g = p256Group();
    std::unique_ptr<BN_CTX, BnCtxFree> bctx(BN_CTX_new());
    PointPtr p(EC_POINT_new(g));
    std::vector<uint8_t> pub(65);
    // Here the scalar sits in the generator's slot and the point arguments are null, giving d
    // times the generator.
    if (!bctx || !p || EC_POINT_mul(g, p.get(), d->get(), nullptr, nullptr, bctx.get()) != 1 ||
        EC_POINT_point2oct(g, p.get(), POINT_CONVERSION_UNCOMPRESSED, pub.data(), pub.size(), bctx.get()) !=
            65) {
      return Error::New("p256: cannot derive public key");
    }
    return pub;
  }
};

}  // namespace

// The object lives until process exit, so a CipherSuite can hold a plain pointer to it.
const DHFunc& DH25519() {
  static const dh25519 f;
  return f;
}

const DHFunc& DHP256() {
  static const dhP256 f;
  return f;
}

}  // namespace tovek::velmor::noise
