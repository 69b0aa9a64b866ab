/*
 * Turns the `pki.*` settings into immutable identity and trust snapshots and swaps them in for
 * readers on other threads. `PKI::reload` runs two independent steps, certificates first and then
 * the CA pool. Each step parses its input into a new object, checks it and stores it in its atomic
 * reference as the last act that can matter, so an early return leaves the previous object in
 * force. A setting holding a PEM marker is used as the data itself, and other text is opened as a
 * path. The logger is the one other member the steps share.
 */
#include "velmor/pki/pki.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

#include "velmor/util/contextual_error.h"

namespace tovek::velmor::pki {

namespace {

// The marker may sit anywhere in the value, so PEM text with leading blank lines or notes still
// counts as inline.
bool isPEM(std::string_view s) { return s.find("-----BEGIN") != std::string_view::npos; }

// True for an empty view as well, which is how the certificate loop ends when the last block has
// no trailing newline.
bool onlySpace(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\v\f") == std::string_view::npos;
}

// The whole file, or an error in the form "open <path>: <reason>".
tovek::Result<std::string> readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Errorf("open {}: {}", path, std::strerror(errno));
  std::stringstream ss;
  // An empty file makes this insertion set the fail bit on `ss`, not on `f`, so the result is an
  // empty string and no read error.
  ss << f.rdbuf();
  if (f.bad()) return Errorf("read {}: {}", path, std::strerror(errno));
  return ss.str();
}

// Text for log fields: prefixes a and b give "[a b]", an empty list gives "[]".
std::string networksText(const std::vector<Prefix>& ns) {
  std::string s = "[";
  for (size_t i = 0; i < ns.size(); ++i) {
    if (i) s += ' ';
    s += ns[i].String();
  }
  return s + "]";
}

struct loadedKey {
  SecretBytes key;
  cert::Curve curve = cert::Curve::CURVE25519;
  // Stays false here, because `loadPrivateKey` turns away "pkcs11:" values before it fills the
  // struct.
  bool pkcs11 = false;
};

tovek::Result<loadedKey> loadPrivateKey(const std::string& value) {
  // Tested before the PEM check, since such a value has no PEM marker and would otherwise be
  // opened as a file path.
  if (value.starts_with("pkcs11:")) return Error::New("keys in hardware tokens are not supported");
  std::string text = value;
  // Used in parse errors in place of the setting, so inline key text does not end up in a message
  // or log.
  std::string name = "<inline>";
  if (!isPEM(value)) {
    auto f = readFile(value);
    if (!f) return Errorf("unable to read pki.key file {}: {}", value, f.error().Message());
    text = std::move(*f);
    name = value;
  }
  auto k = cert::UnmarshalPrivateKeyFromPEM(text);
  if (!k) return Errorf("error while unmarshaling pki.key {}: {}", name, k.error().Message());
  loadedKey out;
  out.key = std::move(k->key);
  out.curve = k->curve;
  return out;
}

// `rest` is a view into the text that was parsed, so that text must stay alive and unchanged while
// further certificates are read from it.
struct loadedCert {
  std::shared_ptr<const cert::Certificate> cert;
  std::string_view rest;
};

// Takes the first certificate from the text and hands back what follows it. A certificate that has
// expired, lists no networks or is a CA is an error, and the caller passes that on, so one bad
// certificate rejects the whole bundle even when the other version is good.
tovek::Result<loadedCert> loadCertificate(std::string_view text) {
  auto p = cert::UnmarshalCertificateFromPEM(text);
  if (!p) return Wrapf(p.error(), "error while unmarshaling pki.cert");
  std::shared_ptr<const cert::Certificate> c = std::move(p->cert);
  if (c->Expired(std::chrono::system_clock::now())) return Error::New("velmor certificate for this host is expired");
  if (c->Networks().empty()) return Error::New("no networks encoded in certificate");
  if (c->IsCA()) return Error::New("host certificate is a CA certificate");
  return loadedCert{std::move(c), p->rest};
}

}  // namespace

tovek::Result<CertStatePtr> newCertStateFromConfig(const config::C& c, std::string_view cipher) {
  const std::string keyValue = c.GetString("pki.key", "");
  if (keyValue.empty()) return Error::New("no pki.key path or PEM data provided");
  auto key = loadPrivateKey(keyValue);
  if (!key) return key.error();

  const std::string certValue = c.GetString("pki.cert", "");
  if (certValue.empty()) return Error::New("no pki.cert path or PEM data provided");
  std::string text = certValue;
  if (!isPEM(certValue)) {
    auto f = readFile(certValue);
    if (!f) return Errorf("unable to read pki.cert file {}: {}", certValue, f.error().Message());
    text = std::move(*f);
  }

  std::shared_ptr<const cert::Certificate> v1, v2;
  // From here on `text` must not be modified: `rest` moves through it block by block.
  std::string_view rest = text;
  while (!onlySpace(rest)) {
    auto lc = loadCertificate(rest);
    if (!lc) return lc.error();
    rest = lc->rest;
    // One slot per version: the order of the two certificates in the bundle does not matter, but a
    // second one of the same version is an error and does not replace the first.
    switch (lc->cert->Version()) {
      case cert::Version::k1:
        if (v1) return Error::New("v1 certificate already found in pki.cert");
        v1 = std::move(lc->cert);
        break;
      case cert::Version::k2:
        if (v2) return Error::New("v2 certificate already found in pki.cert");
        v2 = std::move(lc->cert);
        break;
      default: return Errorf("unknown certificate version {}", static_cast<int>(lc->cert->Version()));
    }
  }

  // The default favours version 1: a bundle with both versions starts with 1, one with just a v2
  // certificate starts with 2.
  const uint32_t iv = c.GetUint32("pki.initiating_version", v1 ? 1 : 2);
  if (iv == 1 && !v1) return Error::New("can not use pki.initiating_version 1 without a v1 certificate in pki.cert");
  if (iv != 1 && iv != 2) return Errorf("unknown pki.initiating_version: {}", iv);

  // Only 1 or 2 gets as far as this cast.
  return newCertState(static_cast<cert::Version>(iv), v1, v2, key->pkcs11, key->curve, cipher, key->key);
}

tovek::Result<std::shared_ptr<const cert::CAPool>> loadCAPoolFromConfig(const Logger& l, const config::C& c) {
  const std::string value = c.GetString("pki.ca", "");
  if (value.empty()) return Error::New("no pki.ca path or PEM data provided");
  std::string text = value;
  if (!isPEM(value)) {
    auto f = readFile(value);
    if (!f) return Errorf("unable to read pki.ca file {}: {}", value, f.error().Message());
    text = std::move(*f);
  }

  auto loaded = cert::NewCAPoolFromPEM(text);
  if (loaded.error) {
    // The loader can return an error and a pool together. Expiry with a pool is tolerated here and
    // examined below; any other error, or no pool, ends the load.
    if (!loaded.error.Is(cert::kErrExpired) || !loaded.pool) {
      return Errorf("error while adding CA certificate to CA trust store: {}", loaded.error.Message());
    }
    const auto now = std::chrono::system_clock::now();
    size_t expired = 0;
    for (const auto& [fp, ca] : loaded.pool->CAs()) {
      if (!ca->Certificate->Expired(now)) continue;
      ++expired;
      auto j = ca->Certificate->MarshalJSON();
      l.Warn("expired certificate present in CA pool", {{"cert", j ? *j : ca->Fingerprint}});
    }
    // Three CAs with one expired give one warning and a usable pool; three out of three expired
    // make the load fail.
    if (expired == loaded.pool->CAs().size()) return Error::New("no valid CA certificates present");
  }

  // The pool is new on each load, so a fingerprint taken out of the setting is no longer blocked
  // after the next successful reload.
  const auto blocklist = c.GetStringSlice("pki.blocklist", {});
  for (const auto& fp : blocklist) loaded.pool->BlocklistFingerprint(fp);
  if (!blocklist.empty()) l.Info("Blocklisted certificates", {{"fingerprintCount", blocklist.size()}});
  return std::shared_ptr<const cert::CAPool>(std::move(loaded.pool));
}

tovek::Result<std::unique_ptr<PKI>> PKI::NewPKIFromConfig(Logger l, config::C& c) {
  // The constructor is private, so `std::make_unique` could not call it.
  std::unique_ptr<PKI> p(new PKI(std::move(l)));
  if (auto err = p->reload(c, true)) return err;
  PKI* raw = p.get();
  // Registered after the first load has succeeded, so a failed start leaves no callback behind.
  // The raw pointer stays valid when the `unique_ptr` is moved, and the result can be dropped
  // because a later load logs its own errors.
  c.RegisterReloadCallback([raw](config::C& cfg) { (void)raw->reload(cfg, false); });
  return p;
}

Error PKI::reload(const config::C& c, bool initial) {
  Error certErr = reloadCerts(c, initial);
  if (certErr) {
    if (initial) return certErr;
    LogWithContextIfNeeded("Failed to reload certificates", certErr, l);
  }
  Error caErr = reloadCAPool(c);
  if (caErr) {
    if (initial) return caErr;
    LogWithContextIfNeeded("Failed to reload CA pool", caErr, l);
  }
  return {};
}

// Builds the new snapshot, compares it with the one in use and publishes it only when the tunnels'
// addresses and curves are kept.
Error PKI::reloadCerts(const config::C& c, bool initial) {
  CertStatePtr current = cs.load();
  std::string cipher;
  if (initial) {
    cipher = c.GetString("cipher", "aes");
    if (cipher != "aes" && cipher != "chachapoly") {
      return NewContextualError("unknown cipher", FieldMap{{"cipher", cipher}}, Error());
    }
  } else {
    // The cipher is fixed for the life of the engine: live tunnels and the peers' expectations
    // depend on it.
    cipher = current ? current->cipher : "aes";
  }

  auto next = newCertStateFromConfig(c, cipher);
  if (!next) return NewContextualError("Could not load client cert", FieldMap{}, next.error());
  const CertState& nw = **next;

  if (!initial && current) {
    // Networks compare element by element, so the same networks in another order, [a b] against [b
    // a], are refused as a change.
    auto checkSame = [](const cert::Certificate& n, const cert::Certificate& o, int version,
                        const char* curveContext) -> Error {
      if (n.Networks() != o.Networks()) {
        return NewContextualError("Networks in new cert was different from old",
                                  FieldMap{{"new_networks", networksText(n.Networks())},
                                           {"old_networks", networksText(o.Networks())},
                                           {"cert_version", std::to_string(version)}},
                                  Error());
      }
      if (n.Curve() != o.Curve()) {
        return NewContextualError(curveContext,
                                  FieldMap{{"new_curve", cert::CurveName(n.Curve())},
                                           {"old_curve", cert::CurveName(o.Curve())},
                                           {"cert_version", std::to_string(version)}},
                                  Error());
      }
      return {};
    };
    // A version is compared with its own predecessor; one that is newly added has none and passes.
    if (nw.v1Cert && current->v1Cert) {
      if (auto err = checkSame(*nw.v1Cert, *current->v1Cert, 1, "Curve in new v1 cert was different from old")) {
        return err;
      }
    }
    if (nw.v2Cert && current->v2Cert) {
      if (auto err = checkSame(*nw.v2Cert, *current->v2Cert, 2, "Curve in new cert was different from old")) {
        return err;
      }
    } else if (current->v2Cert && !nw.v2Cert) {
      if (!nw.v1Cert) {
        return NewContextualError("v1 and v2 certs are nil, this should be impossible", FieldMap{}, Error());
      }
      // With v2 gone, v1 has to carry the same networks: old v2 [a b] and new v1 [a] is refused.
      if (nw.v1Cert->Networks() != current->v2Cert->Networks()) {
        return NewContextualError("Removing a V2 cert is not permitted unless it has identical networks to the new V1 cert",
                                  FieldMap{{"new_v1_networks", networksText(nw.v1Cert->Networks())},
                                           {"old_v2_networks", networksText(current->v2Cert->Networks())}},
                                  Error());
      }
    }
  }

  cs.store(*next);
  if (initial) {
    if (l.Enabled(LogLevel::Debug)) l.Debug("Client velmor certificate(s)", {{"cert", nw.String()}});
  } else {
    l.Info("Client certificate(s) refreshed from disk", {{"cert", nw.String()}});
  }
  return {};
}

Error PKI::reloadCAPool(const config::C& c) {
  auto pool = loadCAPoolFromConfig(l, c);
  if (!pool) return NewContextualError("Failed to load ca from config", FieldMap{}, pool.error());
  // Reached with a complete pool, blocklist included, so readers never see one half filled.
  caPool.store(*pool);
  if (l.Enabled(LogLevel::Debug)) {
    std::string fps = "[";
    for (const auto& fp : (*pool)->GetFingerprints()) {
      // A size above 1 means something already follows the opening bracket, so a separator is due.
      if (fps.size() > 1) fps += ' ';
      fps += fp;
    }
    l.Debug("Trusted CA fingerprints", {{"fingerprints", fps + "]"}});
  }
  return {};
}

}  // namespace tovek::velmor::pki
