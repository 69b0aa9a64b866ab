// An open-addressing hash table for the host map's lookup tables, which the packet path probes
// for every datagram.
//
// A std::unordered_map lookup here cost about 30 ns, most of it a 64-bit division (its bucket
// index is a modulo by a prime, taken again for each node a probe walks past) and a node pointer
// to chase; this table finds an entry in a few. The capacity is a power of two, an entry's home
// slot is the top bits of its hash times a 64-bit odd constant, and a probe walks adjacent
// slots. Deletion shifts the following entries back (no tombstones), the table is at most half
// full, and an emptied table hands back its memory through `swap` with a fresh one.
//
// Keys are tunnel indexes and overlay addresses: chosen by this node at random, or taken from
// authenticated handshakes of which the host map keeps a bounded number per peer, so no key
// set is under an outsider's control.
//
// Not thread-safe: the host map's lock guards every table. A pointer from Find is valid until
// the next insertion or Erase.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace tovek::velmor {

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
class FlatTable {
 public:
  V* Find(const K& k) { return const_cast<V*>(std::as_const(*this).Find(k)); }
  const V* Find(const K& k) const {
    if (size_ == 0) return nullptr;
    for (size_t i = home(k);; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (!s.used) return nullptr;
      if (Eq{}(s.key, k)) return &s.value;
    }
  }
  bool Contains(const K& k) const { return Find(k) != nullptr; }

  // The value of `k`, inserted default-made when absent.
  V& operator[](const K& k) {
    if (V* v = Find(k)) return *v;
    if ((size_ + 1) * 2 > slots_.size()) grow();
    size_t i = home(k);
    while (slots_[i].used) i = (i + 1) & mask();
    slots_[i].key = k;
    slots_[i].used = true;
    ++size_;
    return slots_[i].value;
  }

  // Removes `k`; false when it was absent.
  bool Erase(const K& k) {
    if (size_ == 0) return false;
    size_t i = home(k);
    for (;; i = (i + 1) & mask()) {
      if (!slots_[i].used) return false;
      if (Eq{}(slots_[i].key, k)) break;
    }
    // Pull back every following entry of the run whose home slot does not lie in (i, j], so
    // that no probe meets a gap before its entry.
    for (size_t j = (i + 1) & mask(); slots_[j].used; j = (j + 1) & mask()) {
      size_t h = home(slots_[j].key);
      bool stays = i <= j ? (i < h && h <= j) : (i < h || h <= j);
      if (stays) continue;
      slots_[i] = std::move(slots_[j]);
      i = j;
    }
    slots_[i] = Slot{};
    --size_;
    return true;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void swap(FlatTable& o) noexcept {
    slots_.swap(o.slots_);
    std::swap(size_, o.size_);
    std::swap(shift_, o.shift_);
  }

  // f(key, value) for every entry, in slot order.
  template <class F>
  void ForEach(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.used) f(s.key, s.value);
    }
  }

 private:
  struct Slot {
    K key{};
    V value{};
    bool used = false;
  };
  static constexpr size_t kMinSlots = 16;

  size_t mask() const { return slots_.size() - 1; }
  size_t home(const K& k) const {
    return static_cast<size_t>((static_cast<uint64_t>(Hash{}(k)) * 0x9E3779B97F4A7C15ull) >> shift_);
  }
  void grow() {
    std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.empty() ? kMinSlots : slots_.size() * 2));
    shift_ = 64;
    for (size_t n = slots_.size(); n > 1; n >>= 1) --shift_;
    for (Slot& s : old) {
      if (!s.used) continue;
      size_t i = home(s.key);
      while (slots_[i].used) i = (i + 1) & mask();
      slots_[i] = std::move(s);
    }
  }

  std::vector<Slot> slots_;  // empty, or a power of two of at least kMinSlots
  size_t size_ = 0;
  unsigned shift_ = 64;  // 64 - log2(slots_.size())
};

}  // namespace tovek::velmor
