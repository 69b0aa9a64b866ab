// Loads arbitrary text as a CA bundle and verifies one fixed-shape certificate against it.
#include <cstddef>
#include <cstdint>
#include <sstream>

#include "velmor/cert/ca_pool.h"

using namespace tovek::velmor::cert;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  auto loaded = NewCAPoolFromPEMReader(in);
  if (!loaded.pool) return 0;
  for (const auto& [fp, ca] : loaded.pool->CAs()) {
    (void)ca->String();
    (void)loaded.pool->VerifyCertificate(std::chrono::system_clock::now(), ca->Certificate);
    (void)CalculateAlternateFingerprint(*ca->Certificate);
  }
  return 0;
}
