#include "velmor/hostmap/hostmap_reader.h"

#include <bit>
#include <functional>
#include <utility>

namespace tovek::velmor {

namespace {

const HostInfoPtr kNone;

// Multiplicative hashing: the top bits of the product mix every bit of the key (the low ones
// would see only the key's low bits, and overlay addresses differ in their last bytes).
constexpr int kSetBits = std::bit_width(HostMapReader::kSets - 1);

size_t setOf(uint32_t index) { return static_cast<size_t>((index * 0x9E3779B9u) >> (32 - kSetBits)); }
size_t setOf(const Addr& a) {
  return static_cast<size_t>((static_cast<uint64_t>(VpnAddrHash{}(a)) * 0x9E3779B97F4A7C15ull) >> (64 - kSetBits));
}

}  // namespace

HostMapReader::HostMapReader(const HostMap& hm)
    : hm_(hm),
      version_(hm.Version()),
      byIndex_(std::make_unique<set<uint32_t>[]>(kSets)),
      byAddr_(std::make_unique<set<Addr>[]>(kSets)) {}

template <class K, class Eq>
const HostInfoPtr* HostMapReader::find(set<K>& s, const K& key, Eq eq) {
  if (s[0].h && eq(s[0].key, key)) return &s[0].h;
  if (s[1].h && eq(s[1].key, key)) {
    std::swap(s[0], s[1]);  // moves pointers, touches no reference count
    return &s[0].h;
  }
  return nullptr;
}

template <class K>
const HostInfoPtr& HostMapReader::keep(set<K>& s, const K& key, HostInfoPtr h) {
  if (!h) return kNone;
  s[1] = std::move(s[0]);
  s[0].key = key;
  s[0].h = std::move(h);
  return s[0].h;
}

const HostInfoPtr& HostMapReader::QueryIndex(uint32_t index) {
  revalidate();
  set<uint32_t>& s = byIndex_[setOf(index)];
  if (const HostInfoPtr* h = find(s, index, std::equal_to<uint32_t>())) return *h;
  return keep(s, index, hm_.QueryIndex(index));
}

const HostInfoPtr& HostMapReader::QueryVpnAddr(const Addr& vpnAddr) {
  revalidate();
  set<Addr>& s = byAddr_[setOf(vpnAddr)];
  if (const HostInfoPtr* h = find(s, vpnAddr, VpnAddrEqual())) return *h;
  return keep(s, vpnAddr, hm_.QueryVpnAddr(vpnAddr));
}

void HostMapReader::Flush() {
  for (size_t i = 0; i < kSets; ++i) {
    for (auto& e : byIndex_[i]) e.h.reset();
    for (auto& e : byAddr_[i]) e.h.reset();
  }
}

}  // namespace tovek::velmor
