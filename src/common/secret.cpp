#include "common/secret.h"

#include <openssl/crypto.h>

namespace tovek {

void WipeBytes(std::span<uint8_t> b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  // The lengths are not secret (a state or nonce has a fixed length); only the contents are.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tovek
