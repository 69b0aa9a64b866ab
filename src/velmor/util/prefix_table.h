// Longest-prefix-match tables for IPv4 and IPv6 prefixes (routes, allow lists, firewall CIDRs,
// this node's own networks).
//
// A table is built once by a `Builder` and never changes afterwards; owners that need a new
// table build one and replace the whole thing (typically an atomic shared_ptr<const ...>), so
// any number of threads may read a table without locks. Lookups allocate nothing.
//
// Inside, every prefix becomes an address interval. Prefixes nest or are disjoint, so the
// intervals flatten into a sorted list of segments, each naming its most specific prefix;
// a lookup is one binary search (IPv4 tables with many segments first narrow the search with
// an index on the top 16 bits). Each entry also names the next less specific prefix that
// contains it, so every containing prefix can be visited without searching again.
//
// An IPv4-mapped IPv6 address is looked up as the IPv6 address it is; callers that want IPv4
// semantics unmap first. Zones are ignored.
#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "velmor/util/netip.h"

namespace tovek::velmor {

namespace prefix_table_detail {

using u128 = unsigned __int128;

inline uint32_t key4(const Addr& a) { return a.V4Uint32(); }
inline u128 key6(const Addr& a) { return (u128{a.Hi()} << 64) | a.Lo(); }

template <class K>
struct interval {
  K lo;
  K hi;
};

inline interval<uint32_t> span4(const Prefix& p) {
  uint32_t lo = p.addr().V4Uint32();
  uint32_t hostMask = p.bits() == 0 ? ~uint32_t{0} : (p.bits() == 32 ? 0 : (~uint32_t{0} >> p.bits()));
  return {lo & ~hostMask, (lo & ~hostMask) | hostMask};
}

inline interval<u128> span6(const Prefix& p) {
  u128 lo = key6(p.addr());
  u128 hostMask = p.bits() == 0 ? ~u128{0} : (p.bits() == 128 ? 0 : (~u128{0} >> p.bits()));
  return {lo & ~hostMask, (lo & ~hostMask) | hostMask};
}

// Flattens nested-or-disjoint intervals, sorted by (lo ascending, width descending), into
// segment starts and the index of the most specific interval covering each segment (-1: none).
// parents[i] receives the index of the interval that directly contains interval i (-1: none).
template <class K>
void flatten(const std::vector<interval<K>>& iv, std::vector<K>& starts, std::vector<int32_t>& idx,
             std::vector<int32_t>& parents) {
  constexpr K kMax = ~K{0};
  starts.clear();
  idx.clear();
  parents.assign(iv.size(), -1);
  std::vector<int32_t> stack;
  K pos = 0;
  bool done = false;  // pos went past kMax
  auto emit = [&](K from, int32_t who) {
    if (!idx.empty() && idx.back() == who) return;  // merge with the previous segment
    starts.push_back(from);
    idx.push_back(who);
  };
  auto closeTop = [&] {
    int32_t top = stack.back();
    stack.pop_back();
    if (!done) {
      emit(pos, top);
      if (iv[top].hi == kMax) {
        done = true;
      } else {
        pos = iv[top].hi + 1;
      }
    }
  };
  for (size_t i = 0; i < iv.size(); ++i) {
    while (!stack.empty() && iv[stack.back()].hi < iv[i].lo) closeTop();
    int32_t top = stack.empty() ? -1 : stack.back();
    if (pos < iv[i].lo) {
      emit(pos, top);
      pos = iv[i].lo;
    }
    parents[i] = top;
    stack.push_back(static_cast<int32_t>(i));
  }
  while (!stack.empty()) closeTop();
  if (!done) emit(pos, -1);
  // Drop zero-length leftovers: a segment is only real when the next one starts later.
  std::vector<K> s2;
  std::vector<int32_t> i2;
  for (size_t i = 0; i < starts.size(); ++i) {
    if (i + 1 < starts.size() && starts[i + 1] == starts[i]) continue;
    if (!i2.empty() && i2.back() == idx[i]) continue;
    s2.push_back(starts[i]);
    i2.push_back(idx[i]);
  }
  starts = std::move(s2);
  idx = std::move(i2);
}

// The last segment whose start is <= k within starts[lo, hi); starts[lo] <= k must hold.
template <class K>
size_t lastAtMost(const std::vector<K>& starts, size_t lo, size_t hi, K k) {
  // Branch-light binary search: keeps `base` at a start <= k.
  size_t base = lo, n = hi - lo;
  while (n > 1) {
    size_t half = n / 2;
    base = (starts[base + half] <= k) ? base + half : base;
    n -= half;
  }
  return base;
}

}  // namespace prefix_table_detail

template <class T>
class PrefixTable {
 public:
  struct Entry {
    Prefix prefix;  // masked
    T value;
    int32_t parent;  // index of the next less specific containing entry, -1 for none
  };

  class Builder {
   public:
    Builder() = default;
    // Starts from the entries of an existing table (to build a changed copy).
    explicit Builder(const PrefixTable& t) {
      for (const auto& e : t.entries_) m_.insert_or_assign(e.prefix, e.value);
    }
    // Adds or replaces the value of `p` (masked first). Invalid prefixes are ignored.
    void Insert(const Prefix& p, T value) {
      if (!p.IsValid()) return;
      m_.insert_or_assign(p.Masked(), std::move(value));
    }
    void Insert(const Prefix& p)
      requires std::is_same_v<T, std::monostate>
    {
      Insert(p, std::monostate{});
    }
    bool Remove(const Prefix& p) { return m_.erase(p.Masked()) > 0; }
    size_t Size() const { return m_.size(); }
    PrefixTable Build() const { return PrefixTable(m_); }

   private:
    std::map<Prefix, T> m_;
  };

  PrefixTable() = default;  // empty: matches nothing

  // The value of the longest prefix containing `a`, or nullptr.
  const T* Lookup(const Addr& a) const {
    int32_t i = find(a);
    return i < 0 ? nullptr : &entries_[static_cast<size_t>(i)].value;
  }
  // The longest prefix containing `a` with its value, or nullptr.
  const Entry* LookupEntry(const Addr& a) const {
    int32_t i = find(a);
    return i < 0 ? nullptr : &entries_[static_cast<size_t>(i)];
  }
  bool Contains(const Addr& a) const { return find(a) >= 0; }
  // The value stored for exactly `p` (masked), or nullptr.
  const T* Get(const Prefix& p) const {
    Prefix m = p.Masked();
    auto it = std::lower_bound(entries_.begin(), entries_.end(), m,
                               [](const Entry& e, const Prefix& k) { return e.prefix < k; });
    return it != entries_.end() && it->prefix == m ? &it->value : nullptr;
  }
  // Calls f(prefix, value) for every prefix containing `a`, most specific first, until f
  // returns false. Returns false when f stopped the walk.
  template <class F>
  bool VisitContaining(const Addr& a, F&& f) const {
    for (int32_t i = find(a); i >= 0; i = entries_[static_cast<size_t>(i)].parent) {
      const Entry& e = entries_[static_cast<size_t>(i)];
      if (!f(e.prefix, e.value)) return false;
    }
    return true;
  }
  // Every entry, IPv4 before IPv6, then by address and length.
  const std::vector<Entry>& Entries() const { return entries_; }
  size_t Size() const { return entries_.size(); }
  bool Empty() const { return entries_.empty(); }

 private:
  static constexpr size_t kIndexThreshold = 1024;

  explicit PrefixTable(const std::map<Prefix, T>& m) {
    using namespace prefix_table_detail;
    entries_.reserve(m.size());
    // std::map order (IPv4 first, then address, then shorter first) is exactly the sweep order
    // the flattening needs once prefixes are masked.
    for (const auto& [p, v] : m) entries_.push_back(Entry{p, v, -1});
    std::vector<interval<uint32_t>> iv4;
    std::vector<interval<u128>> iv6;
    size_t n4 = 0;
    for (const auto& e : entries_) {
      if (e.prefix.addr().Is4()) {
        iv4.push_back(span4(e.prefix));
        ++n4;
      } else {
        iv6.push_back(span6(e.prefix));
      }
    }
    std::vector<int32_t> parents;
    flatten(iv4, starts4_, idx4_, parents);
    for (size_t i = 0; i < n4; ++i) entries_[i].parent = parents[i];
    flatten(iv6, starts6_, idx6_, parents);
    for (size_t i = 0; i < iv6.size(); ++i) {
      entries_[n4 + i].parent = parents[i] < 0 ? -1 : parents[i] + static_cast<int32_t>(n4);
    }
    for (auto& x : idx6_) {
      if (x >= 0) x += static_cast<int32_t>(n4);
    }
    if (starts4_.size() >= kIndexThreshold) {
      index4_.resize(65537);
      size_t s = 0;
      for (uint32_t b = 0; b <= 65536; ++b) {
        uint64_t lim = uint64_t{b} << 16;
        while (s < starts4_.size() && starts4_[s] < lim) ++s;
        index4_[b] = static_cast<uint32_t>(s);
      }
    }
  }

  int32_t find(const Addr& a) const {
    using namespace prefix_table_detail;
    if (a.Is4()) {
      if (starts4_.empty()) return -1;
      uint32_t k = key4(a);
      size_t lo = 0, hi = starts4_.size();
      if (!index4_.empty()) {
        uint32_t b = k >> 16;
        // The answer is the segment before the first one starting in this bucket, or one of
        // those starting in it.
        lo = index4_[b];
        hi = index4_[b + 1];
        if (lo == hi || starts4_[lo] > k) return idx4_[lo - 1];
      }
      return idx4_[lastAtMost(starts4_, lo, hi, k)];
    }
    if (a.Is6()) {
      if (starts6_.empty()) return -1;
      return idx6_[lastAtMost(starts6_, size_t{0}, starts6_.size(), key6(a))];
    }
    return -1;
  }

  std::vector<Entry> entries_;
  // Segments cover the whole address space from 0 when not empty.
  std::vector<uint32_t> starts4_;
  std::vector<int32_t> idx4_;
  std::vector<uint32_t> index4_;  // first segment starting at or after (b << 16); empty for small tables
  std::vector<prefix_table_detail::u128> starts6_;
  std::vector<int32_t> idx6_;
};

// A set of prefixes answering "is this address inside any of them".
using PrefixSet = PrefixTable<std::monostate>;

}  // namespace tovek::velmor
