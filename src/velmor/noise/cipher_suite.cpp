/*
 * Provides the two cipher descriptors as shared constants and builds a suite's name, such as
 * 25519_AESGCM_SHA256; a null member simply adds no text.
 */
#include "velmor/noise/cipher_suite.h"

namespace tovek::velmor::noise {

const CipherFunc& CipherAESGCM() {
  static constexpr CipherFunc f(AeadKind::AESGCM, "AESGCM");
  return f;
}

const CipherFunc& CipherChaChaPoly() {
  static constexpr CipherFunc f(AeadKind::ChaChaPoly, "ChaChaPoly");
  return f;
}

std::string CipherSuite::Name() const {
  std::string s(DH ? DH->Name() : "");
  s += '_';
  s += Cipher ? Cipher->Name() : "";
  s += '_';
  s += kHashSHA256;
  return s;
}

}  // namespace tovek::velmor::noise
