// Decodes arbitrary bytes as each control message. Whatever decodes must encode to bytes that
// decode to the same message (encoding normalises packing and field order).
#include <cstdint>
#include <cstdlib>

#include "velmor/messages/messages.h"

namespace {

template <class M>
void roundTrip(const uint8_t* data, size_t size) {
  M m;
  if (m.Unmarshal({data, size})) return;
  auto b = m.Marshal();
  if (!b || b->size() != m.Size()) std::abort();
  M again;
  if (again.Unmarshal(*b) || !(again == m)) std::abort();
  (void)m.String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tovek::velmor::messages;
  roundTrip<VelmorMeta>(data, size);
  roundTrip<VelmorControl>(data, size);
  roundTrip<VelmorPing>(data, size);
  VelmorMetaDetails d;
  if (!d.Unmarshal({data, size})) {
    (void)d.GetVpnAddrAndVersion();
    (void)d.GetRelays();
    for (const auto& v : d.V6AddrPorts) (void)protoV6AddrPortToNetAddrPort(v);
    for (const auto& v : d.V4AddrPorts) (void)protoV4AddrPortToNetAddrPort(v);
  }
  return 0;
}
