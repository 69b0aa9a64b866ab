// Decodes arbitrary bytes as a version-2 certificate (full form and handshake form, both
// expected curves); whatever decodes must round-trip its encoding and print without trouble.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "velmor/cert/cert_v2.h"

using namespace tovek::velmor::cert;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  static const uint8_t kKey[32] = {1};
  for (Curve curve : {Curve::CURVE25519, Curve::P256}) {
    for (std::span<const uint8_t> key : {std::span<const uint8_t>(), std::span<const uint8_t>(kKey)}) {
      auto c = unmarshalCertificateV2(in, key, curve);
      if (!c) continue;
      auto b = (*c)->Marshal();
      if (!b) abort();
      auto again = unmarshalCertificateV2(*b, {}, curve);
      // A decoded certificate re-encodes to bytes that decode to the same fingerprint.
      if (!again || (*again)->Fingerprint().value() != (*c)->Fingerprint().value()) abort();
      (void)(*c)->MarshalForHandshakes();
      (void)(*c)->String();
      (void)(*c)->CheckSignature(kKey);
    }
  }
  return 0;
}
