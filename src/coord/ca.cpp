/*
 * Makes or loads the certificate authority and signs device certificates with it. When no
 * certificate path is given, Load creates the files in the data directory if the certificate is
 * not there yet; it then reads certificate and key back from disk, so a new CA passes the same
 * checks as a supplied one. What Load derives, namely the fingerprint, the PEM bundle and the
 * prefix length, is kept in the object, and Sign only reads it.
 */
#include "coord/ca.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "velmor/cert/encoding.h"
#include "velmor/cert/sign.h"

namespace tovek::coord {
namespace {

namespace cert = velmor::cert;
namespace fs = std::filesystem;

Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("open {}: {}", path, std::strerror(errno));
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return Errorf("read {}", path);
  return s.str();
}

// Writes the file whole with mode 0600 next to its final name and renames it into place.
Error writeSecretFile(const std::string& path, std::string_view data) {
  // The temporary name is fixed, so two writers must not run at once; Load calls create under its
  // lock.
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errorf("create {}: {}", tmp, std::strerror(errno));
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      return Errorf("write {}: {}", tmp, std::strerror(err));
    }
    off += static_cast<size_t>(n);
  }
  // The mode given to open applies only to a file it creates, so a leftover temporary file needs
  // the fchmod. The fsync before the rename keeps the final name from pointing at data not yet on
  // disk.
  if (::fchmod(fd, 0600) != 0 || ::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    return Errorf("write {}: {}", tmp, std::strerror(err));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Errorf("rename {}: {}", tmp, std::strerror(errno));
  return Error();
}

// The key file is written before the certificate. If the second write fails, only the key is left;
// the next Load finds no certificate and puts a new pair in place.
Error create(const std::string& certPath, const std::string& keyPath, int version, const velmor::Prefix& network) {
  auto kp = cert::NewSigningKeyPair(cert::Curve::CURVE25519);
  if (!kp) return kp.error();
  SecretBytes priv(kp->privateKey);
  WipeBytes(kp->privateKey);
  auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
  cert::Details d;
  d.name = "tovek-coord CA";
  d.networks = {network.Masked()};
  d.notBefore = now;
  d.notAfter = now + kCALifetime;
  d.publicKey = kp->publicKey;
  d.isCA = true;
  d.curve = cert::Curve::CURVE25519;
  auto c = cert::Sign(version == 1 ? cert::Version::k1 : cert::Version::k2, d, priv.span());
  if (!c) return Error::Wrap("sign CA certificate", c.error());
  auto pem = (*c)->MarshalPEM();
  if (!pem) return pem.error();
  std::string keyPEM = cert::EncodePEM(kCAKeyBanner, priv.span());
  Error e = writeSecretFile(keyPath, keyPEM);
  // Wiped before `e` is looked at, so the key text is cleared on failure too.
  WipeBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(keyPEM.data()), keyPEM.size()));
  if (e) return e;
  // The certificate last: its presence marks a complete CA.
  return writeSecretFile(certPath, *pem);
}

}  // namespace

Result<std::unique_ptr<CA>> CA::Load(const std::string& dataDir, const std::string& certPath,
                                     const std::string& keyPath, int version, const velmor::Prefix& network,
                                     const Logger& log) {
  std::string cp = certPath, kp = keyPath;
  if (cp.empty()) {
    cp = (fs::path(dataDir) / "ca.crt").string();
    kp = (fs::path(dataDir) / "ca.key").string();
    std::string lockPath = (fs::path(dataDir) / "ca.lock").string();
    int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) return Errorf("open {}: {}", lockPath, std::strerror(errno));
    ::flock(lock, LOCK_EX);
    Error e;
    // Tested only after the lock call: an instance that waited finds the certificate made by the
    // first and skips creation.
    if (!fs::exists(cp)) {
      e = create(cp, kp, version, network);
      if (!e) log.Info("made a new CA", {{"cert", cp}, {"version", static_cast<int64_t>(version)}});
    }
    ::close(lock);  // releases the lock
    if (e) return Error::Wrap("make CA", e);
  }
  auto certPEM = readFile(cp);
  if (!certPEM) return Error::Wrap("load CA", certPEM.error());
  auto keyText = readFile(kp);
  if (!keyText) return Error::Wrap("load CA", keyText.error());
  auto c = cert::UnmarshalCertificateFromPEM(*certPEM);
  if (!c) return Wrapf(c.error(), "load CA {}", cp);
  std::unique_ptr<CA> ca(new CA());
  ca->cert_ = std::move(c->cert);
  std::string_view rest;
  auto block = cert::DecodePEM(*keyText, rest);
  // Wiped before the block is checked, so a malformed key file leaves no text in this buffer
  // either.
  WipeBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(keyText->data()), keyText->size()));
  if (!block || block->type != kCAKeyBanner) return Errorf("load CA key {}: no {} block", kp, kCAKeyBanner);
  ca->key_ = SecretBytes(block->bytes);
  WipeBytes(block->bytes);

  const cert::Certificate& cc = *ca->cert_;
  if (!cc.IsCA() || cc.Curve() != cert::Curve::CURVE25519) return Errorf("load CA {}: not an Ed25519 CA", cp);
  // Verifying with the certificate's own public key is what shows it to be self-signed.
  if (!cc.CheckSignature(cc.PublicKey())) return Errorf("load CA {}: not self-signed", cp);
  if (Error e = cc.VerifyPrivateKey(cert::Curve::CURVE25519, ca->key_.span())) return Wrapf(e, "load CA key {}", kp);
  if (cc.Expired(std::chrono::system_clock::now())) return Errorf("load CA {}: certificate is expired", cp);
  if (!cc.Networks().empty()) {
    bool fits = false;
    for (const auto& n : cc.Networks()) {
      fits = fits || (n.Contains(network.addr()) && n.bits() <= network.bits());
    }
    if (!fits) return Errorf("load CA {}: its networks do not allow {}", cp, network.Masked().String());
  }
  auto fp = cc.Fingerprint();
  if (!fp) return fp.error();
  ca->fingerprint_ = *fp;
  // Encoded anew from the parsed certificate, so other text in the file does not reach devices.
  auto pem = cc.MarshalPEM();
  if (!pem) return pem.error();
  ca->bundle_ = *pem;
  ca->networkBits_ = network.bits();
  return ca;
}

Result<DeviceCert> CA::Sign(const std::string& name, velmor::Addr address, const std::vector<std::string>& groups,
                            std::span<const uint8_t> publicKey, std::chrono::system_clock::time_point now,
                            std::chrono::seconds lifetime) const {
  cert::Details d;
  d.name = name;
  d.networks = {velmor::Prefix(address, networkBits_)};
  d.groups = groups;
  d.notBefore = std::chrono::time_point_cast<std::chrono::seconds>(now);
  // A CA with 3 days left cuts a 7-day lifetime to 3 days.
  d.notAfter = std::min(d.notBefore + lifetime, cert_->NotAfter());
  d.publicKey.assign(publicKey.begin(), publicKey.end());
  d.issuer = fingerprint_;
  d.curve = cert::Curve::CURVE25519;
  auto c = cert::Sign(cert_->Version(), d, key_.span());
  if (!c) return Error::Wrap("sign certificate", c.error());
  auto pem = (*c)->MarshalPEM();
  if (!pem) return pem.error();
  return DeviceCert{std::move(*pem), d.notBefore, d.notAfter};
}

}  // namespace tovek::coord
