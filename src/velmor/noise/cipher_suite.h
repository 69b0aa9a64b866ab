// The Noise cipher suite of a handshake: DH function, cipher function and hash (always SHA256).
// The functions are process-wide singletons; a suite is a small value of pointers to them.
#pragma once

#include <string>
#include <string_view>

#include "velmor/noise/aead.h"
#include "velmor/noise/dh.h"

namespace tovek::velmor::noise {

class CipherFunc {
 public:
  constexpr CipherFunc(AeadKind kind, std::string_view name) : kind_(kind), name_(name) {}
  AeadKind Kind() const { return kind_; }
  std::string_view Name() const { return name_; }

 private:
  AeadKind kind_;
  std::string_view name_;
};

const CipherFunc& CipherAESGCM();      // "AESGCM"
const CipherFunc& CipherChaChaPoly();  // "ChaChaPoly"

inline constexpr std::string_view kHashSHA256 = "SHA256";

struct CipherSuite {
  const DHFunc* DH = nullptr;
  const CipherFunc* Cipher = nullptr;

  // "<dh>_<cipher>_SHA256", the suite part of a protocol name.
  std::string Name() const;
};

}  // namespace tovek::velmor::noise
