// The device key pair: an X25519 pair made at the first enrollment. The private key is kept in
// the state file as PEM text ("VELMOR X25519 PRIVATE KEY" over the 32 raw bytes) and never
// leaves the device; the public key goes to the coordination server as PEM ("VELMOR X25519
// PUBLIC KEY"). Stateless functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/secret.h"

namespace tovek::tovekd::mesh {

struct DeviceKeyPair {
  SecretBytes privateKeyPEM;  // PEM text
  std::string publicKeyPEM;
};

// A fresh pair from the system's cryptographic random source.
Result<DeviceKeyPair> GenerateKeypair();

// The public key PEM of a stored private key PEM. Fails with the decoding error of the PEM (no
// block, wrong banner, not 32 bytes), and with "device key is not an X25519 key" for a P-256
// node key, whose bytes are no X25519 key.
Result<std::string> PublicKeyPEM(std::string_view privateKeyPEM);

// The text of a SecretBytes holding PEM.
inline std::string_view SecretText(const SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

}  // namespace tovek::tovekd::mesh
