// Loading the node's identity and CA pool from configuration, and the reload rules.
#include "velmor/pki/pki.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "velmor/pki/test_identity.h"
#include "velmor/util/contextual_error.h"

namespace tovek::velmor::pki {
namespace {

using cert::Version;
using namespace std::chrono_literals;
using testid::MakeCA;
using testid::MakeNodeCert;
using testid::Now;
using testid::TestCA;

std::string pemOf(const std::shared_ptr<const cert::Certificate>& c) { return *c->MarshalPEM(); }

// Indents each line by four spaces so that a PEM text can sit in a YAML block under a two-space
// key. A last line without a newline gets one: "a\nb" becomes two indented, terminated lines.
std::string indent(const std::string& s) {
  std::string out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    out += "    " + s.substr(start, nl - start) + "\n";
    start = nl + 1;
  }
  return out;
}

// A pki section in pieces. ca, cert and key can each hold inline PEM, a file path or nothing, and
// Render picks the YAML form to match.
struct Doc {
  std::string ca, cert, key;
  std::string extra = "";  // more YAML lines

  std::string Render() const {
    // Text with a PEM header becomes a block scalar, an empty value becomes a quoted empty string
    // so that the key is still present, and anything else is written plainly, as a path.
    auto field = [](const char* k, const std::string& v) {
      if (v.find("-----BEGIN") != std::string::npos) return std::string("  ") + k + ": |\n" + indent(v);
      return std::string("  ") + k + ": " + (v.empty() ? "\"\"" : v) + "\n";
    };
    // extra comes last, so its indentation decides where it lands: lines with two spaces continue
    // the pki section, while an unindented "cipher: ..." starts a top-level key.
    return "pki:\n" + field("ca", ca) + field("cert", cert) + field("key", key) + extra;
  }
};

// Collects log lines for later searching. The logger's callback holds its own reference to the
// vector, so the lines stay valid even if a PKI keeps the logger longer than the Capture lives.
struct Capture {
  std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
  Logger logger() {
    auto l = lines;
    return Logger({[l](std::string_view line) { l->emplace_back(line); }}, LogLevel::Debug);
  }
  bool Has(std::string_view needle) const {
    for (const auto& s : *lines) {
      if (s.find(needle) != std::string::npos) return true;
    }
    return false;
  }
};

// A CA, one key, and a v1 and a v2 certificate for that key and the same network, so the pair can
// be loaded together. Members are initialised in declaration order and the later ones use ca and
// key, so those two must stay first.
struct Fixture {
  TestCA ca = MakeCA(cert::Curve::CURVE25519);
  cert::KeyPair key = *cert::NewKeyPair(cert::Curve::CURVE25519);
  std::string keyPEM = cert::MarshalPrivateKeyToPEM(cert::Curve::CURVE25519, key.privateKey);
  std::shared_ptr<const cert::Certificate> v1 = MakeNodeCert(ca, Version::k1, key.publicKey, {"10.42.0.7/16"});
  std::shared_ptr<const cert::Certificate> v2 = MakeNodeCert(ca, Version::k2, key.publicKey, {"10.42.0.7/16"});

  Doc doc(const std::string& certs, const std::string& extra = "") const {
    return Doc{pemOf(ca.cert), certs, keyPEM, extra};
  }
};

// Loads the text into c and builds the PKI from it. The PKI goes on following c afterwards: the
// reload tests only call c.ReloadConfigString and then see the PKI's state change.
tovek::Result<std::unique_ptr<PKI>> load(config::C& c, const Doc& d, Logger l = Logger()) {
  if (auto err = c.LoadString(d.Render())) return err;
  return PKI::NewPKIFromConfig(std::move(l), c);
}

TEST(PKI, InitiatingVersionFollowsCertificatesAndConfiguration) {
  Fixture f;
  struct Case {
    std::string certs;
    const char* extra;
    int want;  // 0: fails with `err`
    const char* err;
  };
  // With both certificates the default is version 1, whatever their order in the file, unless the
  // setting asks for 2. Asking for 2 with only v1 quietly gives 1, but asking for 1 with only v2
  // is an error. 99999999999 does not fit in 32 bits and ends up at the default, while 3 is
  // refused as unknown. A CA certificate fails as a node certificate because it carries no
  // networks.
  const Case cases[] = {
      {pemOf(f.v1) + pemOf(f.v2), "", 1, nullptr},
      {pemOf(f.v2) + pemOf(f.v1), "  initiating_version: 2\n", 2, nullptr},
      {pemOf(f.v1), "  initiating_version: 2\n", 1, nullptr},
      {pemOf(f.v2), "", 2, nullptr},
      {pemOf(f.v1) + pemOf(f.v2), "  initiating_version: 99999999999\n", 1, nullptr},
      {pemOf(f.v2), "  initiating_version: 1\n", 0,
       "Could not load client cert (map[]): can not use pki.initiating_version 1 without a v1 certificate in pki.cert"},
      {pemOf(f.v1), "  initiating_version: 3\n", 0, "Could not load client cert (map[]): unknown pki.initiating_version: 3"},
      {pemOf(f.v1) + pemOf(f.v1), "", 0, "Could not load client cert (map[]): v1 certificate already found in pki.cert"},
      {pemOf(f.v2) + pemOf(f.v2), "", 0, "Could not load client cert (map[]): v2 certificate already found in pki.cert"},
      {pemOf(f.ca.cert), "", 0, "Could not load client cert (map[]): no networks encoded in certificate"},
      {pemOf(f.v1) + "junk", "", 0,
       "Could not load client cert (map[]): error while unmarshaling pki.cert: input did not contain a valid PEM encoded block"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    config::C c{Logger()};
    auto p = load(c, f.doc(cases[i].certs, cases[i].extra));
    if (cases[i].want == 0) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().Message(), cases[i].err);
      continue;
    }
    ASSERT_TRUE(p) << p.error().Message();
    auto cs = (*p)->GetCertState();
    EXPECT_EQ(static_cast<int>(cs->DefaultVersion()), cases[i].want);
    EXPECT_EQ(static_cast<int>(cs->GetDefaultCertificate()->Version()), cases[i].want);
    // GetCredential is null exactly for the versions that were not loaded, so callers have to test
    // the result before using it.
    EXPECT_EQ(cs->GetCredential(Version::k1) != nullptr, cs->v1Cert != nullptr);
    EXPECT_EQ(cs->GetCredential(Version::k2) != nullptr, cs->v2Cert != nullptr);
    EXPECT_FALSE(cs->GetCredential(Version::kPre1));
  }
}

TEST(PKI, CertStateNetworksAndSuite) {
  Fixture f;
  // v2 adds an IPv6 network that v1 lacks. The pair still loads, so the two certificates need not
  // list identical networks.
  auto v2 = MakeNodeCert(f.ca, Version::k2, f.key.publicKey, {"10.42.0.7/16", "fd00::7/64"});
  auto v1 = MakeNodeCert(f.ca, Version::k1, f.key.publicKey, {"10.42.0.7/16"});
  config::C c{Logger()};
  auto p = load(c, f.doc(pemOf(v1) + pemOf(v2), "cipher: chachapoly\n"));
  ASSERT_TRUE(p) << p.error().Message();
  auto cs = (*p)->GetCertState();
  EXPECT_EQ(cs->cipher, "chachapoly");
  // The shared IPv4 network is listed once, and the IPv6 one that only v2 carries is included.
  EXPECT_EQ(cs->myVpnNetworks, (std::vector<Prefix>{Prefix::MustParse("10.42.0.7/16"), Prefix::MustParse("fd00::7/64")}));
  EXPECT_EQ(cs->myVpnAddrs, (std::vector<Addr>{Addr::MustParse("10.42.0.7"), Addr::MustParse("fd00::7")}));
  // The three tables answer different questions: the networks table matches anything in the /16,
  // the address table matches only this node's own addresses, and the broadcast table holds the
  // last address of the network.
  EXPECT_TRUE(cs->myVpnNetworksTable.Contains(Addr::MustParse("10.42.200.1")));
  EXPECT_TRUE(cs->myVpnAddrsTable.Contains(Addr::MustParse("fd00::7")));
  EXPECT_FALSE(cs->myVpnAddrsTable.Contains(Addr::MustParse("10.42.0.8")));
  EXPECT_TRUE(cs->myVpnBroadcastAddrsTable.Contains(Addr::MustParse("10.42.255.255")));
  EXPECT_FALSE(cs->myVpnBroadcastAddrsTable.Contains(Addr::MustParse("10.42.0.255")));
  auto cred = cs->GetCredential(Version::k2);
  EXPECT_EQ(cred->cipherSuite.Name(), "25519_ChaChaPoly_SHA256");
  EXPECT_EQ(cred->Bytes, *v2->MarshalForHandshakes());
  // The JSON form lists version 1 first.
  auto j = cs->MarshalJSON();
  ASSERT_TRUE(j);
  EXPECT_LT(j->find("\"version\":1"), j->find("\"version\":2"));
}

TEST(PKI, CipherSuites) {
  struct Case {
    cert::Curve curve;
    const char* cipher;
    const char* name;
  };
  // The function itself does not reject cipher names: "anything" gives AES-GCM. Unknown names are
  // stopped earlier, when the configuration is loaded, as the "cipher: des" case in the next test
  // shows.
  const Case cases[] = {{cert::Curve::CURVE25519, "aes", "25519_AESGCM_SHA256"},
                        {cert::Curve::P256, "chachapoly", "P256_ChaChaPoly_SHA256"},
                        {cert::Curve::P256, "anything", "P256_AESGCM_SHA256"}};
  for (const auto& c : cases) EXPECT_EQ(newCipherSuite(c.curve, false, c.cipher)->Name(), c.name);
  EXPECT_EQ(newCipherSuite(static_cast<cert::Curve>(7), false, "aes").error().Message(), "unsupported curve: 7");
}

TEST(PKI, RefusesBadIdentities) {
  Fixture f;
  auto otherKey = *cert::NewKeyPair(cert::Curve::CURVE25519);
  auto expired = MakeNodeCert(f.ca, Version::k1, f.key.publicKey, {"10.42.0.7/16"}, Now() - 3h, Now() - 2h);
  // otherV2 differs from f.v1 in its key alone and otherNetV2 in its host address alone, so each
  // one triggers a single consistency check between the two versions.
  auto otherV2 = MakeNodeCert(f.ca, Version::k2, otherKey.publicKey, {"10.42.0.7/16"});
  auto otherNetV2 = MakeNodeCert(f.ca, Version::k2, f.key.publicKey, {"10.42.0.8/16"});
  struct Case {
    Doc doc;
    const char* err;
  };
  // Each document departs from a loadable one in a single respect. The prefix of the message tells
  // which stage failed, the client certificate or the CA pool; the cipher check has no prefix. The
  // short inline key decodes to three bytes where 32 are needed, and the last case offers a node
  // certificate as a CA.
  const Case cases[] = {
      {f.doc(pemOf(f.v1), "cipher: des\n"), "unknown cipher"},
      {{pemOf(f.ca.cert), pemOf(f.v1), cert::MarshalPrivateKeyToPEM(cert::Curve::CURVE25519, otherKey.privateKey)},
       "Could not load client cert (map[]): private key is not a pair with public key in velmor cert"},
      {f.doc(pemOf(expired)), "Could not load client cert (map[]): velmor certificate for this host is expired"},
      {f.doc(pemOf(f.v1) + pemOf(otherV2)), "Could not load client cert (map[]): v1 and v2 public keys are not the same, ignoring"},
      {f.doc(pemOf(f.v1) + pemOf(otherNetV2)), "Could not load client cert (map[]): v1 and v2 networks are not the same"},
      {{pemOf(f.ca.cert), pemOf(f.v1), ""}, "Could not load client cert (map[]): no pki.key path or PEM data provided"},
      {{pemOf(f.ca.cert), "", f.keyPEM}, "Could not load client cert (map[]): no pki.cert path or PEM data provided"},
      {{"", pemOf(f.v1), f.keyPEM}, "Failed to load ca from config (map[]): no pki.ca path or PEM data provided"},
      {{pemOf(f.ca.cert), pemOf(f.v1), "-----BEGIN VELMOR X25519 PRIVATE KEY-----\nAAAA\n-----END VELMOR X25519 PRIVATE KEY-----\n"},
       "Could not load client cert (map[]): error while unmarshaling pki.key <inline>: key was not 32 bytes, is invalid CURVE25519 private key"},
      {{pemOf(f.ca.cert), "/nonexistent/cert.pem", f.keyPEM},
       "Could not load client cert (map[]): unable to read pki.cert file /nonexistent/cert.pem: open /nonexistent/cert.pem: No such file or directory"},
      {{pemOf(f.v1), pemOf(f.v1), f.keyPEM},
       "Failed to load ca from config (map[]): error while adding CA certificate to CA trust store: node: certificate is not a CA"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    config::C c{Logger()};
    auto p = load(c, cases[i].doc);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), cases[i].err);
    // Even the bare "unknown cipher" arrives as a ContextualError, so callers can handle all of
    // these failures in one way.
    EXPECT_TRUE(p.error().As<ContextualError>());
  }
}

TEST(PKI, LoadsFromFilesAndBlocklist) {
  Fixture f;
  // The process id keeps test processes running at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("pki_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto write = [&](const char* name, const std::string& text) {
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  // These values are paths without a PEM header, so Render writes them as plain scalars and the
  // PKI has to read the files itself.
  Doc d{write("ca.pem", pemOf(f.ca.cert)), write("cert.pem", pemOf(f.v1)), write("key.pem", f.keyPEM),
        "  blocklist:\n    - " + std::string(64, 'a') + "\n"};
  Capture cap;
  config::C c{Logger()};
  auto p = load(c, d, cap.logger());
  // Removed before the first assertion, so a failing check leaves nothing behind. It also shows
  // that the loaded state no longer needs the files.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ((*p)->GetCertState()->v1Cert->Name(), "node");
  // 64 characters is the length of a SHA-256 fingerprint in hex.
  EXPECT_TRUE((*p)->GetCAPool()->IsBlocklisted(std::string(64, 'a')));
  EXPECT_TRUE(cap.Has("msg=\"Blocklisted certificates\" fingerprintCount=1"));
  EXPECT_TRUE(cap.Has("Trusted CA fingerprints"));
  EXPECT_TRUE(cap.Has("Client velmor certificate(s)"));
}

// An expired CA next to a valid one is kept in the pool and only logged as a warning. When the
// expired one is alone, no valid CA is left and loading fails.
TEST(PKI, ExpiredCAs) {
  Fixture f;
  TestCA old = MakeCA(cert::Curve::CURVE25519, Now() - 48h, Now() - 24h, "old ca");
  {
    config::C c{Logger()};
    Capture cap;
    auto p = load(c, Doc{pemOf(f.ca.cert) + pemOf(old.cert), pemOf(f.v1), f.keyPEM}, cap.logger());
    ASSERT_TRUE(p) << p.error().Message();
    EXPECT_EQ((*p)->GetCAPool()->CAs().size(), 2u);
    EXPECT_TRUE(cap.Has("level=WARN msg=\"expired certificate present in CA pool\""));
  }
  config::C c{Logger()};
  auto p = load(c, Doc{pemOf(old.cert), pemOf(f.v1), f.keyPEM});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "Failed to load ca from config (map[]): no valid CA certificates present");
}

TEST(PKI, ReloadRules) {
  Fixture f;
  TestCA ca2 = MakeCA(cert::Curve::CURVE25519, Now() - 1h, Now() + 24h, "second ca");
  // Same key and network as f.v1 but other dates and another name, which is what a renewal may
  // change.
  auto renewed = MakeNodeCert(f.ca, Version::k1, f.key.publicKey, {"10.42.0.7/16"}, Now() - 1h, Now() + 20h, "renamed");
  auto moved = MakeNodeCert(f.ca, Version::k1, f.key.publicKey, {"10.43.0.7/16"});
  auto v1Same = MakeNodeCert(f.ca, Version::k1, f.key.publicKey, {"10.42.0.7/16"});
  auto p256Key = *cert::NewKeyPair(cert::Curve::P256);
  TestCA p256CA = MakeCA(cert::Curve::P256);
  auto p256Cert = MakeNodeCert(p256CA, Version::k1, p256Key.publicKey, {"10.42.0.7/16"});

  struct Case {
    const char* name;
    Doc first, second;
    bool certReplaced;
    const char* logged;  // expected in the log of the reload
  };
  // A reload may renew the certificate, add v2, or drop v2 when v1 has the same networks. It may
  // not change the network or the curve. A refused or unreadable certificate leaves the old state
  // in place. In the last case f.v1 was signed by f.ca and not by the new CA, yet the state is
  // still rebuilt, so loading does not tie the node's certificate to the pool.
  const Case cases[] = {
      {"renewal", f.doc(pemOf(f.v1)), f.doc(pemOf(renewed)), true, "Client certificate(s) refreshed from disk"},
      {"moved network", f.doc(pemOf(f.v1)), f.doc(pemOf(moved)), false,
       "msg=\"Networks in new cert was different from old\" cert_version=1 new_networks=[10.43.0.7/16] "
       "old_networks=[10.42.0.7/16]"},
      {"curve change", f.doc(pemOf(f.v1)),
       Doc{pemOf(p256CA.cert), pemOf(p256Cert), cert::MarshalPrivateKeyToPEM(cert::Curve::P256, p256Key.privateKey)},
       false, "msg=\"Curve in new v1 cert was different from old\" cert_version=1 new_curve=P256 old_curve=CURVE25519"},
      {"drop v2 keeping networks", f.doc(pemOf(f.v1) + pemOf(f.v2)), f.doc(pemOf(v1Same)), true,
       "Client certificate(s) refreshed from disk"},
      {"adding v2", f.doc(pemOf(f.v1)), f.doc(pemOf(f.v1) + pemOf(f.v2)), true,
       "Client certificate(s) refreshed from disk"},
      {"cipher change", f.doc(pemOf(f.v1)), f.doc(pemOf(renewed), "cipher: chachapoly\n"), true,
       "Client certificate(s) refreshed from disk"},
      {"bad cert keeps old", f.doc(pemOf(f.v1)), f.doc("/nonexistent"), false, "msg=\"Could not load client cert\""},
      {"new ca", f.doc(pemOf(f.v1)), Doc{pemOf(ca2.cert), pemOf(f.v1), f.keyPEM}, true, "Trusted CA fingerprints"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Capture cap;
    config::C c{Logger()};
    auto p = load(c, tc.first, cap.logger());
    ASSERT_TRUE(p) << p.error().Message();
    // Holding the old state keeps its memory from being reused, so the pointer comparison after
    // the reload really tells a new object from the old one.
    auto before = (*p)->GetCertState();
    auto poolBefore = (*p)->GetCAPool();
    // The first load logs lines such as the trusted fingerprints too; without clearing, they could
    // satisfy the check meant for the reload.
    cap.lines->clear();
    // The call reports no error even in the cases where the PKI turns the new certificate down.
    // Such refusals appear only in the log and in the unchanged state.
    ASSERT_FALSE(c.ReloadConfigString(tc.second.Render()));
    auto after = (*p)->GetCertState();
    // Compares object identity and not content: in the last case the same certificate is loaded
    // again and still counts as replaced.
    EXPECT_EQ(after != before, tc.certReplaced);
    EXPECT_TRUE(cap.Has(tc.logged)) << (cap.lines->empty() ? "" : cap.lines->front());
    // The cipher never changes on reload.
    EXPECT_EQ(after->cipher, "aes");
    // The pool is replaced on every reload that loads one.
    EXPECT_NE((*p)->GetCAPool(), poolBefore);
  }
}

TEST(PKI, RemovingV2NeedsMatchingV1Networks) {
  Fixture f;
  // Only v2 carries fd00::7/64, so going back to v1 alone would take an address away from the
  // running node. The "drop v2 keeping networks" case above passes because both versions there
  // list the same network.
  auto v2 = MakeNodeCert(f.ca, Version::k2, f.key.publicKey, {"10.42.0.7/16", "fd00::7/64"});
  auto v1 = MakeNodeCert(f.ca, Version::k1, f.key.publicKey, {"10.42.0.7/16"});
  Capture cap;
  config::C c{Logger()};
  auto p = load(c, f.doc(pemOf(v1) + pemOf(v2)), cap.logger());
  ASSERT_TRUE(p) << p.error().Message();
  auto before = (*p)->GetCertState();
  ASSERT_FALSE(c.ReloadConfigString(f.doc(pemOf(v1)).Render()));
  // The refusal covers the whole certificate state: the very same object, with both versions,
  // stays in use.
  EXPECT_EQ((*p)->GetCertState(), before);
  EXPECT_TRUE(cap.Has("msg=\"Removing a V2 cert is not permitted unless it has identical networks to the new V1 cert\" "
                      "new_v1_networks=[10.42.0.7/16] old_v2_networks=\"[10.42.0.7/16 fd00::7/64]\""));
}

}  // namespace
}  // namespace tovek::velmor::pki
