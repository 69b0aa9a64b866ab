/*
 * Checks the PEM layer from the outside: encoding to exact text, lenient decoding, the banners
 * that tell key kinds apart, and the splitting of a bundle into blocks. Inputs are mostly tables
 * of named cases, run in a loop under SCOPED_TRACE so that a failure shows its case. Decoders hand
 * back what follows a block as a view into the input, so the text has to outlive the result. The
 * last two tests leave PEM and cover the second valid form of a P256 signature, which Swap
 * produces.
 */
#include <gtest/gtest.h>

#include "cert_test_util.h"
#include "velmor/cert/crypto.h"
#include "velmor/cert/encoding.h"
#include "velmor/wire/der.h"

namespace tovek::velmor::cert {
namespace {

using namespace certtest;

// 49 bytes is one more than fits a 64-character line: 48 bytes fill the first line, and the last
// byte, 48 * 5 = 240 (0xF0), becomes "8A==" on a short, padded line. An empty body yields no body
// line at all.
TEST(PEM, EncodesStandardBlocks) {
  Bytes b(49);
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 5);
  std::string pem = EncodePEM("VELMOR X25519 PUBLIC KEY", b);
  EXPECT_EQ(pem,
            "-----BEGIN VELMOR X25519 PUBLIC KEY-----\n"
            "AAUKDxQZHiMoLTI3PEFGS1BVWl9kaW5zeH2Ch4yRlpugpaqvtLm+w8jN0tfc4ebr\n"
            "8A==\n"
            "-----END VELMOR X25519 PUBLIC KEY-----\n");
  std::string_view rest;
  auto block = DecodePEM(pem, rest);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->bytes, b);
  EXPECT_EQ(rest, "");
  EXPECT_EQ(EncodePEM("X", {}), "-----BEGIN X-----\n-----END X-----\n");
}

// A block that cannot be decoded is passed over and the search goes on, so "!!!!" in block A still
// leads to block B. White space after the END marker is accepted, other text there is not.
TEST(PEM, DecodesLeniently) {
  struct Case {
    const char* name;
    std::string in;
    const char* type;  // nullptr = no block
    std::string bytes;
    std::string rest;
  };
  const Case cases[] = {
      {"plain", "-----BEGIN A-----\nYWJj\n-----END A-----\nrest", "A", "abc", "rest"},
      {"leading text and CRLF", "junk\r\n-----BEGIN A-----\r\nYW\r\nJj\r\n-----END A-----  \r\nz", "A", "abc", "z"},
      {"headers skipped", "-----BEGIN A-----\nProc-Type: 4\n\nYWJj\n-----END A-----\n", "A", "abc", ""},
      {"broken block skipped", "-----BEGIN A-----\n!!!!\n-----END A-----\n-----BEGIN B-----\nYWJj\n-----END B-----\n",
       "B", "abc", ""},
      {"END type differs", "-----BEGIN A-----\nYWJj\n-----END B-----\n", nullptr, "", ""},
      {"no END", "-----BEGIN A-----\nYWJj\n", nullptr, "", ""},
      {"BEGIN not at line start", "x-----BEGIN A-----\nYWJj\n-----END A-----\n", nullptr, "", ""},
      {"text after END", "-----BEGIN A-----\nYWJj\n-----END A----- x\n", nullptr, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view rest;
    auto b = DecodePEM(c.in, rest);
    ASSERT_EQ(b.has_value(), c.type != nullptr);
    if (!b) {
      // When no block is found, `rest` is the whole input, not an empty view.
      EXPECT_EQ(rest, c.in);
      continue;
    }
    EXPECT_EQ(b->type, c.type);
    EXPECT_EQ(std::string(b->bytes.begin(), b->bytes.end()), c.bytes);
    EXPECT_EQ(rest, c.rest);
  }
}

TEST(PEM, KeyBannersAndSizes) {
  Bytes key(32, 0x42);
  struct Case {
    Curve curve;
    const char* priv;
    const char* pub;
    const char* signing;
  };
  const Case cases[] = {
      {Curve::CURVE25519, "VELMOR X25519 PRIVATE KEY", "VELMOR X25519 PUBLIC KEY", "VELMOR ED25519 PUBLIC KEY"},
      {Curve::P256, "VELMOR P256 PRIVATE KEY", "VELMOR P256 PUBLIC KEY", "VELMOR ECDSA P256 PUBLIC KEY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priv);
    std::string pem = MarshalPrivateKeyToPEM(c.curve, key);
    EXPECT_TRUE(pem.starts_with(std::string("-----BEGIN ") + c.priv + "-----\n"));
    EXPECT_TRUE(MarshalPublicKeyToPEM(c.curve, key).starts_with(std::string("-----BEGIN ") + c.pub + "-----\n"));
    EXPECT_TRUE(MarshalSigningPublicKeyToPEM(c.curve, key).starts_with(std::string("-----BEGIN ") + c.signing));
    const std::string input = pem + "more";  // `rest` views the input
    auto back = UnmarshalPrivateKeyFromPEM(input);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(Bytes(back->key.span().begin(), back->key.span().end()), key);
    EXPECT_EQ(back->curve, c.curve);
    EXPECT_EQ(back->rest, "more");
  }
  // A curve value outside the enumerators handled above gives an empty string instead of a PEM
  // block, and its name falls back to the number.
  auto other = static_cast<Curve>(7);
  EXPECT_EQ(MarshalPrivateKeyToPEM(other, key), "");
  EXPECT_EQ(MarshalPublicKeyToPEM(other, key), "");
  EXPECT_EQ(MarshalSigningPublicKeyToPEM(other, key), "");
  EXPECT_EQ(CurveName(other), "7");

  // The encoder writes a 31-byte key without complaint; the length is checked on decoding. The
  // checks below keep two failures apart: no PEM block at all, and a well-formed block with the
  // wrong banner.
  EXPECT_EQ(UnmarshalPrivateKeyFromPEM(MarshalPrivateKeyToPEM(Curve::CURVE25519, Bytes(31))).error().Message(),
            "key was not 32 bytes, is invalid CURVE25519 private key");
  EXPECT_EQ(UnmarshalPrivateKeyFromPEM(MarshalPublicKeyToPEM(Curve::CURVE25519, key)).error(),
            kErrInvalidPrivateKeyBanner);
  EXPECT_EQ(UnmarshalPrivateKeyFromPEM("nothing").error(), kErrInvalidPEMBlock);
  EXPECT_EQ(UnmarshalCertificateFromPEM("nothing").error(), kErrInvalidPEMBlock);
  EXPECT_EQ(UnmarshalCertificateFromPEM(MarshalPrivateKeyToPEM(Curve::P256, key)).error(), kErrInvalidCertBanner);
}

TEST(PEM, SplitFindsEachBlock) {
  Issued ca = NewCA(Version::k1, Curve::CURVE25519);
  std::string one = ca.cert->MarshalPEM().value();
  std::string two = NewCA(Version::k2, Curve::CURVE25519).cert->MarshalPEM().value();
  std::string data = "\n# bundle\n" + one + two;

  auto first = SplitPEM(data, false);
  ASSERT_TRUE(first.hasToken);
  EXPECT_EQ(first.token, one);
  // The 10 is the length of "\n# bundle\n": two newlines and eight characters. The token itself
  // starts at the BEGIN line.
  EXPECT_EQ(first.advance, 10 + one.size()) << "leading text is consumed with the block";
  auto second = SplitPEM(std::string_view(data).substr(first.advance), true);
  EXPECT_EQ(second.token, two);

  struct Case {
    const char* name;
    std::string in;
    bool atEOF;
    size_t advance;
    bool token;
    bool truncated;
  };
  // No advance, no token and no error asks the caller for more data. The same cut block is
  // therefore a truncation error only when atEOF is set, and an END line without its newline
  // becomes a token only then.
  const Case cases[] = {
      {"white space at end", " \n\t", true, 3, false, false},
      {"white space, more may come", " \n", false, 0, false, false},
      {"text at end", "x\n", true, 0, false, true},
      {"ends inside a block", one.substr(0, one.size() - 30), true, 0, false, true},
      {"inside a block, more may come", one.substr(0, one.size() - 30), false, 0, false, false},
      {"END line without newline, more may come", one.substr(0, one.size() - 1), false, 0, false, false},
      {"END line without newline at end", one.substr(0, one.size() - 1), true, one.size() - 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = SplitPEM(c.in, c.atEOF);
    EXPECT_EQ(s.advance, c.advance);
    EXPECT_EQ(s.hasToken, c.token);
    EXPECT_EQ(s.err == kErrTruncatedPEM, c.truncated);
  }
}

// If (r, s) is a valid ECDSA signature, so is (r, n - s), n being the group order. As n is odd,
// the two never coincide, and applying the step twice restores s.
TEST(P256Twin, SwapGivesAVerifyingTwinAndIsItsOwnInverse) {
  auto key = NewSigningKeyPair(Curve::P256).value();
  const Bytes msg = {'m', 's', 'g'};
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    Bytes sig = SignBytes(Curve::P256, key.privateKey, msg).value();
    Bytes twin = Swap(sig).value();
    EXPECT_NE(twin, sig);
    EXPECT_TRUE(crypto::P256Verify(key.publicKey, msg, twin));
    EXPECT_EQ(Swap(twin).value(), sig);
  }
}

TEST(P256Twin, RefusesMalformedSignatures) {
  struct Case {
    const char* name;
    Bytes sig;
    const char* err;
  };
  // Broken DER and out-of-range numbers give different errors. In "non-minimal integer" the 00
  // before 01 is superfluous; FF alone is -1. In "s equal to n" the 00 is needed to keep the
  // 32-byte order positive, making 33 (0x21) bytes. The last case passes with r = s = 1 because
  // Swap has no key or message to verify against.
  const Case cases[] = {
      {"empty", {}, "invalid ASN.1"},
      {"trailing byte", Hex("30 06 02 01 01 02 01 01 00"), "invalid ASN.1"},
      {"three integers", Hex("30 09 02 01 01 02 01 01 02 01 01"), "invalid ASN.1"},
      {"non-minimal integer", Hex("30 07 02 02 00 01 02 01 01"), "invalid ASN.1"},
      {"not a sequence", Hex("31 06 02 01 01 02 01 01"), "invalid ASN.1"},
      {"zero r", Hex("30 06 02 01 00 02 01 01"), "invalid integer"},
      {"negative s", Hex("30 06 02 01 01 02 01 FF"), "invalid integer"},
      {"s equal to n",
       Hex("30 26 02 01 01 02 21 00 FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551"), "invalid integer"},
      {"small values", Hex("30 06 02 01 01 02 01 01"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Swap(c.sig);
    if (c.err == nullptr) {
      EXPECT_TRUE(r.ok());
    } else {
      EXPECT_EQ(r.error().Message(), c.err);
    }
  }
}

}  // namespace
}  // namespace tovek::velmor::cert
