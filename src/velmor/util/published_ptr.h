// A shared_ptr to immutable data that one writer at a time replaces whole while any number of
// readers take copies without locks: configuration trees, route tables, firewall rules.
//
// Two slots and a reader count per slot: a reader announces itself on the active slot, checks
// that it is still active, copies the pointer and leaves; a writer fills the inactive slot once
// its last reader has left, then flips. Readers never wait (they retry only when a flip races
// them); a writer waits only for readers that are in the middle of copying one pointer. Unlike
// std::atomic<std::shared_ptr> in this standard library, every step is a plain atomic that
// ThreadSanitizer understands.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <utility>

namespace tovek::velmor {

template <class T>
class PublishedPtr {
 public:
  explicit PublishedPtr(std::shared_ptr<const T> v = nullptr) { slots_[0] = std::move(v); }
  PublishedPtr(const PublishedPtr&) = delete;
  PublishedPtr& operator=(const PublishedPtr&) = delete;

  // The current value; thread-safe, lock-free.
  std::shared_ptr<const T> Load() const {
    for (;;) {
      int i = active_.load();
      readers_[i].fetch_add(1);
      if (active_.load() == i) {
        std::shared_ptr<const T> out = slots_[i];
        readers_[i].fetch_sub(1);
        return out;
      }
      readers_[i].fetch_sub(1);
    }
  }

  // Publishes `v`. Callers serialise Store calls among themselves (one writer at a time).
  void Store(std::shared_ptr<const T> v) {
    int j = 1 - active_.load();
    while (readers_[j].load() != 0) std::this_thread::yield();
    slots_[j] = std::move(v);
    active_.store(j);
  }

 private:
  std::atomic<int> active_{0};
  mutable std::atomic<int64_t> readers_[2] = {0, 0};
  std::shared_ptr<const T> slots_[2];  // slots_[i] is written only while i is inactive and unread
};

}  // namespace tovek::velmor
