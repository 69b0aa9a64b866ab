/*
 * Turns version 1 certificates into protocol buffer messages and back, and checks their contents,
 * signatures and private keys. Decoding fills the raw structs first, then unmarshalCertificateV1
 * converts them to Details, builds the certificate and runs validate on it. Encoding goes through
 * marshalDetailsV1, whose output marshalCertificate wraps together with the signature. The
 * signature check also runs over freshly encoded details, not over the bytes received, so field
 * order, omitted defaults and number formats in marshalDetailsV1 must stay as they are or issued
 * certificates stop verifying.
 */
#include "velmor/cert/cert_v1.h"

#include <openssl/crypto.h>

#include <bit>

#include "velmor/cert/crypto.h"
#include "velmor/cert/encoding.h"
#include "velmor/wire/protowire.h"

namespace tovek::velmor::cert {
namespace {

using wire::Field;
using wire::Reader;
using wire::WireType;
using wire::Writer;

// Numbers of the outer message. The details message below counts separately, so 1 is the details
// here and the name there. Both sets are part of the signed or fingerprinted bytes and cannot be
// renumbered.
constexpr uint32_t kFieldDetails = 1;
constexpr uint32_t kFieldSignature = 2;

constexpr uint32_t kFieldName = 1;
constexpr uint32_t kFieldIps = 2;
constexpr uint32_t kFieldSubnets = 3;
constexpr uint32_t kFieldGroups = 4;
constexpr uint32_t kFieldNotBefore = 5;
constexpr uint32_t kFieldNotAfter = 6;
constexpr uint32_t kFieldPublicKey = 7;
constexpr uint32_t kFieldIsCA = 8;
constexpr uint32_t kFieldIssuer = 9;
constexpr uint32_t kFieldCurve = 100;

// The decoded message before it becomes a certificate.
struct rawDetails {
  std::string name;
  // Flat list of pairs, address then netmask, so two entries make one network; subnets has the
  // same layout.
  std::vector<uint32_t> ips;
  std::vector<uint32_t> subnets;
  std::vector<std::string> groups;
  int64_t notBefore = 0;
  int64_t notAfter = 0;
  Bytes publicKey;
  bool isCA = false;
  // Raw fingerprint bytes here; Details holds the same value as hex text.
  Bytes issuer;
  int32_t curve = 0;
};

Result<std::vector<uint32_t>> packPrefixes(const std::vector<Prefix>& prefixes) {
  std::vector<uint32_t> out;
  out.reserve(prefixes.size() * 2);
  for (const auto& p : prefixes) {
    // Only IPv4 fits this encoding; validation refuses anything else before it gets here.
    if (!p.IsValid() || !p.addr().Is4()) return Errorf("invalid network for a version 1 certificate: {}", p);
    out.push_back(p.addr().V4Uint32());
    // Shifting a 32-bit value by 32 is undefined, so a /0 gets its zero mask separately. For a /24
    // the shift is 8 and the mask is 0xFFFFFF00.
    out.push_back(p.bits() == 0 ? 0 : ~uint32_t{0} << (32 - p.bits()));
  }
  return out;
}

// Leading one bits of a contiguous netmask; 0 for a mask with holes.
int maskBits(uint32_t mask) {
  int ones = std::countl_one(mask);
  // For 0xFFFF0000 the 16 leading ones are shifted out, nothing remains and the result is 16. For
  // 0xFF00FF00, shifting out 8 ones leaves 0x00FF0000, so the result is 0. The test for ones < 32
  // keeps a full mask from being shifted by 32.
  if (ones < 32 && (mask << ones) != 0) return 0;
  return ones;
}

std::vector<Prefix> unpackPrefixes(const std::vector<uint32_t>& pairs) {
  std::vector<Prefix> out;
  out.reserve(pairs.size() / 2);
  // The bound skips a last entry without a partner; unmarshalCertificateV1 has already refused odd
  // lists by then.
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    out.emplace_back(Addr::FromV4Uint32(pairs[i]), maskBits(pairs[i + 1]));
  }
  return out;
}

// proto3 decoding: later scalars replace earlier ones, repeated fields append, a field with an
// unexpected wire type is kept out as an unknown field.
Error decodeDetails(std::span<const uint8_t> in, rawDetails& d) {
  Reader r(in, "RawVelmorCertificateDetails");
  while (!r.Done()) {
    Field f;
    if (Error e = r.Next(f)) return e;
    // Copies the bytes out, so the raw struct does not depend on the input buffer. assign replaces
    // the old content, which makes the last occurrence of a field win.
    auto bytesField = [&](auto& dst) -> Error {
      std::span<const uint8_t> b;
      if (Error e = r.Bytes(b)) return e;
      dst.assign(b.begin(), b.end());
      return Error();
    };
    uint64_t v = 0;
    bool isVarint = f.type == WireType::kVarint;
    bool isBytes = f.type == WireType::kBytes;
    Error e;
    if (f.number == static_cast<int32_t>(kFieldName) && isBytes) {
      e = bytesField(d.name);
    } else if (f.number == static_cast<int32_t>(kFieldIps) && (isBytes || isVarint)) {
      // Both forms of a repeated number are accepted: packed into one bytes field, or one varint
      // per field.
      e = r.RepeatedVarint32(f, "Ips", d.ips);
    } else if (f.number == static_cast<int32_t>(kFieldSubnets) && (isBytes || isVarint)) {
      e = r.RepeatedVarint32(f, "Subnets", d.subnets);
    } else if (f.number == static_cast<int32_t>(kFieldGroups) && isBytes) {
      std::string g;
      e = bytesField(g);
      // The group is appended even when reading it failed; the shared check after the chain then
      // ends decoding with the error.
      d.groups.push_back(std::move(g));
    } else if (f.number == static_cast<int32_t>(kFieldNotBefore) && isVarint) {
      e = r.Varint(v);
      d.notBefore = static_cast<int64_t>(v);
    } else if (f.number == static_cast<int32_t>(kFieldNotAfter) && isVarint) {
      e = r.Varint(v);
      d.notAfter = static_cast<int64_t>(v);
    } else if (f.number == static_cast<int32_t>(kFieldPublicKey) && isBytes) {
      e = bytesField(d.publicKey);
    } else if (f.number == static_cast<int32_t>(kFieldIsCA) && isVarint) {
      e = r.Varint(v);
      // Any nonzero number means true, but encoding writes 1.
      d.isCA = v != 0;
    } else if (f.number == static_cast<int32_t>(kFieldIssuer) && isBytes) {
      e = bytesField(d.issuer);
    } else if (f.number == static_cast<int32_t>(kFieldCurve) && isVarint) {
      e = r.Varint(v);
      // Keeps the low 32 bits, which undoes the sign extension done when encoding: -1 arrives as
      // 64 one bits and becomes -1 again.
      d.curve = static_cast<int32_t>(v);
    } else {
      e = r.Skip(f);
    }
    if (e) return e;
  }
  return Error();
}

struct rawCertificate {
  // Tells a missing details message from an empty one. An empty one passes this test and is
  // refused later by validate.
  bool hasDetails = false;
  rawDetails details;
  Bytes signature;
};

Error decodeCertificate(std::span<const uint8_t> in, rawCertificate& c) {
  Reader r(in, "RawVelmorCertificate");
  while (!r.Done()) {
    Field f;
    if (Error e = r.Next(f)) return e;
    if (f.type == WireType::kBytes && (f.number == 1 || f.number == 2)) {
      std::span<const uint8_t> b;
      if (Error e = r.Bytes(b)) return e;
      if (f.number == static_cast<int32_t>(kFieldDetails)) {
        // Repeated occurrences of a message field merge into one message.
        c.hasDetails = true;
        // Every occurrence decodes into the same struct, so its lists grow and its scalars are
        // overwritten.
        if (Error e = decodeDetails(b, c.details)) return e;
      } else {
        c.signature.assign(b.begin(), b.end());
      }
    } else if (Error e = r.Skip(f)) {
      return e;
    }
  }
  return Error();
}

// Builds the outer message. An empty signature is left out altogether, and withPublicKey false
// gives the handshake form.
Result<Bytes> marshalCertificate(const Details& d, const Bytes& signature, bool withPublicKey) {
  auto details = marshalDetailsV1(d, withPublicKey);
  if (!details) return details;
  Bytes out;
  Writer w(out);
  w.BytesField(kFieldDetails, *details);
  if (!signature.empty()) w.BytesField(kFieldSignature, signature);
  return out;
}

}  // namespace

// Produces the bytes that the signature covers. Fields go out in ascending number, and empty or
// zero single values are omitted, as proto3 does. Fails when a network is not IPv4 or the issuer
// is not valid hex.
Result<Bytes> marshalDetailsV1(const Details& d, bool withPublicKey) {
  auto ips = packPrefixes(d.networks);
  if (!ips) return ips.error();
  auto subnets = packPrefixes(d.unsafeNetworks);
  if (!subnets) return subnets.error();
  auto issuer = HexDecode(d.issuer);
  if (!issuer) return issuer.error();

  Bytes out;
  Writer w(out);
  if (!d.name.empty()) w.StringField(kFieldName, d.name);
  w.PackedVarints(kFieldIps, *ips);
  w.PackedVarints(kFieldSubnets, *subnets);
  // Elements of a repeated field are written even when empty, since leaving one out would change
  // the list.
  for (const auto& g : d.groups) w.StringField(kFieldGroups, g);
  int64_t nb = d.notBefore.time_since_epoch().count();
  int64_t na = d.notAfter.time_since_epoch().count();
  // Whole seconds since 1970. A time before that is negative, and the cast to unsigned turns it
  // into a ten-byte varint, which decodeDetails casts back.
  if (nb != 0) w.VarintField(kFieldNotBefore, static_cast<uint64_t>(nb));
  if (na != 0) w.VarintField(kFieldNotAfter, static_cast<uint64_t>(na));
  if (withPublicKey && !d.publicKey.empty()) w.BytesField(kFieldPublicKey, d.publicKey);
  if (d.isCA) w.VarintField(kFieldIsCA, 1);
  if (!issuer->empty()) w.BytesField(kFieldIssuer, *issuer);
  // Enums are int32 on the wire; negative values are sign-extended to ten bytes.
  if (d.curve != Curve::CURVE25519) {
    w.VarintField(kFieldCurve, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(d.curve))));
  }
  return out;
}

// An empty publicKey means the encoding must hold the key; otherwise the encoding must lack it and
// the given key is filled in. The signature is only stored here; verifying it is left to
// CheckSignature.
Result<CertificatePtr> unmarshalCertificateV1(std::span<const uint8_t> b, std::span<const uint8_t> publicKey) {
  if (b.empty()) return Error::New("nil byte array");
  rawCertificate rc;
  if (Error e = decodeCertificate(b, rc)) return e;
  if (!rc.hasDetails) return Error::New("encoded Details was nil");
  rawDetails& rd = rc.details;
  // Must come before unpackPrefixes, which would silently drop the unpaired entry.
  if (rd.ips.size() % 2 != 0) return Error::New("encoded IPs should be in pairs, an odd number was found");
  if (rd.subnets.size() % 2 != 0) return Error::New("encoded Subnets should be in pairs, an odd number was found");

  Details d;
  d.name = std::move(rd.name);
  d.groups = std::move(rd.groups);
  d.notBefore = Time(std::chrono::seconds(rd.notBefore));
  d.notAfter = Time(std::chrono::seconds(rd.notAfter));
  d.isCA = rd.isCA;
  // Numbers outside the enumeration are kept, not refused; CheckSignature and VerifyPrivateKey
  // then fail for them.
  d.curve = static_cast<Curve>(rd.curve);
  d.issuer = HexEncode(rd.issuer);
  if (!publicKey.empty()) {
    // Two sources for the key are refused even if they agree, so there is no question of which one
    // counts.
    if (!rd.publicKey.empty()) return Error::New("certificate has unexpected pubkey present");
    d.publicKey.assign(publicKey.begin(), publicKey.end());
  } else {
    d.publicKey = std::move(rd.publicKey);
  }
  d.networks = unpackPrefixes(rd.ips);
  d.unsafeNetworks = unpackPrefixes(rd.subnets);

  auto c = std::make_unique<certificateV1>(std::move(d), std::move(rc.signature));
  // Runs on the finished object; on failure the unique_ptr frees it and the caller sees only the
  // error.
  if (Error e = c->validate()) return e;
  return CertificatePtr(std::move(c));
}

// Checks contents only, not signature or expiry. The key comes first because its failure has an
// error object of its own, while the others share the ErrInvalidCertificateProperties kind. A CA
// may have no networks at all.
Error certificateV1::validate() const {
  if (d_.publicKey.empty()) return kErrInvalidPublicKey;
  if (!d_.isCA && d_.networks.empty()) {
    return invalidProperties("non-CA certificates must contain exactly one network");
  }
  for (const auto& n : d_.networks) {
    if (!n.IsValid() || !n.addr().IsValid()) return invalidProperties("invalid network: {}", n);
    if (n.addr().Is6()) return invalidProperties("certificate may not contain IPv6 networks: {}", n);
    if (n.addr().IsUnspecified()) {
      return invalidProperties("non-CA certificates must not use the zero address as a network: {}", n);
    }
  }
  for (const auto& n : d_.unsafeNetworks) {
    if (!n.IsValid() || !n.addr().IsValid()) return invalidProperties("invalid unsafe network: {}", n);
    if (n.addr().Is6()) return invalidProperties("certificate may not contain IPv6 unsafe networks: {}", n);
  }
  return Error();
}

// Encodes the details again and verifies over that. Unknown fields dropped while decoding are
// therefore not covered, and a certificate signed with them does not verify. The algorithm follows
// this certificate's own curve, so caPublicKey must be a key of that curve. Failed encoding and
// unknown curves count as a mismatch.
bool certificateV1::CheckSignature(std::span<const uint8_t> caPublicKey) const {
  auto signed_ = marshalDetailsV1(d_);
  if (!signed_) return false;
  switch (d_.curve) {
    case cert::Curve::CURVE25519:
      return crypto::Ed25519Verify(caPublicKey, *signed_, signature_);
    case cert::Curve::P256:
      return crypto::P256Verify(caPublicKey, *signed_, signature_);
  }
  return false;
}

Result<Bytes> certificateV1::Marshal() const { return marshalCertificate(d_, signature_, true); }

// The receiver passes the missing key to unmarshalCertificateV1 as its publicKey argument.
Result<Bytes> certificateV1::MarshalForHandshakes() const { return marshalCertificate(d_, signature_, false); }

Result<std::string> certificateV1::MarshalPEM() const {
  auto b = Marshal();
  if (!b) return b.error();
  return EncodePEM(kCertificateBanner, *b);
}

Result<std::string> certificateV1::Fingerprint() const {
  auto b = Marshal();
  if (!b) return b.error();
  // The hash covers the public key and the signature too, so the same details under another valid
  // signature have another fingerprint.
  return HexEncode(crypto::Sha256({*b}));
}

Error certificateV1::VerifyPrivateKey(cert::Curve curve, std::span<const uint8_t> key) const {
  if (curve != d_.curve) return Error::New("curve in cert and private key supplied don't match");
  // Static, so every mismatch returns the same object and can be compared by identity.
  static const Error kMismatch = Error::Sentinel("public key in cert and private key supplied don't match");
  if (d_.isCA) {
    switch (curve) {
      case cert::Curve::CURVE25519:
        if (key.size() != crypto::kEd25519PrivateKeySize) {
          return Error::New("key was not 64 bytes, is invalid ed25519 private key");
        }
        // A 64-byte Ed25519 private key ends with its 32-byte public key, so that half is
        // compared. The size test comes first because the comparison reads 32 bytes from both
        // sides.
        if (d_.publicKey.size() != 32 || CRYPTO_memcmp(key.data() + 32, d_.publicKey.data(), 32) != 0) {
          return kMismatch;
        }
        return Error();
      case cert::Curve::P256: {
        auto pub = crypto::P256PublicKey(key);
        if (!pub) return Error::Wrap("cannot parse private key as P256", pub.error());
        return *pub == d_.publicKey ? Error() : kMismatch;
      }
    }
    return Errorf("invalid curve: {}", curve);
  }
  Result<Bytes> pub = Bytes{};
  // A node's key is for key agreement, so on CURVE25519 the public key is derived with X25519
  // instead of being read from the private key.
  switch (curve) {
    case cert::Curve::CURVE25519:
      pub = crypto::X25519PublicKey(key);
      break;
    case cert::Curve::P256:
      pub = crypto::P256PublicKey(key);
      break;
    default:
      return Errorf("invalid curve: {}", curve);
  }
  if (!pub) return pub.error();
  return *pub == d_.publicKey ? Error() : kMismatch;
}

Result<std::string> certificateV1::MarshalJSON() const {
  // Formatting a time can fail, and then no JSON is produced at all, unlike a failed fingerprint
  // below.
  auto nb = FormatTimeJSON(d_.notBefore);
  if (!nb) return nb.error();
  auto na = FormatTimeJSON(d_.notAfter);
  if (!na) return na.error();
  nlohmann::json details = {
      {"name", d_.name},
      {"networks", PrefixesJSON(d_.networks)},
      {"unsafeNetworks", PrefixesJSON(d_.unsafeNetworks)},
      {"groups", d_.groups},
      {"notBefore", *nb},
      {"notAfter", *na},
      {"publicKey", HexEncode(d_.publicKey)},
      {"isCa", d_.isCA},
      {"issuer", d_.issuer},
      {"curve", CurveName(d_.curve)},
  };
  // The version-1 fingerprint only fails when encoding fails, which shows as an empty text.
  auto fp = Fingerprint();
  nlohmann::json j = {
      {"details", std::move(details)},
      {"fingerprint", fp ? *fp : std::string()},
      {"signature", HexEncode(signature_)},
      {"version", 1},
  };
  // Compact form; String parses this text again to print it indented.
  return DumpJSON(j, false);
}

}  // namespace tovek::velmor::cert
