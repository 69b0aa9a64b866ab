// An address and port that one task replaces whole while packet tasks read it without a lock
// (a tunnel's current underlay remote).
//
// A sequence lock over plain atomic words: a reader copies the words and retries if a writer
// was in the middle; writers are serialised among themselves by claiming an odd sequence. Reads
// never block and never allocate; every word access is atomic, so ThreadSanitizer sees no race.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <type_traits>

#include "velmor/util/netip.h"

namespace tovek::velmor {

class AtomicAddrPort {
 public:
  AtomicAddrPort() { Store(AddrPort()); }

  AddrPort Load() const {
    for (;;) {
      uint64_t s1 = seq_.load(std::memory_order_acquire);
      if (s1 & 1) {
        std::this_thread::yield();
        continue;
      }
      uint64_t w[kWords];
      for (size_t i = 0; i < kWords; ++i) w[i] = words_[i].load(std::memory_order_relaxed);
      std::atomic_thread_fence(std::memory_order_acquire);
      if (seq_.load(std::memory_order_relaxed) == s1) {
        AddrPort out;
        std::memcpy(static_cast<void*>(&out), w, sizeof(AddrPort));
        return out;
      }
    }
  }

  void Store(const AddrPort& v) {
    uint64_t w[kWords] = {};
    std::memcpy(w, static_cast<const void*>(&v), sizeof(AddrPort));
    uint64_t s = seq_.load(std::memory_order_relaxed);
    for (;;) {
      if ((s & 1) == 0 && seq_.compare_exchange_weak(s, s + 1, std::memory_order_acquire)) break;
      std::this_thread::yield();
      s = seq_.load(std::memory_order_relaxed);
    }
    std::atomic_thread_fence(std::memory_order_release);
    for (size_t i = 0; i < kWords; ++i) words_[i].store(w[i], std::memory_order_relaxed);
    seq_.store(s + 2, std::memory_order_release);
  }

 private:
  static_assert(std::is_trivially_copyable_v<AddrPort>);
  static constexpr size_t kWords = (sizeof(AddrPort) + 7) / 8;
  std::atomic<uint64_t> seq_{0};  // odd while a writer is storing
  std::atomic<uint64_t> words_[kWords];
};

}  // namespace tovek::velmor
