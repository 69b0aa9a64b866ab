// Any input either parses as a header that encodes back to the same bytes (reserved as zero) or
// is refused as too short.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "velmor/header/header.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovek::velmor::header;
  H h;
  auto err = h.Parse({data, size});
  if (size < kLen) {
    if (!err) std::abort();
    return 0;
  }
  if (err) std::abort();
  uint8_t out[kLen];
  auto enc = Encode(out, &h);
  if (!enc) std::abort();
  uint8_t want[kLen];
  std::memcpy(want, data, kLen);
  want[2] = want[3] = 0;
  if (std::memcmp(out, want, kLen) != 0) std::abort();
  (void)h.String();
  (void)h.MarshalJSON();
  return 0;
}
