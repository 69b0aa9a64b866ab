#include "tovek/auth/pkce.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>

#include "common/oidc/jwt.h"

namespace tovek::auth {
namespace {

std::string randomBase64(size_t n) {
  std::string bytes(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1) {
    // Without a working random source no sign-in can be made safe; there is nothing to fall back to.
    std::fputs("tovek: the system's random source failed\n", stderr);
    std::abort();
  }
  return oidc::Base64URLEncode(bytes);
}

}  // namespace

std::string randomString() { return randomBase64(24); }

std::string NewCodeVerifier() { return randomBase64(32); }

std::string S256Challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return oidc::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace tovek::auth
