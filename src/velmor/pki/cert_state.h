// The node's own identity: its certificate(s), private key and Noise cipher suite.
//
// A `CertState` is one immutable snapshot, built by the PKI on load and reload and published
// through an atomic reference; readers (handshakes, packet path, firewall) take the current one
// once per use and never see it change. A `Credential` is what a handshake needs for one
// certificate version: the certificate, its handshake form prepared once, the private key and
// the cipher suite.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "common/secret.h"
#include "velmor/cert/cert.h"
#include "velmor/noise/cipher_suite.h"
#include "velmor/util/netip.h"
#include "velmor/util/prefix_table.h"

namespace tovek::velmor::pki {

struct Credential {
  std::shared_ptr<const cert::Certificate> Cert;
  std::vector<uint8_t> Bytes;  // the certificate's handshake form
  SecretBytes privateKey;
  noise::CipherSuite cipherSuite;
};

using CredentialPtr = std::shared_ptr<const Credential>;

// The Noise suite for a certificate curve and the configured cipher ("chachapoly" gives
// ChaChaPoly, anything else AESGCM); SHA256 always. Another curve fails with
// "unsupported curve: %s". Keys in hardware tokens are not supported here.
Result<noise::CipherSuite> newCipherSuite(cert::Curve curve, bool pkcs11backed, std::string_view cipher);

class CertState {
 public:
  std::shared_ptr<const cert::Certificate> v1Cert;
  CredentialPtr v1Credential;
  std::shared_ptr<const cert::Certificate> v2Cert;
  CredentialPtr v2Credential;
  cert::Version initiatingVersion = cert::Version::k1;
  SecretBytes privateKey;
  bool pkcs11Backed = false;
  std::string cipher;
  std::vector<Prefix> myVpnNetworks;
  PrefixSet myVpnNetworksTable;
  std::vector<Addr> myVpnAddrs;
  PrefixSet myVpnAddrsTable;
  PrefixSet myVpnBroadcastAddrsTable;

  // The certificate of `initiatingVersion`.
  std::shared_ptr<const cert::Certificate> GetDefaultCertificate() const;
  cert::Version DefaultVersion() const { return initiatingVersion; }
  // The credential of version 1 or 2; null for another version or a missing certificate.
  CredentialPtr GetCredential(cert::Version v) const;
  // The certificates as a JSON array of their JSON forms, version 1 first.
  tovek::Result<std::string> MarshalJSON() const;
  std::string String() const;
};

using CertStatePtr = std::shared_ptr<const CertState>;

// Builds a snapshot from the certificates present (either may be null, not both) and the key.
// With both certificates their keys, curves and first networks must agree and
// `initiatingVersion` is taken as given; with one, that certificate's version wins.
tovek::Result<CertStatePtr> newCertState(cert::Version initiatingVersion,
                                         std::shared_ptr<const cert::Certificate> v1,
                                         std::shared_ptr<const cert::Certificate> v2, bool pkcs11backed,
                                         cert::Curve privateKeyCurve, std::string_view cipher,
                                         std::span<const uint8_t> privateKey);

}  // namespace tovek::velmor::pki
