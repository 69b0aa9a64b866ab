// Hostile IP packets through the parser and the reject builder: no crash, no read past the
// input, and every reject built is itself a packet the parser accepts.
#include <array>
#include <cstdint>
#include <cstdlib>

#include "velmor/firewall/packet.h"
#include "velmor/firewall/reject.h"

using namespace tovek::velmor::firewall;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Packet fp;
  (void)newPacket(in, true, fp);
  (void)newPacket(in, false, fp);
  static std::array<uint8_t, kMaxRejectSize> out;
  auto r = CreateRejectPacket(in, out);
  if (!r.empty()) {
    if (r.size() > out.size() || newPacket(r, true, fp)) std::abort();
  }
  return 0;
}
