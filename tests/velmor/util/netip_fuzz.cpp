// Address, address-and-port and prefix parsing on arbitrary text: never crashes, and whatever
// parses prints to a text that parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "velmor/util/netip.h"

using tovek::velmor::Addr;
using tovek::velmor::AddrPort;
using tovek::velmor::Prefix;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view s(reinterpret_cast<const char*>(data), size);
  if (auto a = Addr::Parse(s)) {
    auto back = Addr::Parse(a->String());
    if (!back || *back != *a) std::abort();
    if (a->Unmap().Is4In6()) std::abort();
  }
  if (auto ap = AddrPort::Parse(s)) {
    auto back = AddrPort::Parse(ap->String());
    if (!back || *back != *ap) std::abort();
  }
  if (auto p = Prefix::Parse(s)) {
    auto back = Prefix::Parse(p->String());
    if (!back || *back != *p) std::abort();
    if (!p->Masked().Contains(p->addr()) && p->IsValid()) std::abort();
  }
  return 0;
}
