/*
 * Builds a pool of CA certificates, keyed by fingerprint, and checks other certificates against
 * it. PEM text is split into tokens and decoded, and each CA passes through AddCA before it
 * becomes a possible signer. A first check of a certificate finds its issuer, verifies the
 * signature and the CA's limits, and returns a cached record with the fingerprints. Later checks
 * take that record, repeat the blocklist, curve and expiry tests, and compare the signer's
 * fingerprint in place of the signature.
 */
#include "velmor/cert/ca_pool.h"

#include <sstream>

#include "velmor/cert/cert_base.h"
#include "velmor/cert/cert_v1.h"
#include "velmor/cert/cert_v2.h"
#include "velmor/cert/encoding.h"

namespace tovek::velmor::cert {
namespace {

// Bounds the text buffered while looking for one token; a longer token fails the whole load.
constexpr size_t kMaxPEMToken = 65536;
constexpr size_t kReadChunk = 4096;

// True for an empty string too, so a token that ends right at its block passes.
bool onlySpace(std::string_view s) { return s.find_first_not_of(" \t\n\r\v\f") == std::string_view::npos; }

// Adds the certificate in one PEM token; kErrExpired is reported but the CA stays.
Error addToken(CAPool& pool, std::string_view token) {
  std::string_view rest;
  auto block = DecodePEM(token, rest);
  if (!block || !onlySpace(rest)) return kErrInvalidPEMBlock;
  // Starts as the error for an unknown banner, so a block of any other type falls through to it.
  Result<CertificatePtr> c = kErrInvalidCertBanner;
  if (block->type == kCertificateBanner) {
    c = unmarshalCertificateV1(block->bytes, {});
  } else if (block->type == kCertificateV2Banner) {
    c = unmarshalCertificateV2(block->bytes, {}, Curve::CURVE25519);
  }
  if (!c) return c.error();
  return pool.AddCA(std::move(*c));
}

std::unordered_set<std::string> groupSet(const Certificate& c) {
  return {c.Groups().begin(), c.Groups().end()};
}

// The first prefix of `nets` not inside any of `limits`, or nullptr.
const Prefix* outsideLimits(const std::vector<Prefix>& nets, const std::vector<Prefix>& limits) {
  for (const auto& n : nets) {
    bool inside = false;
    for (const auto& l : limits) {
      if (l.addr().BitLen() == n.addr().BitLen() && l.Contains(n.addr()) && n.bits() >= l.bits()) {
        inside = true;
        break;
      }
    }
    if (!inside) return &n;
  }
  return nullptr;
}

}  // namespace

// Alternates between splitting what is buffered and reading more. An expired CA does not stop the
// load: the pool comes back together with kErrExpired, so a caller must look at the pool as well
// as the error. Any other failure gives a null pool.
LoadedCAPool NewCAPoolFromPEMReader(std::istream& in) {
  auto pool = std::make_unique<CAPool>();
  bool expired = false;
  bool atEOF = false;
  std::string buf;
  char chunk[kReadChunk];
  for (;;) {
    SplitStep step = SplitPEM(buf, atEOF);
    if (step.err) return {nullptr, kErrInvalidPEMBlock};
    if (step.hasToken) {
      if (Error e = addToken(*pool, step.token)) {
        if (!e.Is(kErrExpired)) return {nullptr, e};
        expired = true;
      }
    }
    // Text was consumed, so the buffer is split again before more is read; one chunk may hold
    // several tokens.
    if (step.advance > 0) {
      buf.erase(0, step.advance);
      continue;
    }
    if (atEOF) break;
    if (buf.size() >= kMaxPEMToken) {
      // A full buffer is only acceptable when the stream ends right here.
      if (in.peek() == std::char_traits<char>::eof() && !in.bad()) {
        atEOF = true;
        continue;
      }
      return {nullptr, kErrInvalidPEMBlock};
    }
    // Reads no more than the room left: with 65000 bytes buffered, at most 536, so the buffer
    // never passes kMaxPEMToken.
    in.read(chunk, static_cast<std::streamsize>(std::min(kReadChunk, kMaxPEMToken - buf.size())));
    buf.append(chunk, static_cast<size_t>(in.gcount()));
    if (in.bad()) return {nullptr, kErrInvalidPEMBlock};
    // A short last read sets eof but still delivers bytes, which were appended above. The second
    // test ends the loop for a stream that had already failed and would yield nothing on every
    // turn.
    if (in.eof() || (in.gcount() == 0 && in.fail())) atEOF = true;
  }
  return {std::move(pool), expired ? kErrExpired : Error()};
}

LoadedCAPool NewCAPoolFromPEM(std::string_view pem) {
  std::istringstream in{std::string(pem)};
  return NewCAPoolFromPEMReader(in);
}

// Adds the first certificate and returns the text after it, so a caller can go on from there. An
// expired CA is in the pool, but the caller gets the error and not the remaining text.
Result<std::string_view> CAPool::AddCAFromPEM(std::string_view pem) {
  auto c = UnmarshalCertificateFromPEM(pem);
  if (!c) return c.error();
  if (Error e = AddCA(std::move(c->cert))) return e;
  return c->rest;
}

Error CAPool::AddCA(std::shared_ptr<const Certificate> c) {
  if (!c->IsCA()) return Error::Wrap(c->Name(), kErrNotCA);
  // A CA must verify under its own public key.
  if (!c->CheckSignature(c->PublicKey())) return Error::Wrap(c->Name(), kErrNotSelfSigned);
  auto fp = c->Fingerprint();
  if (!fp) {
    return Error::WithCause(fmt::format("could not calculate fingerprint for provided CA; error: {}; {}",
                                        fp.error().Message(), c->Name()),
                            fp.error());
  }
  auto cached = std::make_shared<CachedCertificate>();
  cached->InvertedGroups = groupSet(*c);
  cached->Fingerprint = *fp;
  cached->Certificate = c;
  // Stored before the expiry test, which is why an expired CA stays in the pool. Adding the same
  // certificate again replaces its entry.
  cas_[*fp] = std::move(cached);
  if (c->Expired(std::chrono::system_clock::now())) return Error::Wrap(c->Name(), kErrExpired);
  return Error();
}

Result<CachedCertificatePtr> CAPool::GetCAForCert(const Certificate& c) const {
  if (c.Issuer().empty()) return kErrNoIssuer;
  // A certificate's issuer field is looked up as the fingerprint of its signer.
  auto it = cas_.find(c.Issuer());
  if (it == cas_.end()) return kErrCaNotFound;
  return it->second;
}

std::vector<std::string> CAPool::GetFingerprints() const {
  std::vector<std::string> out;
  out.reserve(cas_.size());
  for (const auto& [fp, _] : cas_) out.push_back(fp);
  return out;
}

// An empty signerFingerprint asks for the full check, signature and CA limits included. A
// non-empty one comes from an earlier full check and only has to match the CA found now. Expiry of
// both certificates is judged at `now` in either case.
Result<CachedCertificatePtr> CAPool::verify(const Certificate& c, std::chrono::system_clock::time_point now,
                                            std::string_view fingerprint, std::string_view signerFingerprint) const {
  if (IsBlocklisted(fingerprint)) return kErrBlockListed;
  auto ca = GetCAForCert(c);
  if (!ca) return ca;
  const Certificate& signer = *(*ca)->Certificate;
  if (signer.Curve() != c.Curve()) return kErrCurveMismatch;
  if (signer.Expired(now)) return kErrRootExpired;
  if (c.Expired(now)) return kErrExpired;
  if (signerFingerprint.empty()) {
    if (!c.CheckSignature(signer.PublicKey())) return kErrSignatureMismatch;
    if (Error e = CheckCAConstraints(signer, c)) return e;
  } else if (signerFingerprint != (*ca)->Fingerprint) {
    return kErrFingerprintMismatch;
  }
  return ca;
}

Result<CachedCertificatePtr> CAPool::VerifyCertificate(std::chrono::system_clock::time_point now,
                                                       std::shared_ptr<const Certificate> c) const {
  if (!c) return Error::New("no certificate");
  auto fp = c->Fingerprint();
  if (!fp) return Error::Wrap("could not calculate fingerprint to verify", fp.error());
  auto ca = verify(*c, now, *fp, "");
  if (!ca) return ca;
  // The blocklist may name either form of the certificate, so both fingerprints are tested.
  auto fp2 = CalculateAlternateFingerprint(*c);
  if (!fp2) return Error::Wrap("could not calculate alternate fingerprint to verify", fp2.error());
  if (!fp2->empty() && IsBlocklisted(*fp2)) return kErrBlockListed;

  auto cached = std::make_shared<CachedCertificate>();
  cached->InvertedGroups = groupSet(*c);
  // Moved last, since the group set and both fingerprints are computed from the certificate.
  cached->Certificate = std::move(c);
  cached->Fingerprint = std::move(*fp);
  cached->fingerprint2 = std::move(*fp2);
  cached->signerFingerprint = (*ca)->Fingerprint;
  return CachedCertificatePtr(std::move(cached));
}

Error CAPool::VerifyCachedCertificate(std::chrono::system_clock::time_point now, const CachedCertificate& c) const {
  if (!c.fingerprint2.empty() && IsBlocklisted(c.fingerprint2)) return kErrBlockListed;
  return verify(*c.Certificate, now, c.Fingerprint, c.signerFingerprint).error();
}

// An empty list on the signer means no limit of that kind. A signer with groups a and b rejects a
// certificate with group c, but accepts one with no groups. Equal validity bounds are accepted.
Error CheckCAConstraints(const Certificate& signer, const Certificate& c) {
  if (c.NotAfter() > signer.NotAfter()) return Error::New("certificate expires after signing certificate");
  if (c.NotBefore() < signer.NotBefore()) return Error::New("certificate is valid before the signing certificate");
  if (!signer.Groups().empty()) {
    for (const auto& g : c.Groups()) {
      if (std::find(signer.Groups().begin(), signer.Groups().end(), g) == signer.Groups().end()) {
        return Errorf("certificate contained a group not present on the signing ca: {}", g);
      }
    }
  }
  if (!signer.Networks().empty()) {
    if (const Prefix* p = outsideLimits(c.Networks(), signer.Networks())) {
      return Errorf("certificate contained a network assignment outside the limitations of the signing ca: {}", *p);
    }
  }
  if (!signer.UnsafeNetworks().empty()) {
    if (const Prefix* p = outsideLimits(c.UnsafeNetworks(), signer.UnsafeNetworks())) {
      return Errorf(
          "certificate contained an unsafe network assignment outside the limitations of the signing ca: {}", *p);
    }
  }
  return Error();
}

// An ECDSA signature (r, s) has a second valid form (r, n - s), which gives the same certificate
// another fingerprint. This computes that one; an empty string means the curve is not P256 and
// there is none.
Result<std::string> CalculateAlternateFingerprint(const Certificate& c) {
  if (c.Curve() != Curve::P256) return std::string();
  auto twin = Swap(c.Signature());
  if (!twin) return twin.error();
  if (twin->empty()) return Error::New("empty signature");
  // The signature is replaced on a copy, so the caller's certificate stays unchanged.
  auto copy = c.Copy();
  auto* base = dynamic_cast<certBase*>(copy.get());
  if (base == nullptr || (c.Version() != Version::k1 && c.Version() != Version::k2)) return kErrUnknownVersion;
  base->setSignature(std::move(*twin));
  return copy->Fingerprint();
}

}  // namespace tovek::velmor::cert
