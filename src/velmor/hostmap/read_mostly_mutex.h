// A reader/writer lock for tables that every packet reads and that change only when a tunnel
// comes or goes (the host map).
//
// A std::shared_mutex keeps one reader count that every reading core writes, so two packet
// threads looking up different tunnels still fight over one cache line. Here readers count
// themselves in one of kSlots padded slots (chosen once per thread), so a read lock costs one
// atomic add on a line the thread mostly owns plus one load of the writer flag. A writer raises
// the flag and waits until every slot has drained; readers that meet the flag step back and
// wait, so writers are never starved by a stream of readers.
//
// Satisfies SharedLockable and Lockable (std::shared_lock, std::unique_lock). Not recursive: a
// thread holding the read lock must not take the write lock. Writers are rare and brief; a
// waiting thread yields rather than sleeps.
//
// `Version` moves on every release of the write lock, so a reader that keeps copies of what it
// read (a per-thread cache) can tell, with one load and no lock, whether they may be stale.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tovek::velmor {

class ReadMostlyMutex {
 public:
  static constexpr size_t kSlots = 16;

  void lock_shared() {
    auto& slot = slots_[mySlot()].readers;
    for (;;) {
      slot.fetch_add(1, std::memory_order_seq_cst);
      if (!writer_.load(std::memory_order_seq_cst)) return;
      slot.fetch_sub(1, std::memory_order_seq_cst);
      while (writer_.load(std::memory_order_acquire)) std::this_thread::yield();
    }
  }
  void unlock_shared() { slots_[mySlot()].readers.fetch_sub(1, std::memory_order_release); }

  void lock() {
    writerMu_.lock();
    writer_.store(true, std::memory_order_seq_cst);
    for (auto& s : slots_) {
      while (s.readers.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
    }
  }
  void unlock() {
    version_.fetch_add(1, std::memory_order_release);
    writer_.store(false, std::memory_order_release);
    writerMu_.unlock();
  }

  uint64_t Version() const { return version_.load(std::memory_order_acquire); }

 private:
  struct alignas(64) slot {
    std::atomic<int32_t> readers{0};
  };

  static size_t mySlot() {
    static std::atomic<size_t> next{0};
    thread_local const size_t mine = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return mine;
  }

  slot slots_[kSlots];
  alignas(64) std::atomic<bool> writer_{false};
  std::atomic<uint64_t> version_{0};  // beside the flag: both change only under the write lock
  std::mutex writerMu_;  // one writer at a time
};

}  // namespace tovek::velmor
