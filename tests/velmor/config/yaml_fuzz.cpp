// The settings parser on arbitrary documents: never crashes or throws, and serialising (what
// change detection compares) never gives two different trees the same text: the tree read back
// from the serialised text either equals the original or serialises differently.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velmor/config/value.h"

using namespace tovek::velmor::config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  auto m = ParseYAML(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!m) return 0;
  Value v = Value::FromMap(*m);
  (void)v.String();
  auto text = MarshalYAML(v);
  if (!text) return 0;
  if (*MarshalYAML(v) != *text) std::abort();  // deterministic
  auto again = ParseYAML(*text);
  if (!again) return 0;
  Value w = Value::FromMap(*again);
  if (w == v) return 0;
  auto text2 = MarshalYAML(w);
  if (text2 && *text2 == *text) std::abort();
  return 0;
}
