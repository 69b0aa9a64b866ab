// Decodes arbitrary bytes as a version-1 certificate, full and handshake form; whatever decodes
// must re-encode, fingerprint and print without trouble.
#include <cstddef>
#include <cstdint>

#include "velmor/cert/cert_v1.h"

using namespace tovek::velmor::cert;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  static const uint8_t kKey[32] = {1};
  for (std::span<const uint8_t> key : {std::span<const uint8_t>(), std::span<const uint8_t>(kKey)}) {
    auto c = unmarshalCertificateV1(in, key);
    if (!c) continue;
    (void)(*c)->Marshal();
    (void)(*c)->MarshalForHandshakes();
    (void)(*c)->Fingerprint();
    (void)(*c)->String();
    (void)(*c)->CheckSignature(kKey);
    (void)Swap((*c)->Signature());
  }
  return 0;
}
