/*
 * Checks how version 1 certificates are encoded, decoded, validated and shown as JSON.
 * Certificates issued by NewCA and NewNode go through round trips, where the decoded copy must
 * encode, hash and verify exactly like the issued one. Malformed input is written field by field
 * with a protobuf writer instead, so that one defect at a time reaches unmarshalCertificateV1.
 * Keys are fresh on every run, so expected values are taken from the issued certificate or stop
 * short of the random bytes. The last test covers Expired and uses a version 2 CA.
 */
#include "velmor/cert/cert_v1.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cert_test_util.h"
#include "velmor/cert/encoding.h"
#include "velmor/wire/protowire.h"

namespace tovek::velmor::cert {
namespace {

using namespace certtest;

// A RawVelmorCertificate built field by field, for encodings the signer would never produce.
Bytes rawV1(const std::function<void(wire::Writer&)>& details, std::span<const uint8_t> sig = {}) {
  // Field 1 carries the details as a nested message and field 2 the signature. With an empty `sig`
  // field 2 is left out altogether; decoding still succeeds then, so cases about the details need
  // no signature.
  Bytes d;
  wire::Writer dw(d);
  details(dw);
  Bytes out;
  wire::Writer w(out);
  w.BytesField(1, d);
  if (!sig.empty()) w.BytesField(2, sig);
  return out;
}

TEST(CertV1, RoundTripKeepsBytesFingerprintAndSignature) {
  for (Curve curve : kCurves) {
    SCOPED_TRACE(CurveName(curve));
    Issued ca = NewCA(Version::k1, curve, [](Details& d) { d.groups = {"a", "b"}; });
    Issued node = NewNode(Version::k1, ca, [](Details& d) {
      d.networks.push_back(Prefix::MustParse("10.43.1.2/24"));
      d.unsafeNetworks = {Prefix::MustParse("192.168.1.0/24")};
      // The empty group name has to survive the trip: version 1 keeps it, while the version 2
      // decoder rejects an empty group as bad wire format.
      d.groups = {"a", ""};
    });
    for (const Issued* c : {&ca, &node}) {
      Bytes b = c->cert->Marshal().value();
      // The empty second argument means that no key was supplied from outside, so the public key
      // has to come from the encoding itself.
      auto back = unmarshalCertificateV1(b, {});
      ASSERT_TRUE(back.ok()) << back.error().Message();
      EXPECT_EQ((*back)->Marshal().value(), b);
      EXPECT_EQ((*back)->Fingerprint().value(), c->fingerprint);
      EXPECT_EQ((*back)->Signature(), c->cert->Signature());
      // The CA's key verifies both certificates in the loop, because the CA is self-signed.
      EXPECT_TRUE((*back)->CheckSignature(ca.key.publicKey));
      EXPECT_EQ((*back)->Copy()->Marshal().value(), b);
    }
    EXPECT_EQ(node.cert->Networks().size(), 2u) << "version 1 keeps more than one network";
    EXPECT_EQ(node.cert->Issuer(), ca.fingerprint);
    EXPECT_EQ(node.cert->Version(), Version::k1);

    Issued other = NewCA(Version::k1, curve);
    EXPECT_FALSE(node.cert->CheckSignature(other.key.publicKey));
    EXPECT_FALSE(node.cert->CheckSignature({}));
  }
}

// Lets protoc, a decoder independent of this code, read the encoding without a schema, so the
// field numbers are checked against something other than the project's own reader. The test looks
// for fragments rather than the whole output because key and signature differ on each run.
TEST(CertV1, ProtocDecodeRawShowsTheSchemaFields) {
  if (!HaveTool("protoc")) GTEST_SKIP() << "protoc is not installed (scripts/setup installs protobuf-compiler)";
  Issued ca = NewCA(Version::k1, Curve::P256);
  Issued node = NewNode(Version::k1, ca, [](Details& d) { d.unsafeNetworks = {Prefix::MustParse("10.1.0.0/16")}; });
  auto out = RunTool("protoc --decode_raw", node.cert->Marshal().value());
  ASSERT_TRUE(out.has_value());
  const std::string expected[] = {
      "1 {\n  1: \"node\"\n",
      fmt::format("  5: {}\n  6: {}\n", kNow - 60, kNow + 86400),
      "  4: \"room-K7QM-X2PA\"\n",
      "  100: 1\n}\n2: \"",
  };
  for (const auto& e : expected) EXPECT_NE(out->find(e), std::string::npos) << e << " not in:\n" << *out;
  // Ips packed as the varints of 0x0A2A0007 (10.42.0.7) and 0xFFFF0000 (/16).
  EXPECT_NE(out->find("  2: \"\\207\\200\\250Q\\200\\200\\374\\377\\017\"\n"), std::string::npos) << *out;
  EXPECT_NE(out->find("\n  3"), std::string::npos) << "Subnets present:\n" << *out;
  EXPECT_EQ(out->find("  8:"), std::string::npos) << "IsCA false is left out";

  auto caOut = RunTool("protoc --decode_raw", ca.cert->Marshal().value());
  ASSERT_TRUE(caOut.has_value());
  EXPECT_NE(caOut->find("  8: 1\n"), std::string::npos) << *caOut;
  EXPECT_EQ(caOut->find("  9:"), std::string::npos) << "a self-signed CA has no issuer";
}

// Masks are stored as 32-bit values but held in memory as a prefix length, so a mask with gaps
// cannot be reproduced. 0xFFFF0000 becomes 16 and encodes back to the same bits; 0xFF00FF00
// becomes 0 and encodes back to 0x00000000, which is not what was signed. Decoding itself succeeds
// in both cases.
TEST(CertV1, NetmaskDecodesToPrefixLength) {
  struct Case {
    uint32_t mask;
    int bits;
    bool signatureHolds;
  };
  const Case cases[] = {
      {0xFFFF0000, 16, true},
      {0xFFFFFFFF, 32, true},
      {0xFF00FF00, 0, false},  // not contiguous: re-encoding writes mask 0, so the signature breaks
      {0x00000000, 0, true},
  };
  Issued ca = NewCA(Version::k1, Curve::CURVE25519);
  auto key = NewKeyPair(Curve::CURVE25519).value();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    // The details are written by hand in ascending field order, with groups, IsCA and curve left
    // out at their defaults. CheckSignature encodes the decoded details again, so these bytes must
    // equal that encoding exactly, or even the contiguous masks would fail to verify.
    Bytes details;
    wire::Writer w(details);
    w.StringField(1, "n");
    const uint32_t ips[] = {0x0A2A0007, cases[i].mask};
    w.PackedVarints(2, ips);
    w.VarintField(5, kNow);
    w.VarintField(6, kNow + 10);
    w.BytesField(7, key.publicKey);
    // The issuer travels as the raw bytes of the fingerprint, whereas Details holds it as hex
    // text.
    w.BytesField(9, HexDecode(ca.fingerprint).value());
    Bytes sig = SignBytes(Curve::CURVE25519, ca.key.privateKey, details).value();
    Bytes full;
    wire::Writer fw(full);
    fw.BytesField(1, details);
    fw.BytesField(2, sig);
    auto c = unmarshalCertificateV1(full, {});
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ((*c)->Networks().at(0), Prefix(Addr::V4(10, 42, 0, 7), cases[i].bits));
    EXPECT_EQ((*c)->CheckSignature(ca.key.publicKey), cases[i].signatureHolds);
  }
}

TEST(CertV1, DecodingAndValidationErrors) {
  auto key = NewKeyPair(Curve::CURVE25519).value();
  const Bytes pub = key.publicKey;
  struct Case {
    const char* name;
    Bytes in;
    Bytes suppliedKey;
    std::string err;
    bool propertiesKind;
  };
  auto node = [&](wire::Writer& w) {
    w.StringField(1, "n");
    const uint32_t ips[] = {0x0A000001, 0xFFFFFF00};
    w.PackedVarints(2, ips);
    w.BytesField(7, pub);
  };
  // Two kinds of failure are told apart. Input that cannot be decoded gives a plain error, while
  // input that decodes but breaks a certificate rule gives ErrInvalidCertificateProperties. In
  // "truncated", field 1 announces 5 bytes and one follows; in the odd cases a lone varint leaves
  // an address without its mask.
  const Case cases[] = {
      {"empty", {}, {}, "nil byte array", false},
      {"no details", Hex("12 02 AA BB"), {}, "encoded Details was nil", false},
      {"truncated", Hex("0A 05 0A"), {}, "unexpected EOF", false},
      {"odd ips", rawV1([&](wire::Writer& w) { w.VarintField(2, 1); w.BytesField(7, pub); }), {},
       "encoded IPs should be in pairs, an odd number was found", false},
      {"odd subnets",
       rawV1([&](wire::Writer& w) { node(w); w.VarintField(3, 1); }), {},
       "encoded Subnets should be in pairs, an odd number was found", false},
      {"no public key", rawV1([&](wire::Writer& w) { w.StringField(1, "n"); w.VarintField(8, 1); }), {},
       "invalid public key", false},
      {"node without network", rawV1([&](wire::Writer& w) { w.BytesField(7, pub); }), {},
       "non-CA certificates must contain exactly one network", true},
      {"zero address CA",
       rawV1([&](wire::Writer& w) {
         const uint32_t ips[] = {0, 0};
         w.PackedVarints(2, ips);
         w.BytesField(7, pub);
         w.VarintField(8, 1);
       }),
       {}, "non-CA certificates must not use the zero address as a network: 0.0.0.0/0", true},
      {"handshake form with key present", rawV1(node), pub, "certificate has unexpected pubkey present", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = unmarshalCertificateV1(c.in, c.suppliedKey);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.err);
    EXPECT_EQ(r.error().As<ErrInvalidCertificateProperties>() != nullptr, c.propertiesKind);
  }

  // A CA without networks is fine; IPv6 can only come from a hand-built certificate.
  EXPECT_TRUE(unmarshalCertificateV1(rawV1([&](wire::Writer& w) { w.BytesField(7, pub); w.VarintField(8, 1); }), {}).ok());
  // An address in this encoding is one 32-bit number, so IPv6 cannot arrive through decoding. The
  // object is therefore built directly and validate() called on it, with no signature needed.
  Details d;
  d.publicKey = pub;
  d.networks = {Prefix::MustParse("fd00::1/64")};
  EXPECT_EQ(certificateV1(d, {}).validate().Message(), "certificate may not contain IPv6 networks: fd00::1/64");
  // The networks go back to IPv4 first; otherwise validate() would stop at the IPv6 network and
  // not reach the unsafe ones.
  d.networks = {Prefix::MustParse("10.0.0.1/8")};
  d.unsafeNetworks = {Prefix::MustParse("fd00::/64")};
  EXPECT_EQ(certificateV1(d, {}).validate().Message(), "certificate may not contain IPv6 unsafe networks: fd00::/64");
  d.unsafeNetworks = {Prefix()};
  EXPECT_EQ(certificateV1(d, {}).validate().Message(), "invalid unsafe network: invalid Prefix");
}

// The handshake form leaves out the public key, which the peer learns separately. Recombine puts
// it back before hashing and verifying, so the fingerprint equals that of the full certificate.
TEST(CertV1, HandshakeFormNeedsTheSuppliedKeyAndFingerprintsAsIssued) {
  for (Curve curve : kCurves) {
    SCOPED_TRACE(CurveName(curve));
    Issued ca = NewCA(Version::k1, curve);
    Issued node = NewNode(Version::k1, ca);
    Bytes hs = node.cert->MarshalForHandshakes().value();
    EXPECT_LT(hs.size(), node.cert->Marshal().value().size());
    EXPECT_EQ(node.cert->PublicKey(), node.key.publicKey) << "the certificate is unchanged";

    EXPECT_EQ(unmarshalCertificateV1(hs, {}).error().Message(), "invalid public key");
    // Both version values lead to the version 1 decoder and must give the same certificate.
    for (Version v : {Version::kPre1, Version::k1}) {
      auto back = Recombine(v, hs, node.key.publicKey, curve);
      ASSERT_TRUE(back.ok()) << back.error().Message();
      EXPECT_EQ((*back)->Fingerprint().value(), node.fingerprint);
      EXPECT_TRUE((*back)->CheckSignature(ca.key.publicKey));
    }
  }
}

// A CURVE25519 CA is checked against a 64-byte Ed25519 key and a CURVE25519 node against a 32-byte
// X25519 key, so isCA decides which kind is expected. P256 uses the same kind of key for both.
TEST(CertV1, VerifyPrivateKey) {
  Issued edCA = NewCA(Version::k1, Curve::CURVE25519);
  Issued pCA = NewCA(Version::k1, Curve::P256);
  Issued xNode = NewNode(Version::k1, edCA);
  Issued pNode = NewNode(Version::k1, pCA);
  // The wrong keys have the right length and form for their case, so the comparison with the
  // certificate's public key is reached rather than the length or parsing check.
  SecretBytes otherEd = NewSigningKeyPair(Curve::CURVE25519).value().privateKey;
  SecretBytes otherP = NewKeyPair(Curve::P256).value().privateKey;
  SecretBytes otherX = NewKeyPair(Curve::CURVE25519).value().privateKey;
  const std::string kMismatch = "public key in cert and private key supplied don't match";
  struct Case {
    const char* name;
    // A reference, so the certificates above must outlive the table.
    const Issued& c;
    Curve curve;
    SecretBytes key;
    std::string err;
  };
  const Case cases[] = {
      {"ed25519 CA", edCA, Curve::CURVE25519, edCA.key.privateKey, ""},
      {"ed25519 CA other key", edCA, Curve::CURVE25519, otherEd, kMismatch},
      {"ed25519 CA short key", edCA, Curve::CURVE25519, SecretBytes(32), "key was not 64 bytes, is invalid ed25519 private key"},
      {"wrong curve", edCA, Curve::P256, pCA.key.privateKey, "curve in cert and private key supplied don't match"},
      {"P256 CA", pCA, Curve::P256, pCA.key.privateKey, ""},
      {"P256 CA other key", pCA, Curve::P256, otherP, kMismatch},
      {"P256 CA zero scalar", pCA, Curve::P256, SecretBytes(32), "cannot parse private key as P256: invalid P-256 private key"},
      {"x25519 node", xNode, Curve::CURVE25519, xNode.key.privateKey, ""},
      {"x25519 node other key", xNode, Curve::CURVE25519, otherX, kMismatch},
      {"P256 node", pNode, Curve::P256, pNode.key.privateKey, ""},
      {"P256 node other key", pNode, Curve::P256, otherP, kMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.c.cert->VerifyPrivateKey(c.curve, c.key).Message(), c.err);
  }
}

// Runs its tests in UTC, because the expected JSON spells out times ending in Z. The time zone
// belongs to the whole process, so TearDown must restore it for later tests.
class CertJSON : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    // Copied at once, since the setenv below may invalidate the pointer from getenv. nullopt
    // records that TZ was unset, which is not the same as set but empty.
    savedTZ_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    // Makes the C library read TZ again.
    tzset();
  }
  void TearDown() override {
    if (savedTZ_) {
      setenv("TZ", savedTZ_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> savedTZ_;
};

TEST_F(CertJSON, Version1FormAndIndentedText) {
  Issued ca = NewCA(Version::k1, Curve::CURVE25519);
  Issued node = NewNode(Version::k1, ca, [](Details& d) { d.name = "a<b>&c"; });
  std::string j = node.cert->MarshalJSON().value();
  std::string expectedStart = "{\"details\":{\"curve\":\"CURVE25519\",\"groups\":[\"room-K7QM-X2PA\"],\"isCa\":false,"
                              "\"issuer\":\"" + ca.fingerprint + "\",\"name\":\"a\\u003cb\\u003e\\u0026c\","
                              "\"networks\":[\"10.42.0.7/16\"],\"notAfter\":\"2023-11-15T22:13:20Z\","
                              "\"notBefore\":\"2023-11-14T22:12:20Z\",\"publicKey\":\"" + HexEncode(node.key.publicKey) +
                              "\",\"unsafeNetworks\":[]},\"fingerprint\":\"" + node.fingerprint + "\",\"signature\":\"";
  EXPECT_EQ(j.substr(0, expectedStart.size()), expectedStart);
  EXPECT_TRUE(j.ends_with("\",\"version\":1}")) << j;

  std::string s = node.cert->String();
  EXPECT_TRUE(s.starts_with("{\n\t\"details\": {\n\t\t\"curve\": \"CURVE25519\",\n\t\t\"groups\": [\n\t\t\t\"room-K7QM-X2PA\"\n\t\t],"))
      << s;
  EXPECT_EQ(nlohmann::json::parse(s), nlohmann::json::parse(j));

  // 253402300800 is the first second of the year 10000, one past what the JSON time format can
  // hold. String() has no error result, so it returns the failure as text.
  Issued far = NewCA(Version::k1, Curve::CURVE25519, [](Details& d) { d.notAfter = At(253402300800); });
  EXPECT_EQ(far.cert->String(), "<error marshalling certificate: Time.MarshalJSON: year outside of range [0,9999]>");
}

// Both bounds belong to the validity period, and a time before notBefore counts as expired too.
// The millisecond cases show that the comparison is finer than a second: cut to whole seconds,
// kNow + 100 s + 1 ms would equal notAfter and still pass.
TEST(Cert, ExpiredOutsideTheBoundsOnly) {
  Issued ca = NewCA(Version::k2, Curve::CURVE25519, [](Details& d) {
    d.notBefore = At(kNow);
    d.notAfter = At(kNow + 100);
  });
  struct Case {
    std::chrono::system_clock::time_point t;
    bool expired;
  };
  using std::chrono::milliseconds;
  const Case cases[] = {
      {Clock(kNow - 1), true},
      {Clock(kNow) - milliseconds(1), true},
      {Clock(kNow), false},
      {Clock(kNow + 100), false},
      {Clock(kNow + 100) + milliseconds(1), true},
      {Clock(kNow + 101), true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    EXPECT_EQ(ca.cert->Expired(cases[i].t), cases[i].expired);
  }
}

}  // namespace
}  // namespace tovek::velmor::cert
