/*
 * Checks the version 2 certificate format, which is DER rather than protobuf, from encoding to
 * validation, key matching and JSON. Certificates from NewCA and NewNode cover the valid paths,
 * and rawV2 with a detailsSpec writes elements one by one for input that must be refused. Several
 * tests rest on one property: the details are kept as the bytes that were signed, so the
 * fingerprint and signature cover those bytes and not a fresh encoding. The curve and public key
 * sit outside the details but are covered as well, which is why a decoder given the wrong curve
 * yields a certificate that does not verify.
 */
#include "velmor/cert/cert_v2.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cert_test_util.h"
#include "velmor/cert/crypto.h"
#include "velmor/cert/encoding.h"
#include "velmor/wire/der.h"

namespace tovek::velmor::cert {
namespace {

using namespace certtest;
namespace der = wire::der;

// Takes the characters without a terminating zero, as DER elements carry their own length.
Bytes str(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A certificate whose details content is written by `fill`; the signature is a placeholder.
Bytes rawV2(const std::function<void(der::Writer&)>& fill, std::span<const uint8_t> pub, std::span<const uint8_t> curveElem = {}) {
  // The outer sequence holds the details (0xA0, constructed), then the curve (0x81), public key
  // (0x82) and signature (0x83). An empty curve or key drops its element entirely instead of
  // writing one of zero length. Decoding does not verify the signature, so three arbitrary bytes
  // are enough.
  der::Writer w;
  w.Constructed(der::kTagSequence, [&](der::Writer& c) {
    c.Constructed(0xA0, fill);
    if (!curveElem.empty()) c.Element(0x81, curveElem);
    if (!pub.empty()) c.Element(0x82, pub);
    c.Element(0x83, str("sig"));
  });
  return std::move(w).Bytes();
}

// The content of a minimal valid node's details, with hooks to replace single elements.
struct detailsSpec {
  Bytes name = str("node");
  std::vector<Bytes> networks = {Hex("0A2A0007 10")};
  std::vector<Bytes> groups;
  // Times are big-endian integers in as few bytes as possible. 0x6553F100 is 1700000000, the same
  // as kNow, and 0x65554280 is one day (86400 s) later.
  Bytes notBefore = Hex("65 53 F1 00");
  Bytes notAfter = Hex("65 55 42 80");
};

std::function<void(der::Writer&)> detailsOf(const detailsSpec& s) {
  // The spec is captured by value because the function returned here is called later, when the
  // caller's local spec may be gone, as happens with the `with` helper in StrictWireFormat.
  return [s](der::Writer& d) {
    d.Element(0x80, s.name);
    // An empty list is left out rather than written as an empty container; the same goes for the
    // groups.
    if (!s.networks.empty()) {
      d.Constructed(0xA1, [&](der::Writer& n) {
        for (const auto& b : s.networks) n.Element(der::kTagOctetString, b);
      });
    }
    if (!s.groups.empty()) {
      d.Constructed(0xA3, [&](der::Writer& g) {
        for (const auto& b : s.groups) g.Element(der::kTagUTF8String, b);
      });
    }
    d.Element(0x85, s.notBefore);
    d.Element(0x86, s.notAfter);
  };
}

TEST(CertV2, RoundTripKeepsBytesFingerprintAndSignature) {
  for (Curve curve : kCurves) {
    SCOPED_TRACE(CurveName(curve));
    Issued ca = NewCA(Version::k2, curve, [](Details& d) { d.groups = {"a"}; });
    Issued node = NewNode(Version::k2, ca, [](Details& d) {
      d.networks = {Prefix::MustParse("fd00::7/64"), Prefix::MustParse("10.42.0.7/16")};
      d.unsafeNetworks = {Prefix::MustParse("192.168.0.0/24"), Prefix::MustParse("fd01::/48")};
      d.groups = {"a"};
    });
    for (const Issued* c : {&ca, &node}) {
      Bytes b = c->cert->Marshal().value();
      // CURVE25519 is passed as the expected curve even for P256 certificates. Those carry a curve
      // element, which takes precedence over the argument, as the Curve() check shows.
      auto back = unmarshalCertificateV2(b, {}, Curve::CURVE25519);
      ASSERT_TRUE(back.ok()) << back.error().Message();
      EXPECT_EQ((*back)->Marshal().value(), b);
      EXPECT_EQ((*back)->Fingerprint().value(), c->fingerprint);
      EXPECT_EQ((*back)->Curve(), curve);
      EXPECT_TRUE((*back)->CheckSignature(ca.key.publicKey));
      EXPECT_EQ((*back)->Copy()->Fingerprint().value(), c->fingerprint);
      // `rest` views the input, so the input must outlive it.
      const std::string input = c->cert->MarshalPEM().value() + "tail";
      auto pem = UnmarshalCertificateFromPEM(input);
      ASSERT_TRUE(pem.ok());
      EXPECT_EQ(pem->cert->Fingerprint().value(), c->fingerprint);
      // Whatever follows the PEM block is handed back untouched, so a caller can read several
      // certificates in a row.
      EXPECT_EQ(pem->rest, "tail");
    }
    EXPECT_EQ(node.cert->Networks().front(), Prefix::MustParse("10.42.0.7/16")) << "IPv4 sorts first";
    // A fresh CA of the same curve has another key, so the signature must not verify under it.
    EXPECT_FALSE(node.cert->CheckSignature(NewCA(Version::k2, curve).key.publicKey));
  }
}

// Has openssl, a separate DER parser, list the elements, which fixes the tags, their nesting and
// their order independently of this project's reader. The P256 curve is chosen so that the curve
// element appears: it is absent for CURVE25519.
TEST(CertV2, OpensslAsn1parseShowsTheTags) {
  if (!HaveTool("openssl")) GTEST_SKIP() << "openssl is not installed (scripts/setup installs it)";
  Issued ca = NewCA(Version::k2, Curve::P256);
  Issued node = NewNode(Version::k2, ca, [](Details& d) {
    // Gives the otherwise empty unsafe network list an entry, so that tag 2 shows up inside the
    // details. With isCA false no tag 4 is expected, and the list goes from 3 to 5.
    d.unsafeNetworks = {Prefix::MustParse("10.1.0.0/16")};
    d.isCA = false;
  });
  auto out = RunTool("openssl asn1parse -inform DER", node.cert->Marshal().value());
  ASSERT_TRUE(out.has_value());
  // RunTool reports a failed command as text starting with "exit failure", not as nullopt, so this
  // has to be checked apart from has_value().
  ASSERT_EQ(out->find("exit failure"), std::string::npos) << *out;
  // Depth, kind and tag of each element, in order.
  const std::pair<std::string, std::string> expected[] = {
      {"d=0", "cons: SEQUENCE"},   {"d=1", "cons: cont [ 0 ]"}, {"d=2", "prim: cont [ 0 ]"},
      {"d=2", "cons: cont [ 1 ]"}, {"d=3", "prim: OCTET STRING"}, {"d=2", "cons: cont [ 2 ]"},
      {"d=3", "prim: OCTET STRING"}, {"d=2", "cons: cont [ 3 ]"}, {"d=3", "prim: UTF8STRING"},
      {"d=2", "prim: cont [ 5 ]"}, {"d=2", "prim: cont [ 6 ]"}, {"d=2", "prim: cont [ 7 ]"},
      {"d=1", "prim: cont [ 1 ]"}, {"d=1", "prim: cont [ 2 ]"}, {"d=1", "prim: cont [ 3 ]"},
  };
  std::vector<std::string> lines;
  for (size_t at = 0; at < out->size();) {
    size_t nl = out->find('\n', at);
    // Covers a last line without a newline; the step to nl + 1 then ends the loop.
    if (nl == std::string::npos) nl = out->size();
    lines.push_back(out->substr(at, nl - at));
    at = nl + 1;
  }
  // Must stop the test on a mismatch, because the loop below indexes `expected` by line number.
  ASSERT_EQ(lines.size(), std::size(expected)) << *out;
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_NE(lines[i].find(expected[i].first), std::string::npos) << lines[i];
    EXPECT_NE(lines[i].find(expected[i].second), std::string::npos) << lines[i];
  }
}

// Pins the input limit to the byte. A certificate of exactly the wanted size is made by stretching
// one group name, and it is validly signed, so that size is the sole reason for the refusal.
TEST(CertV2, InputOf65536BytesParsesAnd65537DoesNot) {
  Issued ca = NewCA(Version::k2, Curve::CURVE25519);
  auto key = NewKeyPair(Curve::CURVE25519).value();
  // Built by hand: signing decodes its result, which refuses the oversized one.
  auto sized = [&](size_t groupLen) {
    Details d = NodeDetails(ca, key);
    d.groups = {std::string(groupLen, 'g')};
    // The object is first built without a signature, because signedBytes() supplies the bytes to
    // be signed; setSignature then completes it.
    certificateV2 c(d, marshalDetailsV2(d).value(), {});
    c.setSignature(SignBytes(Curve::CURVE25519, ca.key.privateKey, c.signedBytes()).value());
    return c.Marshal().value();
  };
  // Measures one certificate and adds the difference. If the one with a 60000-byte group came to
  // 60300 bytes, the group would need 60000 + 5236 = 65236. This works because the size grows by
  // one per group byte: DER lengths from 256 to 65535 all take three bytes, and an Ed25519
  // signature is always 64 bytes.
  size_t len = 60000 + (65536 - sized(60000).size());
  Bytes exact = sized(len);
  ASSERT_EQ(exact.size(), 65536u);
  auto c = unmarshalCertificateV2(exact, {}, Curve::CURVE25519);
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_TRUE((*c)->CheckSignature(ca.key.publicKey));
  Bytes over = sized(len + 1);
  ASSERT_EQ(over.size(), 65537u);
  EXPECT_EQ(unmarshalCertificateV2(over, {}, Curve::CURVE25519).error(), kErrBadFormat);
}

// A CURVE25519 certificate has no curve element, so the decoder fills in the curve its caller
// expects. Decoding with the wrong one succeeds, and the mistake surfaces when the signature is
// checked. If the element is present, Recombine compares it with the expected curve and refuses a
// difference.
TEST(CertV2, AbsentCurveTakesTheExpectedOne) {
  Issued ca = NewCA(Version::k2, Curve::CURVE25519);
  Issued node = NewNode(Version::k2, ca);
  auto asP256 = unmarshalCertificateV2(node.cert->Marshal().value(), {}, Curve::P256);
  ASSERT_TRUE(asP256.ok());
  EXPECT_EQ((*asP256)->Curve(), Curve::P256);
  EXPECT_FALSE((*asP256)->CheckSignature(ca.key.publicKey)) << "the curve byte is signed";

  Issued pCA = NewCA(Version::k2, Curve::P256);
  Issued pNode = NewNode(Version::k2, pCA);
  // rawDetails() belongs to the concrete class, not to the Certificate interface.
  auto* v2 = dynamic_cast<const certificateV2*>(pNode.cert.get());
  ASSERT_NE(v2, nullptr);
  der::Writer w;
  // Builds a handshake form by hand, with no 0x82 element, since Recombine supplies the key. The
  // details go in through Raw because rawDetails() already includes its own tag and length;
  // encoding them again could alter signed bytes.
  w.Constructed(der::kTagSequence, [&](der::Writer& c) {
    c.Raw(v2->rawDetails());
    c.Element(0x81, Hex("01"));
    c.Element(0x83, v2->Signature());
  });
  EXPECT_EQ(Recombine(Version::k2, w.Bytes(), pNode.key.publicKey, Curve::CURVE25519).error().Message(),
            "certificate curve P256 does not match expected CURVE25519");
  EXPECT_TRUE(Recombine(Version::k2, w.Bytes(), pNode.key.publicKey, Curve::P256).ok());
}

// Networks() is sorted for its readers, but the signed bytes keep the order given to Sign. Hashing
// or verifying a new encoding made from the sorted list would give different bytes and break both
// results.
TEST(CertV2, NetworksAreSortedWhileTheFingerprintCoversEncodedOrder) {
  Issued ca = NewCA(Version::k2, Curve::CURVE25519);
  Issued node = NewNode(Version::k2, ca, [](Details& d) {
    d.networks = {Prefix::MustParse("fd00::1/64"), Prefix::MustParse("10.0.0.9/24"), Prefix::MustParse("10.0.0.1/24")};
  });
  const std::vector<Prefix> sorted = {Prefix::MustParse("10.0.0.1/24"), Prefix::MustParse("10.0.0.9/24"),
                                      Prefix::MustParse("fd00::1/64")};
  EXPECT_EQ(node.cert->Networks(), sorted);

  auto* v2 = dynamic_cast<const certificateV2*>(node.cert.get());
  const Bytes& raw = v2->rawDetails();
  Bytes nine = Hex("0A000009 18"), one = Hex("0A000001 18");
  auto at = [&](const Bytes& needle) { return std::search(raw.begin(), raw.end(), needle.begin(), needle.end()) - raw.begin(); };
  EXPECT_LT(at(nine), at(one)) << "rawDetails keep the encoded order";
  // CURVE25519 counts as byte 0 in the hash even though the encoding leaves the curve out. The
  // hash runs over details, curve, public key and signature, in that order.
  uint8_t curve = 0;
  EXPECT_EQ(node.fingerprint, HexEncode(crypto::Sha256({raw, std::span(&curve, 1), node.key.publicKey, v2->Signature()})));
  EXPECT_TRUE(node.cert->CheckSignature(ca.key.publicKey));
}

TEST(CertV2, ValidationErrors) {
  Issued ca = NewCA(Version::k2, Curve::CURVE25519);
  struct Case {
    const char* name;
    Edit edit;
    std::string err;
  };
  auto nets = [](std::initializer_list<const char*> l) {
    std::vector<Prefix> out;
    for (auto* s : l) out.push_back(Prefix::MustParse(s));
    return out;
  };
  const Case cases[] = {
      {"duplicate network", [&](Details& d) { d.networks = nets({"10.0.0.1/24", "10.0.0.2/24", "10.0.0.1/24"}); },
       "duplicate network detected: 10.0.0.1/24"},
      {"duplicate unsafe network", [&](Details& d) { d.unsafeNetworks = nets({"10.9.0.0/16", "10.9.0.0/16"}); },
       "duplicate network detected: 10.9.0.0/16"},
      {"IPv4 unsafe network without IPv4 address",
       [&](Details& d) {
         // Replaces the IPv4 network of the starting node; with it in place the IPv4 unsafe
         // network would be allowed.
         d.networks = nets({"fd00::1/64"});
         d.unsafeNetworks = nets({"10.9.0.0/16"});
       },
       "IPv4 unsafe networks require an IPv4 address assignment: 10.9.0.0/16"},
      {"IPv6 unsafe network without IPv6 address", [&](Details& d) { d.unsafeNetworks = nets({"fd09::/64"}); },
       "IPv6 unsafe networks require an IPv6 address assignment: fd09::/64"},
      {"CA with unsafe network of the other family",
       [&](Details& d) {
         // A CA is exempt from the rule that unsafe networks need an address of the same family,
         // so the same lists that fail for a node pass here.
         d.isCA = true;
         d.networks = nets({"fd00::1/64"});
         d.unsafeNetworks = nets({"10.9.0.0/16"});
       },
       ""},
      {"zero address", [&](Details& d) { d.networks = nets({"0.0.0.0/0"}); },
       "non-CA certificates must not use the zero address as a network: 0.0.0.0/0"},
      {"zero IPv6 address in a CA",
       [&](Details& d) {
         // Being a CA does not exempt a certificate from the zero address check.
         d.isCA = true;
         d.networks = nets({"::/0"});
       },
       "non-CA certificates must not use the zero address as a network: ::/0"},
      {"4in6", [&](Details& d) { d.networks = nets({"::ffff:10.0.0.1/120"}); },
       "4in6 networks are not allowed: ::ffff:10.0.0.1/120"},
      {"node without network", [&](Details& d) { d.networks.clear(); },
       "non-CA certificate must contain at least 1 network"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = NewKeyPair(Curve::CURVE25519).value();
    Details d = NodeDetails(ca, key);
    c.edit(d);
    auto r = Sign(Version::k2, d, ca.key.privateKey);
    // On success error() has an empty message, so one comparison serves both outcomes.
    EXPECT_EQ(r.error().Message(), c.err);
    if (!c.err.empty()) {
      EXPECT_NE(r.error().As<ErrInvalidCertificateProperties>(), nullptr);
    }
  }
}

// Covers the byte-level limits of the decoder. Names of 1 to 253 bytes pass. Networks of 4 and 18
// bytes are bad format, as an address of 4 or 16 bytes plus its length gives 5 or 17. Some
// networks are read but then refused as an invalid Prefix: one with no address bytes, and one
// whose length 0x21, or 33, exceeds the 32 bits of IPv4.
TEST(CertV2, StrictWireFormat) {
  const Bytes pub(32, 7);
  struct Case {
    const char* name;
    Bytes in;
    std::string err;  // "" = decodes
  };
  // Applies one change to a default spec and turns the result into a writer for rawV2.
  auto with = [](const std::function<void(detailsSpec&)>& f) {
    detailsSpec s;
    f(s);
    return detailsOf(s);
  };
  const std::string bad = "bad wire format";
  const Case cases[] = {
      {"minimal node", rawV2(with([](detailsSpec&) {}), pub), ""},
      {"253-byte name", rawV2(with([](detailsSpec& s) { s.name = Bytes(253, 'n'); }), pub), ""},
      {"254-byte name", rawV2(with([](detailsSpec& s) { s.name = Bytes(254, 'n'); }), pub), bad},
      {"empty name", rawV2(with([](detailsSpec& s) { s.name.clear(); }), pub), bad},
      {"empty group", rawV2(with([](detailsSpec& s) { s.groups = {str("a"), {}}; }), pub), bad},
      {"18-byte network", rawV2(with([](detailsSpec& s) { s.networks = {Bytes(18, 1)}; }), pub), bad},
      {"3-byte address", rawV2(with([](detailsSpec& s) { s.networks = {Hex("0A0000 08")}; }), pub), bad},
      {"length only", rawV2(with([](detailsSpec& s) { s.networks = {Hex("08")}; }), pub), "invalid network: invalid Prefix"},
      {"length past the address", rawV2(with([](detailsSpec& s) { s.networks = {Hex("0A000001 21")}; }), pub),
       "invalid network: invalid Prefix"},
      {"not-before with superfluous zero", rawV2(with([](detailsSpec& s) { s.notBefore = Hex("00 65 53 F1 00"); }), pub), bad},
      {"not-after beyond 64 bits", rawV2(with([](detailsSpec& s) { s.notAfter = Bytes(9, 0x11); }), pub), bad},
      {"no public key", rawV2(with([](detailsSpec&) {}), {}), bad},
      {"two-byte curve", rawV2(with([](detailsSpec&) {}), pub, Hex("0101")), bad},
      {"empty", {}, bad},
      {"empty sequence", Hex("30 00"), bad},
      {"indefinite length", Hex("30 80 00 00"), bad},
      {"trailing bytes ignored",
       [&] {
         // The extra byte lies after the end of the outer sequence, so the decoder finishes
         // without looking at it.
         Bytes b = rawV2(with([](detailsSpec&) {}), pub);
         b.push_back(0x55);
         return b;
       }(),
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = unmarshalCertificateV2(c.in, {}, Curve::CURVE25519);
    EXPECT_EQ(r.error().Message(), c.err);
  }
}

TEST(CertV2, HandshakeFormAndRecombine) {
  for (Curve curve : kCurves) {
    SCOPED_TRACE(CurveName(curve));
    Issued ca = NewCA(Version::k2, curve);
    Issued node = NewNode(Version::k2, ca);
    Bytes hs = node.cert->MarshalForHandshakes().value();
    auto back = Recombine(Version::k2, hs, node.key.publicKey, curve);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ((*back)->Fingerprint().value(), node.fingerprint);
    EXPECT_TRUE((*back)->CheckSignature(ca.key.publicKey));
    // With the key put back, the full encoding is identical to the issued one, byte for byte.
    EXPECT_EQ((*back)->Marshal().value(), node.cert->Marshal().value());

    // A full certificate is refused when a key is supplied as well, even if both keys are equal,
    // so there is never a choice between two.
    EXPECT_EQ(Recombine(Version::k2, node.cert->Marshal().value(), node.key.publicKey, curve).error().Message(),
              "certificate has unexpected pubkey present");
  }
  // One byte is enough for both roles: a missing key or payload is reported before anything is
  // decoded.
  Bytes some = {1};
  EXPECT_EQ(Recombine(Version::k2, some, {}, Curve::CURVE25519).error().Message(), "no peer static key was present");
  EXPECT_EQ(Recombine(Version::k2, {}, some, Curve::CURVE25519).error().Message(), "provided payload was empty");
  EXPECT_EQ(Recombine(static_cast<Version>(3), some, some, Curve::CURVE25519).error(), kErrUnknownVersion);
}

// Same key kinds as in version 1 but with fewer messages: a wrong length and an impossible scalar
// both give "invalid private key". Thirty-two bytes of 0xFF lie above the order of P-256 and so
// cannot be a scalar.
TEST(CertV2, VerifyPrivateKey) {
  Issued edCA = NewCA(Version::k2, Curve::CURVE25519);
  Issued pCA = NewCA(Version::k2, Curve::P256);
  Issued xNode = NewNode(Version::k2, edCA);
  Issued pNode = NewNode(Version::k2, pCA);
  SecretBytes otherX = NewKeyPair(Curve::CURVE25519).value().privateKey;
  const std::string kPair = "public key and private key are not a pair";
  struct Case {
    const char* name;
    const Issued& c;
    Curve curve;
    SecretBytes key;
    std::string err;
  };
  const Case cases[] = {
      {"ed25519 CA", edCA, Curve::CURVE25519, edCA.key.privateKey, ""},
      {"ed25519 CA short key", edCA, Curve::CURVE25519, SecretBytes(32), "invalid private key"},
      {"ed25519 CA other key", edCA, Curve::CURVE25519, NewSigningKeyPair(Curve::CURVE25519).value().privateKey, kPair},
      {"curve differs", edCA, Curve::P256, pCA.key.privateKey, "public key does not match private key curve"},
      {"P256 CA", pCA, Curve::P256, pCA.key.privateKey, ""},
      {"P256 CA bad scalar", pCA, Curve::P256, SecretBytes(Bytes(32, 0xFF)), "invalid private key"},
      {"x25519 node", xNode, Curve::CURVE25519, xNode.key.privateKey, ""},
      {"x25519 node short key", xNode, Curve::CURVE25519, SecretBytes(31), "invalid private key"},
      {"x25519 node other key", xNode, Curve::CURVE25519, otherX, kPair},
      {"P256 node", pNode, Curve::P256, pNode.key.privateKey, ""},
      {"P256 node other key", pNode, Curve::P256, pCA.key.privateKey, kPair},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.c.cert->VerifyPrivateKey(c.curve, c.key).Message(), c.err);
  }
}

TEST(CertV2, JSONForm) {
  Issued ca = NewCA(Version::k2, Curve::P256);
  Issued node = NewNode(Version::k2, ca);
  auto j = nlohmann::json::parse(node.cert->MarshalJSON().value());
  std::vector<std::string> keys, detailKeys;
  // nlohmann::json stores object members sorted by key, so this compares which keys exist, not
  // their order in the text. Unlike version 1, the curve and public key stand beside the details
  // rather than inside them.
  for (auto& [k, _] : j.items()) keys.push_back(k);
  for (auto& [k, _] : j["details"].items()) detailKeys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"curve", "details", "fingerprint", "publicKey", "signature", "version"}));
  EXPECT_EQ(detailKeys, (std::vector<std::string>{"groups", "isCa", "issuer", "name", "networks", "notAfter",
                                                  "notBefore", "unsafeNetworks"}));
  EXPECT_EQ(j["version"], 2);
  EXPECT_EQ(j["curve"], "P256");
  EXPECT_EQ(j["fingerprint"], node.fingerprint);
  EXPECT_EQ(j["publicKey"], HexEncode(node.key.publicKey));
  EXPECT_EQ(j["details"]["networks"], nlohmann::json::array({"10.42.0.7/16"}));
  // The PEM label depends on the role: a node's key is written as a key agreement key and a CA's
  // as a signing key, ECDSA for P256. Both certificates here use the same curve, so isCA makes the
  // difference.
  EXPECT_EQ(node.cert->MarshalPublicKeyPEM(), MarshalPublicKeyToPEM(Curve::P256, node.key.publicKey));
  EXPECT_EQ(ca.cert->MarshalPublicKeyPEM(), MarshalSigningPublicKeyToPEM(Curve::P256, ca.key.publicKey));
  EXPECT_TRUE(ca.cert->MarshalPublicKeyPEM().starts_with("-----BEGIN VELMOR ECDSA P256 PUBLIC KEY-----\n"));
}

}  // namespace
}  // namespace tovek::velmor::cert
