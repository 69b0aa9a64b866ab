/*
 * Converts version-2 certificates between DER and Details, and checks their contents, signatures
 * and private keys. Decoding splits the outer SEQUENCE, keeps the details element byte for byte,
 * parses that same element into Details, and runs validate() before a certificate is handed out.
 * Marshalling, signature checks and fingerprints then work from the stored bytes, while only
 * marshalDetailsV2 encodes from a Details value. validate() may reorder the network lists in d_,
 * so their order can differ from the one in rawDetails_. Recombine is the entry point for the
 * handshake form, where the caller supplies the public key and curve.
 */
#include "velmor/cert/cert_v2.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "velmor/cert/cert_v1.h"
#include "velmor/cert/crypto.h"
#include "velmor/cert/encoding.h"
#include "velmor/wire/der.h"

namespace tovek::velmor::cert {
namespace {

namespace der = wire::der;

// Context-specific DER tags: 0x80 marks the class, 0x20 a constructed element, and the low bits
// hold the number. So 0xA0 is constructed [0] and 0x83 is primitive [3].
constexpr uint8_t kTagDetails = 0xA0;
constexpr uint8_t kTagCurve = 0x81;
constexpr uint8_t kTagPublicKey = 0x82;
constexpr uint8_t kTagSignature = 0x83;

// Numbering starts again inside the details element, so these tags are only meaningful to a reader
// opened on its content.
constexpr uint8_t kTagName = 0x80;
constexpr uint8_t kTagNetworks = 0xA1;
constexpr uint8_t kTagUnsafeNetworks = 0xA2;
constexpr uint8_t kTagGroups = 0xA3;
constexpr uint8_t kTagIsCA = 0x84;
constexpr uint8_t kTagNotBefore = 0x85;
constexpr uint8_t kTagNotAfter = 0x86;
constexpr uint8_t kTagIssuer = 0x87;

// unmarshalDetails counts bytes here, not characters, so a UTF-8 name with multi-byte characters
// reaches the limit sooner.
constexpr size_t kMaxNameLength = 253;
constexpr size_t kMaxNetworkLength = 17;  // 16 address bytes and the prefix length

using Span = std::span<const uint8_t>;

bool readNetworks(Span content, std::vector<Prefix>& out) {
  der::Reader r(content);
  while (!r.Empty()) {
    Span s;
    if (!r.Read(der::kTagOctetString, s) || s.empty() || s.size() > kMaxNetworkLength) return false;
    // The emptiness test above keeps size() - 1 from wrapping around. A one-byte string leaves
    // addrBytes empty and `a` at its default.
    Span addrBytes = s.first(s.size() - 1);
    int bits = s.back();
    Addr a;
    if (!addrBytes.empty()) {
      auto parsed = Addr::FromSlice(addrBytes);
      if (!parsed) return false;
      a = *parsed;
    }
    // An empty address or an overlong length makes an invalid prefix, which validation refuses
    // with a precise message.
    out.emplace_back(a, bits);
  }
  return true;
}

// One empty group name fails the whole list, and with it the certificate.
bool readGroups(Span content, std::vector<std::string>& out) {
  der::Reader r(content);
  while (!r.Empty()) {
    Span s;
    if (!r.Read(der::kTagUTF8String, s) || s.empty()) return false;
    out.emplace_back(s.begin(), s.end());
  }
  return true;
}

// Decodes the details element (tag and all). False on anything that is not this DER form.
bool unmarshalDetails(Span raw, Details& d) {
  // The caller passes the element with its header, so the details tag has to be opened here before
  // the fields can be read.
  der::Reader outer(raw);
  Span content;
  if (!outer.Read(kTagDetails, content) || content.empty()) return false;
  der::Reader r(content);

  Span name;
  if (!r.Read(kTagName, name) || name.empty() || name.size() > kMaxNameLength) return false;
  d.name.assign(name.begin(), name.end());

  // The reader only moves forward, so the calls must follow the order in which marshalDetailsV2
  // writes the fields. `present` is set anew by each optional read and must be tested before the
  // next one.
  Span s;
  bool present = false;
  if (!r.ReadOptional(kTagNetworks, s, present) || (present && !readNetworks(s, d.networks))) return false;
  if (!r.ReadOptional(kTagUnsafeNetworks, s, present) || (present && !readNetworks(s, d.unsafeNetworks))) {
    return false;
  }
  if (!r.ReadOptional(kTagGroups, s, present) || (present && !readGroups(s, d.groups))) return false;
  if (!r.ReadOptional(kTagIsCA, s, present)) return false;
  // Any non-zero byte counts as true, although marshalDetailsV2 writes 0xFF. Without the element,
  // d.isCA keeps the value it came in with.
  if (present) {
    if (s.size() != 1) return false;
    d.isCA = s[0] != 0;
  }

  // Both times are mandatory, so the encoder writes them even when they are zero.
  int64_t nb = 0, na = 0;
  if (!r.ReadInt64(kTagNotBefore, nb) || !r.ReadInt64(kTagNotAfter, na)) return false;
  d.notBefore = Time(std::chrono::seconds(nb));
  d.notAfter = Time(std::chrono::seconds(na));

  if (!r.ReadOptional(kTagIssuer, s, present)) return false;
  // The issuer is raw bytes on the wire and hex text in Details; marshalDetailsV2 does the
  // reverse.
  if (present) d.issuer = HexEncode(s);
  return true;
}

// An empty list writes no element, which the decoder reads as absent. All prefixes are checked
// before the element is opened, so an error leaves the writer as it was.
Error writeNetworks(der::Writer& w, uint8_t tag, const std::vector<Prefix>& nets, std::string_view what) {
  if (nets.empty()) return Error();
  for (const auto& n : nets) {
    if (!n.IsValid()) return Error::Wrap(fmt::format("unable to marshal {}", what), Errorf("invalid Prefix"));
  }
  w.Constructed(tag, [&](der::Writer& in) {
    for (const auto& n : nets) {
      const Addr a = n.addr();
      Bytes b(a.Bytes().begin(), a.Bytes().end());
      b.push_back(static_cast<uint8_t>(n.bits()));
      in.Element(der::kTagOctetString, b);
    }
  });
  return Error();
}

// Sorts `nets` (IPv4 before IPv6, then address bytes, then length) and refuses equal neighbours.
Error sortNetworks(std::vector<Prefix>& nets) {
  // Sorting brings equal prefixes together, so comparing neighbours finds every duplicate in one
  // pass. Lists of zero or one entry skip the loop.
  std::sort(nets.begin(), nets.end());
  for (size_t i = 1; i < nets.size(); ++i) {
    if (nets[i] == nets[i - 1]) return invalidProperties("duplicate network detected: {}", nets[i]);
  }
  return Error();
}

// A null publicKey selects the handshake form, which leaves out both the curve and the key.
// Otherwise the curve byte is written only when it is not CURVE25519, and the decoder fills that
// gap with its `curve` argument.
Result<Bytes> marshalCertificate(const Bytes& rawDetails, Curve curve, const Bytes* publicKey, const Bytes& sig) {
  if (rawDetails.empty()) return Error::New("empty rawDetails not allowed");
  der::Writer w;
  w.Constructed(der::kTagSequence, [&](der::Writer& in) {
    // rawDetails already has its own tag and length, so it goes in untouched; wrapping or
    // re-encoding it would change the bytes the signature covers.
    in.Raw(rawDetails);
    if (publicKey != nullptr && curve != Curve::CURVE25519) {
      const uint8_t c = static_cast<uint8_t>(curve);
      in.Element(kTagCurve, Span(&c, 1));
    }
    if (publicKey != nullptr && !publicKey->empty()) in.Element(kTagPublicKey, *publicKey);
    in.Element(kTagSignature, sig);
  });
  return std::move(w).Bytes();
}

}  // namespace

Result<Bytes> marshalDetailsV2(const Details& d) {
  Bytes issuer;
  // Decoded before any writing starts, so bad hex is reported without building the rest.
  if (!d.issuer.empty()) {
    auto b = HexDecode(d.issuer);
    if (!b) return Error::Wrap("failed to decode issuer", b.error());
    issuer = std::move(*b);
  }
  der::Writer w;
  Error err;
  w.Constructed(kTagDetails, [&](der::Writer& in) {
    in.Element(kTagName, Span(reinterpret_cast<const uint8_t*>(d.name.data()), d.name.size()));
    // The callback has no way to return an error, so failures are parked in `err` and checked
    // after the element is closed. The `!err` test on the next call keeps the first failure from
    // being replaced by a later one.
    if (Error e = writeNetworks(in, kTagNetworks, d.networks, "network")) err = e;
    if (Error e = writeNetworks(in, kTagUnsafeNetworks, d.unsafeNetworks, "unsafe network"); e && !err) err = e;
    if (!d.groups.empty()) {
      in.Constructed(kTagGroups, [&](der::Writer& g) {
        for (const auto& s : d.groups) {
          g.Element(der::kTagUTF8String, Span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
        }
      });
    }
    // False is expressed by leaving the element out; 0xFF is the one encoding DER allows for true.
    if (d.isCA) {
      const uint8_t t = 0xFF;
      in.Element(kTagIsCA, Span(&t, 1));
    }
    in.Int64(kTagNotBefore, d.notBefore.time_since_epoch().count());
    in.Int64(kTagNotAfter, d.notAfter.time_since_epoch().count());
    if (!issuer.empty()) in.Element(kTagIssuer, issuer);
  });
  if (err) return err;
  return std::move(w).Bytes();
}

Result<CertificatePtr> unmarshalCertificateV2(std::span<const uint8_t> b, std::span<const uint8_t> publicKey,
                                              Curve curve) {
  // The size limit is applied before any parsing, which bounds the work and the copies made below.
  if (b.empty() || b.size() > kMaxCertificateV2Size) return kErrBadFormat;
  der::Reader input(b);
  Span content;
  if (!input.Read(der::kTagSequence, content) || content.empty()) return kErrBadFormat;
  der::Reader r(content);

  Span rawDetails;
  // ReadElement returns the element including its header, unlike Read. Those exact bytes are what
  // was signed, and unmarshalDetails expects the header too.
  if (!r.ReadElement(kTagDetails, rawDetails) || rawDetails.empty()) return kErrBadFormat;

  Span s;
  bool present = false;
  if (!r.ReadOptional(kTagCurve, s, present)) return kErrBadFormat;
  // A curve byte in the encoding overrides the caller's value, which is why Recombine compares the
  // curve again afterwards.
  if (present) {
    if (s.size() != 1) return kErrBadFormat;
    curve = static_cast<Curve>(s[0]);
  }

  Details d;
  // In the handshake form the key must come only from the caller, so an embedded one is refused
  // rather than ignored. Since signedBytes() includes the key, the signature verifies only for the
  // key passed in.
  if (!publicKey.empty()) {
    if (r.PeekTag(kTagPublicKey)) return Error::New("certificate has unexpected pubkey present");
    d.publicKey.assign(publicKey.begin(), publicKey.end());
  } else {
    if (!r.ReadOptional(kTagPublicKey, s, present)) return kErrBadFormat;
    if (present) d.publicKey.assign(s.begin(), s.end());
  }
  if (d.publicKey.empty()) return kErrBadFormat;

  Span sig;
  if (!r.Read(kTagSignature, sig) || sig.empty()) return kErrBadFormat;

  // unmarshalDetails leaves publicKey and curve alone, so the key stored in `d` above survives
  // this call.
  if (!unmarshalDetails(rawDetails, d)) return kErrBadFormat;
  d.curve = curve;

  // rawDetails and sig are views into `b`; copying them lets the certificate outlive the input
  // buffer.
  auto c = std::make_unique<certificateV2>(std::move(d), Bytes(rawDetails.begin(), rawDetails.end()),
                                           Bytes(sig.begin(), sig.end()));
  if (Error e = c->validate()) return e;
  return CertificatePtr(std::move(c));
}

// Runs on the networks first because the unsafe-network rules need to know which address families
// were assigned. It is not const since it sorts both lists, and an error can leave them partly
// processed.
Error certificateV2::validate() {
  if (d_.publicKey.empty()) return kErrInvalidPublicKey;
  if (!d_.isCA && d_.networks.empty()) return invalidProperties("non-CA certificate must contain at least 1 network");

  bool hasV4 = false, hasV6 = false;
  for (const auto& n : d_.networks) {
    Addr a = n.addr();
    if (!n.IsValid() || !a.IsValid()) return invalidProperties("invalid network: {}", n);
    if (a.IsUnspecified()) {
      return invalidProperties("non-CA certificates must not use the zero address as a network: {}", n);
    }
    if (a.HasZone()) return invalidProperties("networks may not contain zones: {}", n);
    if (a.Is4In6()) return invalidProperties("4in6 networks are not allowed: {}", n);
    hasV4 = hasV4 || a.Is4();
    hasV6 = hasV6 || a.Is6();
  }
  if (Error e = sortNetworks(d_.networks)) return e;

  for (const auto& n : d_.unsafeNetworks) {
    Addr a = n.addr();
    if (!n.IsValid() || !a.IsValid()) return invalidProperties("invalid unsafe network: {}", n);
    if (a.HasZone()) return invalidProperties("unsafe networks may not contain zones: {}", n);
    if (!d_.isCA) {
      if (a.Is4() && !hasV4) return invalidProperties("IPv4 unsafe networks require an IPv4 address assignment: {}", n);
      if (a.Is6() && !hasV6) return invalidProperties("IPv6 unsafe networks require an IPv6 address assignment: {}", n);
    }
  }
  return sortNetworks(d_.unsafeNetworks);
}

Bytes certificateV2::signedBytes() const {
  Bytes b;
  b.reserve(rawDetails_.size() + 1 + d_.publicKey.size());
  b.insert(b.end(), rawDetails_.begin(), rawDetails_.end());
  // The curve byte is always part of the signed message, even for CURVE25519, where the encoding
  // leaves it out.
  b.push_back(static_cast<uint8_t>(d_.curve));
  b.insert(b.end(), d_.publicKey.begin(), d_.publicKey.end());
  return b;
}

bool certificateV2::CheckSignature(std::span<const uint8_t> caPublicKey) const {
  if (rawDetails_.empty()) return false;
  Bytes msg = signedBytes();
  // The certificate's own curve picks the algorithm, so the CA key must be of the matching kind:
  // Ed25519 for CURVE25519, ECDSA for P256.
  switch (d_.curve) {
    case cert::Curve::CURVE25519:
      return crypto::Ed25519Verify(caPublicKey, msg, signature_);
    case cert::Curve::P256:
      return crypto::P256Verify(caPublicKey, msg, signature_);
  }
  // Reached for a curve value without a case above; such a certificate does not verify.
  return false;
}

// Hashes the signedBytes() sequence plus the signature, so signing the same details again with a
// different signature gives a new fingerprint. A recombined handshake certificate has the same
// fingerprint as its full form, since the key and curve are back in place.
Result<std::string> certificateV2::Fingerprint() const {
  if (rawDetails_.empty()) return Error::New("certificate did not contain details");
  const uint8_t c = static_cast<uint8_t>(d_.curve);
  return HexEncode(crypto::Sha256({rawDetails_, Span(&c, 1), d_.publicKey, signature_}));
}

Result<Bytes> certificateV2::Marshal() const { return marshalCertificate(rawDetails_, d_.curve, &d_.publicKey, signature_); }

Result<Bytes> certificateV2::MarshalForHandshakes() const {
  return marshalCertificate(rawDetails_, d_.curve, nullptr, signature_);
}

Result<std::string> certificateV2::MarshalPEM() const {
  auto b = Marshal();
  if (!b) return b.error();
  return EncodePEM(kCertificateV2Banner, *b);
}

Error certificateV2::VerifyPrivateKey(cert::Curve curve, std::span<const uint8_t> key) const {
  if (curve != d_.curve) return kErrPublicPrivateCurveMismatch;
  Bytes pub;
  // A CURVE25519 CA key is an Ed25519 key in the 64-byte form, whose last 32 bytes are the public
  // key, so they are compared directly. Both sizes are tested first because CRYPTO_memcmp reads 32
  // bytes from each side.
  if (d_.isCA && curve == cert::Curve::CURVE25519) {
    if (key.size() != crypto::kEd25519PrivateKeySize) return kErrInvalidPrivateKey;
    if (d_.publicKey.size() != 32 || CRYPTO_memcmp(key.data() + 32, d_.publicKey.data(), 32) != 0) {
      return kErrPublicPrivateKeyMismatch;
    }
    return Error();
  }
  // The empty value is only a placeholder: every branch below either replaces it or returns.
  Result<Bytes> derived = Bytes{};
  if (curve == cert::Curve::P256) {
    derived = crypto::P256PublicKey(key);
  } else if (curve == cert::Curve::CURVE25519) {
    derived = crypto::X25519PublicKey(key);
  } else {
    return Errorf("invalid curve: {}", curve);
  }
  if (!derived) return kErrInvalidPrivateKey;
  return *derived == d_.publicKey ? Error() : kErrPublicPrivateKeyMismatch;
}

Result<std::string> certificateV2::MarshalJSON() const {
  // These three steps can fail, so they run before the JSON is built, where an error could no
  // longer be returned cleanly.
  auto fp = Fingerprint();
  if (!fp) return fp.error();
  auto nb = FormatTimeJSON(d_.notBefore);
  if (!nb) return nb.error();
  auto na = FormatTimeJSON(d_.notAfter);
  if (!na) return na.error();
  nlohmann::json details = {
      {"name", d_.name},
      {"networks", PrefixesJSON(d_.networks)},
      {"unsafeNetworks", PrefixesJSON(d_.unsafeNetworks)},
      {"groups", d_.groups},
      {"isCa", d_.isCA},
      {"notBefore", *nb},
      {"notAfter", *na},
      {"issuer", d_.issuer},
  };
  nlohmann::json j = {
      {"details", std::move(details)},
      {"version", 2},
      {"publicKey", HexEncode(d_.publicKey)},
      {"curve", CurveName(d_.curve)},
      {"fingerprint", *fp},
      {"signature", HexEncode(signature_)},
  };
  return DumpJSON(j, false);
}

Result<CertificatePtr> Recombine(Version v, std::span<const uint8_t> rawCertBytes, std::span<const uint8_t> publicKey,
                                 Curve curve) {
  if (publicKey.empty()) return Error::New("no peer static key was present");
  if (rawCertBytes.empty()) return Error::New("provided payload was empty");
  // Starting from the error means a version without a case below is reported as unknown. Both
  // pre-1 and version 1 use the version-1 decoder.
  Result<CertificatePtr> c = kErrUnknownVersion;
  switch (v) {
    case Version::kPre1:
    case Version::k1:
      c = unmarshalCertificateV1(rawCertBytes, publicKey);
      break;
    case Version::k2:
      c = unmarshalCertificateV2(rawCertBytes, publicKey, curve);
      break;
  }
  if (!c) return c;
  // The version-1 decoder is not told the expected curve, and a version-2 encoding may carry its
  // own, so the result is checked for both.
  if ((*c)->Curve() != curve) {
    return Errorf("certificate curve {} does not match expected {}", (*c)->Curve(), curve);
  }
  return c;
}

}  // namespace tovek::velmor::cert
