// Storage and accessors both certificate encodings share. Internal to the cert library.
#pragma once

#include "velmor/cert/cert.h"

namespace tovek::velmor::cert {

class certBase : public Certificate {
 public:
  cert::Curve Curve() const override { return d_.curve; }
  const std::vector<std::string>& Groups() const override { return d_.groups; }
  bool IsCA() const override { return d_.isCA; }
  const std::string& Issuer() const override { return d_.issuer; }
  const std::string& Name() const override { return d_.name; }
  const std::vector<Prefix>& Networks() const override { return d_.networks; }
  Time NotAfter() const override { return d_.notAfter; }
  Time NotBefore() const override { return d_.notBefore; }
  const Bytes& PublicKey() const override { return d_.publicKey; }
  const Bytes& Signature() const override { return signature_; }
  const std::vector<Prefix>& UnsafeNetworks() const override { return d_.unsafeNetworks; }

  const Details& details() const { return d_; }
  // Only for building a certificate (decoding, signing, the signature twin); never after the
  // certificate has been shared.
  void setSignature(Bytes sig) { signature_ = std::move(sig); }

 protected:
  Details d_;
  Bytes signature_;
};

}  // namespace tovek::velmor::cert
