// A stand-in for the engine's packet path between two tun devices in two namespaces: reads
// batches from one device and writes them to the other until either is closed. Header-only so
// the namespace helpers do not depend on the tun library.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

namespace tovek::testing {

// `moved` (may be null) counts the packets carried. Dev has ReadBatch/WriteBatch as the tun
// Device; `closed` is the error identity that ends the loop.
template <class Dev, class Err>
void PumpTun(Dev& from, Dev& to, const Err& closed, std::atomic<uint64_t>* moved = nullptr) {
  constexpr size_t kBatch = 64, kOffset = 16, kSlot = 2048;
  std::vector<uint8_t> store(kBatch * kSlot);
  std::array<std::span<uint8_t>, kBatch> bufs;
  for (size_t i = 0; i < kBatch; ++i) bufs[i] = std::span(store.data() + i * kSlot, kSlot);
  std::array<size_t, kBatch> sizes{};
  std::array<std::span<const uint8_t>, kBatch> pkts;
  for (;;) {
    auto n = from.ReadBatch(bufs, kOffset, sizes);
    if (!n) return;
    for (size_t i = 0; i < *n; ++i) pkts[i] = bufs[i].subspan(kOffset, sizes[i]);
    if (moved != nullptr) moved->fetch_add(*n, std::memory_order_relaxed);
    if (to.WriteBatch(std::span(pkts.data(), *n)) == closed) return;
  }
}

}  // namespace tovek::testing
