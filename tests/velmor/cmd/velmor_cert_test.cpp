// velmor-cert end to end in a temporary directory: a CA, a node key, a signed certificate, its
// JSON, and verification through a CA pool; then the refusals a person typing commands meets.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "velmor/cert/ca_pool.h"
#include "velmor/cert/cert.h"
#include "velmor/cmd/velmor-cert/cert_tool.h"

namespace tovek::velmor::certtool {
namespace {

namespace fs = std::filesystem;
using cert::Curve;

// Gives each test its own temporary directory and runs the tool in-process through certtool::Run,
// with both output streams captured in strings. Files go from one command to the next through that
// directory, so the order of the commands in a test matters.
class VelmorCert : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, and `dir` is
    // taken from it only after the call succeeded.
    std::string tmpl = (fs::temp_directory_path() / "velmor_cert_XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // Runs the tool with paths relative to the test directory; returns the exit status.
  int run(std::vector<std::string> args) {
    // `out` and `err` hold the output of the latest command only; read them before the next run.
    out.clear();
    err.clear();
    for (auto& a : args) {
      // "@ca.crt" becomes ca.crt inside the test directory; other arguments pass unchanged. `args`
      // is a copy, so the caller's list keeps its "@" names.
      if (a.starts_with("@")) a = (dir / a.substr(1)).string();
    }
    Io io{.out = [this](std::string_view s) { out += s; }, .err = [this](std::string_view s) { err += s; }, .now = {}};
    return certtool::Run(args, io);
  }
  // A file that cannot be opened reads as an empty string, without an error of its own.
  std::string read(const std::string& name) {
    std::ifstream f(dir / name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  // The mask keeps the set-id and sticky bits too, so comparing with owner read and write demands
  // exactly 0600.
  fs::perms perms(const std::string& name) { return fs::status(dir / name).permissions() & fs::perms::all; }
  // A parse failure is recorded but does not stop the test; the caller gets null and has to assert
  // on the pointer before using it.
  cert::CertificatePtr certificate(const std::string& name) {
    auto text = read(name);
    auto c = cert::UnmarshalCertificateFromPEM(text);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? std::move(c->cert) : nullptr;
  }

  fs::path dir;
  std::string out, err;
};

TEST_F(VelmorCert, CaKeygenSignPrintVerify) {
  struct Case {
    const char* curve;
    const char* version;
    Curve want;
  };
  // Both curves with both certificate versions; "P256" and "p256" show that the case of the curve
  // name does not matter.
  const Case cases[] = {{"25519", "1", Curve::CURVE25519},
                        {"25519", "2", Curve::CURVE25519},
                        {"P256", "1", Curve::P256},
                        {"p256", "2", Curve::P256}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(testing::Message() << "case " << i + 1 << " " << c.curve << " v" << c.version);
    // The index goes into the file names because all four rounds share one directory and the tool
    // refuses to overwrite a CA file left by an earlier round.
    const std::string n = std::to_string(i);
    ASSERT_EQ(run({"ca", "-name", "test net", "-curve", c.curve, "-version", c.version, "-networks", "10.42.0.0/16",
                   "-groups", "room-K7QM-X2PA,admins", "-duration", "2h", "-out-crt", "@ca" + n + ".crt", "-out-key",
                   "@ca" + n + ".key"}),
              0)
        << err;
    ASSERT_EQ(run({"keygen", "-curve", c.curve, "-out-key", "@node" + n + ".key", "-out-pub", "@node" + n + ".pub"}),
              0)
        << err;
    // No curve or version is passed here. The P256 rounds work because keygen used the CA's curve,
    // and the version check further down expects the node certificate to carry the CA's version.
    ASSERT_EQ(run({"sign", "-ca-crt", "@ca" + n + ".crt", "-ca-key", "@ca" + n + ".key", "-name", "alice",
                   "-ip", "10.42.0.7/16", "-groups", "room-K7QM-X2PA", "-duration", "1h", "-in-pub",
                   "@node" + n + ".pub", "-out-crt", "@node" + n + ".crt"}),
              0)
        << err;
    EXPECT_EQ(perms("ca" + n + ".key"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(perms("node" + n + ".key"), fs::perms::owner_read | fs::perms::owner_write);

    // The JSON a person reads back.
    ASSERT_EQ(run({"print", "-json", "-path", "@node" + n + ".crt"}), 0) << err;
    auto j = nlohmann::json::parse(out);
    auto ca = certificate("ca" + n + ".crt");
    ASSERT_TRUE(ca);
    EXPECT_EQ(j["details"]["name"], "alice");
    EXPECT_EQ(j["details"]["networks"], nlohmann::json::array({"10.42.0.7/16"}));
    EXPECT_EQ(j["details"]["groups"], nlohmann::json::array({"room-K7QM-X2PA"}));
    EXPECT_EQ(j["details"]["isCa"], false);
    // The issuer field is the fingerprint of the CA certificate, not its name.
    EXPECT_EQ(j["details"]["issuer"], ca->Fingerprint().value());
    EXPECT_EQ(j["version"], std::stoi(c.version));
    EXPECT_EQ(ca->Curve(), c.want);

    // A peer holding the CA bundle accepts it, and the node's own key pairs with it.
    auto loaded = cert::NewCAPoolFromPEM(read("ca" + n + ".crt"));
    ASSERT_TRUE(loaded.pool) << loaded.error.Message();
    // The unique result is turned into a shared pointer to const before it is handed to the pool.
    std::shared_ptr<const cert::Certificate> node = certificate("node" + n + ".crt");
    ASSERT_TRUE(node);
    auto verified = loaded.pool->VerifyCertificate(std::chrono::system_clock::now(), node);
    EXPECT_TRUE(verified) << verified.error().Message();
    auto key = cert::UnmarshalPrivateKeyFromPEM(read("node" + n + ".key"));
    ASSERT_TRUE(key);
    // VerifyPrivateKey returns an error, so false means that the key matches.
    EXPECT_FALSE(node->VerifyPrivateKey(key->curve, key->key));
    EXPECT_EQ(run({"verify", "-ca", "@ca" + n + ".crt", "-crt", "@node" + n + ".crt"}), 0) << err;
  }
}

// With no -in-pub, sign creates the key pair itself and writes the private half to -out-key. The
// -networks list may have a space after the comma, and this CA, made without -networks, accepts
// addresses from two different ranges.
TEST_F(VelmorCert, SignWithoutPublicKeyMakesTheNodeKey) {
  ASSERT_EQ(run({"ca", "-name", "ca", "-out-crt", "@ca.crt", "-out-key", "@ca.key"}), 0) << err;
  ASSERT_EQ(run({"sign", "-ca-crt", "@ca.crt", "-ca-key", "@ca.key", "-name", "bob", "-networks",
                 "10.42.0.8/16, 10.43.0.8/16", "-out-crt", "@bob.crt", "-out-key", "@bob.key"}),
            0)
      << err;
  auto node = certificate("bob.crt");
  ASSERT_TRUE(node);
  ASSERT_EQ(node->Networks().size(), 2u);
  auto ca = certificate("ca.crt");
  // Without -duration the certificate lives as long as its CA allows.
  EXPECT_EQ(node->NotAfter(), ca->NotAfter() - std::chrono::seconds(1));
  // The generated key has to pair with the public key inside the certificate, and its file gets
  // the same 0600 mode as one made by keygen.
  auto key = cert::UnmarshalPrivateKeyFromPEM(read("bob.key"));
  ASSERT_TRUE(key);
  EXPECT_FALSE(node->VerifyPrivateKey(key->curve, key->key));
  EXPECT_EQ(perms("bob.key"), fs::perms::owner_read | fs::perms::owner_write);
}

// The setup makes one valid piece for each kind of mismatch: a CA limited in network and group, a
// second CA on another curve, a P256 node key pair, and a node certificate that is not a CA. The
// refusals then come from the combination, not from damaged files.
TEST_F(VelmorCert, Refusals) {
  ASSERT_EQ(run({"ca", "-name", "limited", "-networks", "10.42.0.0/16", "-groups", "room-A", "-out-crt", "@ca.crt",
                 "-out-key", "@ca.key"}),
            0)
      << err;
  ASSERT_EQ(run({"ca", "-name", "other", "-curve", "P256", "-out-crt", "@other.crt", "-out-key", "@other.key"}), 0)
      << err;
  ASSERT_EQ(run({"keygen", "-curve", "P256", "-out-key", "@p.key", "-out-pub", "@p.pub"}), 0) << err;
  ASSERT_EQ(run({"sign", "-ca-crt", "@ca.crt", "-ca-key", "@ca.key", "-name", "n", "-ip", "10.42.0.9/16",
                 "-out-crt", "@n.crt", "-out-key", "@n.key"}),
            0)
      << err;
  // Taken before the cases run, since the first of them names ca.crt as its output; compared again
  // at the end.
  const std::string caBefore = read("ca.crt");
  const std::vector<std::string> sign = {"sign", "-ca-crt", "@ca.crt", "-ca-key", "@ca.key", "-name", "m"};
  // Works on a copy of the base command, so options added for one case do not reach the next.
  auto signWith = [&](std::vector<std::string> extra) {
    auto a = sign;
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errHas;
  };
  const Case cases[] = {
      {{"ca", "-name", "again", "-out-crt", "@ca.crt", "-out-key", "@new.key"}, 1, "refusing to overwrite"},
      {signWith({"-ip", "10.43.0.1/16", "-out-crt", "@m.crt"}), 1, "outside the limitations of the signing ca"},
      {signWith({"-ip", "10.42.0.1/16", "-groups", "room-B", "-out-crt", "@m.crt"}), 1, "group not present"},
      {signWith({"-ip", "10.42.0.1/16", "-duration", "100000h", "-out-crt", "@m.crt"}), 1,
       "certificate expires after signing certificate"},
      {signWith({"-ip", "10.42.0.1/16", "-in-pub", "@p.pub", "-out-crt", "@m.crt"}), 1, "the CA uses CURVE25519"},
      {signWith({"-ip", "10.42.0.1/16", "-in-pub", "@p.key", "-out-crt", "@m.crt"}), 1, "not a node public key"},
      {{"sign", "-ca-crt", "@ca.crt", "-ca-key", "@other.key", "-name", "m", "-ip", "10.42.0.1/16"}, 1,
       "does not belong to"},
      {{"sign", "-ca-crt", "@n.crt", "-ca-key", "@ca.key", "-name", "m", "-ip", "10.42.0.1/16"}, 1, "is not a CA"},
      {{"verify", "-ca", "@other.crt", "-crt", "@n.crt"}, 1, "could not find ca for the certificate"},
      {{"print", "-path", "@p.pub"}, 1, "bytes did not contain a proper certificate banner"},
      {{"print", "-path", "@missing.crt"}, 1, "read "},
      {signWith({"-out-crt", "@m.crt"}), 2, "-ip or -networks is required"},
      {signWith({"-ip", "10.42.0.1"}), 2, "-networks"},
      {{"ca", "-out-crt", "@x.crt", "-out-key", "@x.key"}, 2, "-name is required"},
      {{"ca", "-name", "x", "-curve", "ed448", "-out-crt", "@x.crt", "-out-key", "@x.key"}, 2, "invalid curve"},
      {{"ca", "-name", "x", "-version", "3", "-out-crt", "@x.crt", "-out-key", "@x.key"}, 2, "invalid version 3"},
      {{"keygen", "-out-key", "@k.key"}, 2, "-out-pub is required"},
      {{"keygen", "-bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"mint"}, 2, "unknown mode \"mint\""},
      {{}, 2, "Usage: velmor-cert <mode>"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The rows have no names, so the trace counts them from 1: "case 6" is the one passing a
    // private key as -in-pub.
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    EXPECT_EQ(run(cases[i].args), cases[i].status) << err;
    EXPECT_NE(err.find(cases[i].errHas), std::string::npos) << err;
  }
  // Nothing was written by a refused command, and nothing was overwritten.
  EXPECT_EQ(read("ca.crt"), caBefore);
  // These are output names used by the refused commands. new.key matters in particular: its
  // command failed because of the existing ca.crt, and the key must not be left behind without its
  // certificate.
  for (const char* f : {"new.key", "m.crt", "x.crt", "x.key", "k.key"}) EXPECT_FALSE(fs::exists(dir / f)) << f;
  // Asking for help is a success, with status 0, yet its text goes to the error stream.
  EXPECT_EQ(run({"print", "-h"}), 0);
  EXPECT_NE(err.find("-path file"), std::string::npos) << err;
}

}  // namespace
}  // namespace tovek::velmor::certtool
