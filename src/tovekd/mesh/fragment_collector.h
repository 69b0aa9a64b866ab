// Collects the fragments of IPv4 datagrams that this computer broadcast into the overlay, so the
// fan-out can copy a fragmented broadcast whole: a copy of one fragment alone is useless to a
// player, whose kernel needs every fragment of the same datagram.
//
// Fragments are held by datagram (source, destination, identification, protocol) for at most
// kHoldTime after the first one arrived; incomplete datagrams expire silently. Memory is bounded
// hard: at most kMaxDatagrams in flight and kMaxBytes of held packets in one arena that is
// allocated once, on the first fragment; a new datagram or fragment that would exceed either
// evicts the oldest other datagrams. Overlapping, oversized (past 65535 bytes) or malformed
// fragments drop their datagram; an identical duplicate is ignored.
//
// Owner: the Fanout. Thread: the engine's single tun reader task only (no lock). Time comes in
// with each call.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

namespace tovek::tovekd::mesh {

class FragmentCollector {
 public:
  static constexpr size_t kMaxDatagrams = 8;
  // One largest datagram (65535 bytes plus a header per fragment) fits with room to spare.
  static constexpr size_t kMaxBytes = 128 * 1024;
  static constexpr size_t kMaxFragments = 128;  // per datagram
  static constexpr std::chrono::milliseconds kHoldTime{1000};

  enum class Outcome {
    Held,      // kept (or an identical duplicate ignored); nothing to emit yet
    Complete,  // the datagram is whole: see Completed()
    Dropped,   // the fragment was bad; it and its datagram are gone
  };

  using TimePoint = std::chrono::steady_clock::time_point;

  // `pkt` is one IPv4 fragment (more-fragments set or a non-zero offset) whose header length
  // `hl` (20 to 60, at most pkt.size()) and total length the caller checked.
  Outcome Add(std::span<const uint8_t> pkt, size_t hl, TimePoint now);

  // After Add returned Complete and until the next Add: the datagram's fragments in offset
  // order, as they were sent.
  std::span<const std::span<const uint8_t>> Completed() const { return std::span(done_).first(doneCount_); }

  size_t InFlight() const;
  size_t HeldBytes() const { return held_; }

 private:
  struct Key {
    std::array<uint8_t, 4> src, dst;
    uint16_t id;
    uint8_t proto;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Piece {
    uint32_t start;  // in arena_
    uint16_t size;   // the whole packet
    uint16_t hl;
    uint32_t offset;  // of the payload in the datagram
  };
  struct Slot {
    bool used = false;
    Key key{};
    TimePoint first;
    bool haveLast = false;
    uint32_t end = 0;  // payload length of the whole datagram, once the last fragment came
    uint32_t got = 0;  // payload bytes held
    size_t bytes = 0;  // arena bytes held
    size_t count = 0;
    std::array<Piece, kMaxFragments> pieces;
  };

  void release(Slot& s);
  // Evicts the oldest used slot other than `keep`; false when there is none.
  bool evictOldest(const Slot* keep);
  // Moves every held packet to the front of the arena.
  void compact();

  std::vector<uint8_t> arena_;  // kMaxBytes once the first fragment came
  size_t tail_ = 0;             // arena_ bytes in use, held or dead
  size_t held_ = 0;             // arena_ bytes held by used slots
  std::array<Slot, kMaxDatagrams> slots_;
  Slot* doneSlot_ = nullptr;  // freed at the next Add
  std::array<std::span<const uint8_t>, kMaxFragments> done_;
  size_t doneCount_ = 0;
  std::array<Piece*, kMaxDatagrams * kMaxFragments> order_;  // compaction scratch
};

}  // namespace tovek::tovekd::mesh
