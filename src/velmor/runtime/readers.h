// The per-task state of the packet path: what each reader owns and reuses for every packet.
// Private to the runtime's sources. Every buffer is sized once when the reader starts.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <vector>

#include "velmor/firewall/conntrack.h"
#include "velmor/firewall/reject.h"
#include "velmor/hostmap/hostmap_reader.h"
#include "velmor/runtime/interface.h"

namespace tovek::velmor {

// Datagrams or tun packets handled per batch.
inline constexpr size_t kReaderBatch = 64;
// Where a tun packet is read into its slot: room for the header in front, so it is sealed in
// place. A relayed send moves it 16 bytes on (the slot keeps room for that).
inline constexpr size_t kInsideOffset = header::kLen;

// The firewall and CA pool a reader uses, taken again only when the interface's epoch moved.
struct Interface::readerSnapshot {
  uint64_t epoch = 0;
  std::shared_ptr<firewall::Firewall> fw;
  std::shared_ptr<const cert::CAPool> ca;
};

struct Interface::insideReader {
  explicit insideReader(const HostMap& hm) : hosts(hm) {}
  int q = 0;
  HostMapReader hosts;  // tunnels by destination, without the host map's lock
  std::array<uint8_t, 12> nb{};
  firewall::Packet fwPacket;
  readerSnapshot snap;
  // The firewall's clock, read once per batch: a batch takes well under a millisecond, and one
  // read per packet was a measurable share of the packet path.
  std::chrono::steady_clock::time_point now;
  std::unique_ptr<firewall::ConntrackCacheTicker> ticker;
  // Slot i holds packet i of a batch, read at kInsideOffset and sealed in place.
  std::vector<std::vector<uint8_t>> slots;
  std::vector<std::span<uint8_t>> slotSpans;
  // What reads fill: each slot from kInsideOffset up to the largest packet; the rest of the slot
  // is room for the relay header and the tags.
  std::vector<std::span<uint8_t>> readSpans;
  udp::Conn* w = nullptr;  // the routine's socket, for sends
  std::array<size_t, kReaderBatch> sizes{};
  std::vector<uint8_t> out;  // rejects
  udp::SendBatch batch{kReaderBatch};
  // The packet being handled, for the cache callback (made once, so caching allocates no
  // function object per packet).
  std::span<const uint8_t> current;
  CacheCallback cacheCb;
};

struct Interface::outsideReader {
  outsideReader(class Lighthouse& lh, const HostMap& hm) : lhh(lh), hosts(hm) {}
  int q = 0;
  std::array<uint8_t, 12> nb{};
  header::H h;
  firewall::Packet fwPacket;
  readerSnapshot snap;
  std::chrono::steady_clock::time_point now;  // as the inside reader's
  // Taken at the first datagram of each socket batch.
  firewall::ConntrackCache* cache = nullptr;
  bool batchStarted = false;
  class Lighthouse::Handler lhh;
  HostMapReader hosts;  // tunnels by local index, without the host map's lock
  std::unique_ptr<firewall::ConntrackCacheTicker> ticker;
  std::vector<uint8_t> out;  // replies and rejects
  std::array<uint8_t, firewall::kMaxRejectSize> reject{};
  // Decrypted packets for the tun device, written at the end of the socket's batch: they are
  // opened in place in the socket's receive slots, which stay untouched until then.
  std::array<std::span<const uint8_t>, kReaderBatch> tunBatch;
  size_t tunN = 0;
};

// Buffers for sends that come without the caller's (lighthouse, upkeep, handshake manager):
// one set per thread, made on the thread's first such send.
struct Interface::scratch {
  std::array<uint8_t, 12> nb{};
  std::vector<uint8_t> out = std::vector<uint8_t>(kOutSize);
  bool busy = false;  // re-entered on the same thread: use a private set instead
};

}  // namespace tovek::velmor
