// Decodes arbitrary bytes as a version-2 certificate (full form and handshake form, both
// expected curves); whatever decodes must re-encode to a stable form and print without trouble.
//
// The first re-encoding may differ from the input: the decoder fills in what the input leaves to
// the caller (the expected curve when the curve element is missing, CURVE25519 when it is there
// and says so, which the encoder then leaves out). So the check is that the re-encoding is a
// fixed point: decoding it and encoding again yields the same bytes and the same fingerprint.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "velmor/cert/cert_v2.h"

using namespace tovek::velmor::cert;

namespace {

// Marshal of a certificate that must succeed.
Bytes encode(const Certificate& c) {
  auto b = c.Marshal();
  if (!b) abort();
  return std::move(*b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  static const uint8_t kKey[32] = {1};
  for (Curve curve : {Curve::CURVE25519, Curve::P256}) {
    for (std::span<const uint8_t> key : {std::span<const uint8_t>(), std::span<const uint8_t>(kKey)}) {
      auto c = unmarshalCertificateV2(in, key, curve);
      if (!c) continue;
      const Bytes first = encode(**c);
      auto once = unmarshalCertificateV2(first, {}, curve);
      if (!once) abort();
      const Bytes second = encode(**once);
      auto twice = unmarshalCertificateV2(second, {}, curve);
      if (!twice) abort();
      if (encode(**twice) != second || (*twice)->Fingerprint().value() != (*once)->Fingerprint().value()) abort();
      (void)(*c)->Fingerprint();
      (void)(*c)->MarshalForHandshakes();
      (void)(*c)->String();
      (void)(*c)->CheckSignature(kKey);
    }
  }
  return 0;
}
