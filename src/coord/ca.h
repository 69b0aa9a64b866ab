// The server's certificate authority: an Ed25519 key and a self-signed CA certificate (version 2
// unless version 1 is asked for), made at first start in the data directory (mode 0600) or
// loaded from given files, and the signing of device certificates.
//
// Immutable after Load; Sign may run on any number of threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/logger.h"
#include "common/secret.h"
#include "velmor/cert/cert.h"
#include "velmor/util/netip.h"

namespace tovek::coord {

inline constexpr std::chrono::hours kCALifetime{24 * 365 * 10};
inline constexpr std::string_view kCAKeyBanner = "VELMOR ED25519 PRIVATE KEY";

struct DeviceCert {
  std::string pem;
  velmor::cert::Time notBefore;
  velmor::cert::Time notAfter;
};

class CA {
 public:
  // With `certPath`/`keyPath` empty, uses dataDir/ca.crt and dataDir/ca.key, making them when
  // both are missing (under a lock file, so instances sharing the directory make one CA).
  // The CA must be an Ed25519 CA, self-signed, unexpired, its key must match, and its networks
  // (if any) must contain `network`.
  static Result<std::unique_ptr<CA>> Load(const std::string& dataDir, const std::string& certPath,
                                          const std::string& keyPath, int version, const velmor::Prefix& network,
                                          const Logger& log);

  // A device certificate of the CA's version: `address` with the network's prefix length,
  // `groups`, valid from `now` for `lifetime` but never beyond the CA.
  Result<DeviceCert> Sign(const std::string& name, velmor::Addr address, const std::vector<std::string>& groups,
                          std::span<const uint8_t> publicKey, std::chrono::system_clock::time_point now,
                          std::chrono::seconds lifetime) const;

  // The PEM bundle handed to devices.
  const std::string& BundlePEM() const { return bundle_; }
  const velmor::cert::Certificate& Certificate() const { return *cert_; }

 private:
  CA() = default;

  velmor::cert::CertificatePtr cert_;
  SecretBytes key_;
  std::string fingerprint_;
  std::string bundle_;
  int networkBits_ = 0;
};

}  // namespace tovek::coord
