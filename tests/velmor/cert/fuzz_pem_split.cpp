// Drives SplitPEM like a stream scanner over arbitrary text and decodes every token as PEM.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velmor/cert/cert.h"
#include "velmor/cert/encoding.h"

using namespace tovek::velmor::cert;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  // Feed the input in growing prefixes, the way a scanner sees a stream arrive.
  size_t start = 0, end = std::min<size_t>(size, 64);
  for (int guard = 0; guard < 100000; ++guard) {
    bool atEOF = end == size;
    auto s = SplitPEM(all.substr(start, end - start), atEOF);
    if (s.err) break;
    if (s.advance > end - start) abort();
    if (s.hasToken) {
      std::string_view rest;
      (void)DecodePEM(s.token, rest);
      (void)UnmarshalCertificateFromPEM(s.token);
      (void)UnmarshalPrivateKeyFromPEM(s.token);
    }
    start += s.advance;
    if (s.advance == 0 && !s.hasToken) {
      if (atEOF) break;
      end = std::min(size, end + 64);
    }
  }
  return 0;
}
