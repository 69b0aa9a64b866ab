// The trusted CAs and the certificate blocklist, and verification of peer certificates.
//
// A pool is filled once (NewCAPoolFromPEMReader, AddCA, the blocklist operations) and then
// published as `std::shared_ptr<const CAPool>`; from then on it is only read, by any number of
// threads at once. A reload builds a new pool and swaps it in whole.
#pragma once

#include <chrono>
#include <istream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "velmor/cert/cert.h"

namespace tovek::velmor::cert {

// A certificate that passed verification (or a CA of the pool). Shared read-only by the host
// map, the firewall and connection upkeep, hence held through shared_ptr.
struct CachedCertificate {
  std::shared_ptr<const cert::Certificate> Certificate;
  std::unordered_set<std::string> InvertedGroups;
  std::string Fingerprint;
  std::string signerFingerprint;  // empty for CA entries
  std::string fingerprint2;       // the twin-signature fingerprint of a P256 certificate, else empty

  std::string String() const { return Certificate->String(); }
};

using CachedCertificatePtr = std::shared_ptr<const CachedCertificate>;

class CAPool;

// A freshly loaded pool. `error` is kErrExpired (with the pool) when a CA in the bundle has
// expired; any other error comes without a pool.
struct LoadedCAPool {
  std::unique_ptr<CAPool> pool;
  Error error;
};

// Reads every PEM block of the stream (blocks up to 65536 bytes) and adds each as a CA.
LoadedCAPool NewCAPoolFromPEMReader(std::istream& in);
LoadedCAPool NewCAPoolFromPEM(std::string_view pem);

class CAPool {
 public:
  CAPool() = default;

  // Decodes the first PEM certificate and adds it; returns what follows it.
  Result<std::string_view> AddCAFromPEM(std::string_view pem);
  // Adds a self-signed CA. An expired CA is added and reported with kErrExpired.
  Error AddCA(std::shared_ptr<const Certificate> c);

  void BlocklistFingerprint(std::string_view fingerprint) { certBlocklist_.emplace(fingerprint); }
  void ResetCertBlocklist() { certBlocklist_.clear(); }
  bool IsBlocklisted(std::string_view fingerprint) const { return certBlocklist_.contains(fingerprint); }

  // Full verification of a certificate seen for the first time.
  Result<CachedCertificatePtr> VerifyCertificate(std::chrono::system_clock::time_point now,
                                                 std::shared_ptr<const Certificate> c) const;
  // Quick recheck of a certificate that passed VerifyCertificate: blocklist, CA presence, CA
  // curve and expiry; the signature is not verified again.
  Error VerifyCachedCertificate(std::chrono::system_clock::time_point now, const CachedCertificate& c) const;
  Result<CachedCertificatePtr> GetCAForCert(const Certificate& c) const;
  std::vector<std::string> GetFingerprints() const;
  const std::map<std::string, CachedCertificatePtr>& CAs() const { return cas_; }

 private:
  Result<CachedCertificatePtr> verify(const Certificate& c, std::chrono::system_clock::time_point now,
                                      std::string_view fingerprint, std::string_view signerFingerprint) const;

  std::map<std::string, CachedCertificatePtr> cas_;
  std::set<std::string, std::less<>> certBlocklist_;
};

// The limits a CA puts on what it signs: validity inside its own, groups, networks and unsafe
// networks inside its lists (an empty list is no limit).
Error CheckCAConstraints(const Certificate& signer, const Certificate& c);
// For P256 certificates the fingerprint of the same certificate with the twin signature;
// empty for other curves.
Result<std::string> CalculateAlternateFingerprint(const Certificate& c);

}  // namespace tovek::velmor::cert
