// Random values of one sign-in: the PKCE code verifier and its S256 challenge (RFC 7636), and the
// `state` and `nonce` texts.
#pragma once

#include <string>
#include <string_view>

namespace tovek::auth {

// 24 bytes from the system's cryptographic random source as unpadded base64url (32 characters).
std::string randomString();

// 32 random bytes as unpadded base64url (43 characters).
std::string NewCodeVerifier();

// base64url(SHA-256(verifier)), unpadded.
std::string S256Challenge(std::string_view verifier);

}  // namespace tovek::auth
