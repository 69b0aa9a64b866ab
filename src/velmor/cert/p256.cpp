// The P-256 signature twin. ECDSA accepts (r, s) and (r, n − s) alike, so a certificate signed
// once exists in two encodings with different fingerprints; the CA pool blocks both.
#include "velmor/cert/cert.h"
#include "velmor/cert/crypto.h"
#include "velmor/wire/der.h"

namespace tovek::velmor::cert {

Result<Bytes> Swap(std::span<const uint8_t> sig) {
  namespace der = wire::der;
  static const Error kInvalidASN1 = Error::Sentinel("invalid ASN.1");
  static const Error kInvalidInteger = Error::Sentinel("invalid integer");

  der::Reader in(sig);
  std::span<const uint8_t> seq, r, s;
  if (!in.Read(der::kTagSequence, seq) || !in.Empty()) return kInvalidASN1;
  der::Reader body(seq);
  if (!body.ReadBigInteger(der::kTagInteger, r) || !body.ReadBigInteger(der::kTagInteger, s) || !body.Empty()) {
    return kInvalidASN1;
  }
  // Negative values are no ECDSA signature; refuse them instead of encoding their magnitude.
  if ((r[0] & 0x80) != 0 || (s[0] & 0x80) != 0) return kInvalidInteger;
  auto twin = crypto::P256NegateScalar(s);
  if (!twin) return twin.error();

  der::Writer w;
  bool ok = true;
  w.Constructed(der::kTagSequence, [&](der::Writer& out) {
    ok = out.UnsignedInteger(der::kTagInteger, r) && out.UnsignedInteger(der::kTagInteger, *twin);
  });
  if (!ok) return kInvalidInteger;
  return std::move(w).Bytes();
}

}  // namespace tovek::velmor::cert
