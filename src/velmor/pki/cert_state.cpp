/*
 * Builds a node's certificate state from a v1 certificate, a v2 certificate or both, all tied to
 * one private key. newCertState checks that a pair agrees, then makes one credential per
 * certificate, each with its handshake bytes and the suite picked by newCipherSuite. Last, it
 * derives address lists and lookup tables from the certificate's networks. An error at any step
 * returns no state at all.
 */
#include "velmor/pki/cert_state.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace tovek::velmor::pki {

tovek::Result<noise::CipherSuite> newCipherSuite(cert::Curve curve, bool pkcs11backed, std::string_view cipher) {
  if (pkcs11backed) return Error::New("keys in hardware tokens are not supported");
  noise::CipherSuite cs;
  switch (curve) {
    case cert::Curve::CURVE25519: cs.DH = &noise::DH25519(); break;
    case cert::Curve::P256: cs.DH = &noise::DHP256(); break;
    default: return Errorf("unsupported curve: {}", cert::CurveName(curve));
  }
  // Only the exact text "chachapoly" selects ChaChaPoly; any other value, even a misspelled one,
  // gives AES-GCM without an error.
  cs.Cipher = cipher == "chachapoly" ? &noise::CipherChaChaPoly() : &noise::CipherAESGCM();
  return cs;
}

std::shared_ptr<const cert::Certificate> CertState::GetDefaultCertificate() const {
  return initiatingVersion == cert::Version::k2 ? v2Cert : v1Cert;
}

// Null when no certificate of that version was loaded, so callers must check the result.
CredentialPtr CertState::GetCredential(cert::Version v) const {
  switch (v) {
    case cert::Version::k1: return v1Credential;
    case cert::Version::k2: return v2Credential;
    default: return nullptr;
  }
}

tovek::Result<std::string> CertState::MarshalJSON() const {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& c : {v1Cert, v2Cert}) {
    if (!c) continue;
    auto j = c->MarshalJSON();
    if (!j) return j.error();
    // With exceptions switched off, a parse failure comes back as a discarded value, which the
    // next line turns into an error.
    auto parsed = nlohmann::json::parse(*j, nullptr, false);
    if (parsed.is_discarded()) return Error::New("certificate JSON does not parse");
    arr.push_back(std::move(parsed));
  }
  return arr.dump();
}

std::string CertState::String() const {
  auto j = MarshalJSON();
  if (!j) return fmt::format("error marshaling certificate state: {}", j.error().Message());
  return *j;
}

namespace {

// Everything a credential needs for one certificate.
tovek::Result<CredentialPtr> newCredential(const std::shared_ptr<const cert::Certificate>& c, bool pkcs11backed,
                                           cert::Curve keyCurve, std::string_view cipher,
                                           std::span<const uint8_t> key) {
  // A truthy result is the mismatch case. Hardware-backed keys skip this test, but newCipherSuite
  // then refuses them, so they get no credential either.
  if (!pkcs11backed && c->VerifyPrivateKey(keyCurve, key)) {
    return Error::New("private key is not a pair with public key in velmor cert");
  }
  auto hs = c->MarshalForHandshakes();
  if (!hs) {
    return Wrapf(hs.error(), "error marshalling v{} certificate for handshake", static_cast<int>(c->Version()));
  }
  auto suite = newCipherSuite(c->Curve(), pkcs11backed, cipher);
  if (!suite) return suite.error();
  auto cred = std::make_shared<Credential>();
  cred->Cert = c;
  cred->Bytes = std::move(*hs);
  cred->privateKey = SecretBytes(key);
  cred->cipherSuite = *suite;
  return CredentialPtr(std::move(cred));
}

// The broadcast address of an IPv4 network: every host bit set.
Addr broadcastOf(const Prefix& p) {
  uint32_t v = p.addr().V4Uint32();
  // For a /24 the shift leaves 0xff, so the last octet becomes 255. A /32 is handled apart because
  // shifting a 32-bit value by 32 is undefined; the result is then the address itself.
  uint32_t host = p.bits() >= 32 ? 0 : (~uint32_t{0} >> p.bits());
  return Addr::FromV4Uint32(v | host);
}

}  // namespace

tovek::Result<CertStatePtr> newCertState(cert::Version initiatingVersion,
                                         std::shared_ptr<const cert::Certificate> v1,
                                         std::shared_ptr<const cert::Certificate> v2, bool pkcs11backed,
                                         cert::Curve privateKeyCurve, std::string_view cipher,
                                         std::span<const uint8_t> privateKey) {
  auto cs = std::make_shared<CertState>();
  cs->privateKey = SecretBytes(privateKey);
  cs->pkcs11Backed = pkcs11backed;
  cs->cipher = std::string(cipher);

  if (v1 && v2) {
    if (v1->PublicKey() != v2->PublicKey()) return Error::New("v1 and v2 public keys are not the same, ignoring");
    if (v1->Curve() != v2->Curve()) return Error::New("v1 and v2 curve are not the same, ignoring");
    // The empty tests must come first, as element 0 is read next. Only the first networks are
    // compared; further ones may differ.
    if (v1->Networks().empty() || v2->Networks().empty() || v1->Networks()[0] != v2->Networks()[0]) {
      return Error::New("v1 and v2 networks are not the same");
    }
    // The caller's choice counts only when both certificates exist. With a single one its own
    // version is used, so GetDefaultCertificate finds it.
    cs->initiatingVersion = initiatingVersion;
  } else if (v1) {
    cs->initiatingVersion = cert::Version::k1;
  } else if (v2) {
    cs->initiatingVersion = cert::Version::k2;
  } else {
    return Error::New("no certificates present");
  }

  if (v1) {
    auto cred = newCredential(v1, pkcs11backed, privateKeyCurve, cipher, privateKey);
    if (!cred) return cred.error();
    cs->v1Cert = v1;
    cs->v1Credential = *cred;
  }
  if (v2) {
    auto cred = newCredential(v2, pkcs11backed, privateKeyCurve, cipher, privateKey);
    if (!cred) return cred.error();
    cs->v2Cert = v2;
    cs->v2Credential = *cred;
  }

  // v2 wins when both are present, so networks listed only in v1 do not reach the lists or tables.
  // One of the two is non-null here, since the case with neither has returned above.
  const auto& nets = v2 ? v2->Networks() : v1->Networks();
  PrefixSet::Builder netsB, addrsB, bcastB;
  for (const auto& n : nets) {
    cs->myVpnNetworks.push_back(n);
    cs->myVpnAddrs.push_back(n.addr());
    netsB.Insert(n);
    // A full-length prefix, so the entry matches this one address and not its network.
    addrsB.Insert(Prefix(n.addr(), n.addr().BitLen()));
    // IPv6 has no broadcast addresses, so only IPv4 networks add an entry.
    if (n.addr().Is4()) bcastB.Insert(Prefix(broadcastOf(n), 32));
  }
  cs->myVpnNetworksTable = netsB.Build();
  cs->myVpnAddrsTable = addrsB.Build();
  cs->myVpnBroadcastAddrsTable = bcastB.Build();
  return CertStatePtr(std::move(cs));
}

}  // namespace tovek::velmor::pki
