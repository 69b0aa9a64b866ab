// Small helpers the tunnel tables share: prefix membership, list text for log attributes, and
// giving back the memory of a map that emptied.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "velmor/util/netip.h"

namespace tovek::velmor {

// Whether `a` lies in any of `ranges`.
inline bool InAnyPrefix(std::span<const Prefix> ranges, const Addr& a) {
  for (const auto& p : ranges) {
    if (p.Contains(a)) return true;
  }
  return false;
}

// "[a b c]" for a list of addresses, address-and-ports or prefixes.
template <class T>
std::string ListText(std::span<const T> v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    v[i].AppendTo(out);
  }
  return out + "]";
}
template <class T, class A>
std::string ListText(const std::vector<T, A>& v) {
  return ListText(std::span<const T>(v));
}

// Replaces an empty map by a fresh one, so a table that grew and emptied gives back its buckets.
template <class M>
void FreshIfEmpty(M& m) {
  if (m.empty()) M().swap(m);
}

}  // namespace tovek::velmor
