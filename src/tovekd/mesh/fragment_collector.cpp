/*
 * Gathers the fragments of a datagram without joining them: Add copies each packet, header
 * included, to the end of a shared arena and records it in its datagram's slot. Releasing a slot
 * leaves dead bytes behind, which compact squeezes out when the tail has no room. Once the payload
 * bytes held reach the end set by the last fragment, Add exposes the packets through done_ as
 * views into the arena, valid until the next call.
 */
#include "tovekd/mesh/fragment_collector.h"

#include <algorithm>
#include <cstring>

#include "velmor/tun/checksum.h"

namespace tovek::tovekd::mesh {

namespace tun = velmor::tun;

namespace {

constexpr size_t kMaxIPv4Length = 65535;

}  // namespace

size_t FragmentCollector::InFlight() const {
  return static_cast<size_t>(std::count_if(slots_.begin(), slots_.end(), [](const Slot& s) { return s.used; }));
}

// The slot's bytes stay in the arena as a gap; tail_ returns to 0 only when nothing is held, since
// a surviving packet may lie anywhere below it.
void FragmentCollector::release(Slot& s) {
  held_ -= s.bytes;
  s = Slot();
  if (held_ == 0) tail_ = 0;
}

bool FragmentCollector::evictOldest(const Slot* keep) {
  Slot* oldest = nullptr;
  for (auto& s : slots_) {
    if (s.used && &s != keep && (oldest == nullptr || s.first < oldest->first)) oldest = &s;
  }
  if (oldest == nullptr) return false;
  release(*oldest);
  return true;
}

// Taking packets in arena order means each one moves down or stays, so no move overwrites a packet
// still waiting. With 1500-byte packets held at 0 and 4500, the second moves to 1500 and tail_
// becomes 3000.
void FragmentCollector::compact() {
  size_t n = 0;
  for (auto& s : slots_) {
    if (!s.used) continue;
    for (size_t i = 0; i < s.count; ++i) order_[n++] = &s.pieces[i];
  }
  std::sort(order_.begin(), order_.begin() + static_cast<ptrdiff_t>(n),
            [](const Piece* a, const Piece* b) { return a->start < b->start; });
  uint32_t at = 0;
  for (size_t i = 0; i < n; ++i) {
    Piece& p = *order_[i];
    if (p.start != at) std::memmove(&arena_[at], &arena_[p.start], p.size);
    p.start = at;
    at += p.size;
  }
  tail_ = at;
}

FragmentCollector::Outcome FragmentCollector::Add(std::span<const uint8_t> pkt, size_t hl, TimePoint now) {
  if (doneSlot_ != nullptr) {
    release(*doneSlot_);
    doneSlot_ = nullptr;
    doneCount_ = 0;
  }
  // Expiry comes before the lookup, so a reused identification cannot join a datagram that is
  // already too old.
  for (auto& s : slots_) {
    if (s.used && now - s.first >= kHoldTime) release(s);
  }

  Key key{{pkt[12], pkt[13], pkt[14], pkt[15]}, {pkt[16], pkt[17], pkt[18], pkt[19]}, tun::LoadBE16(&pkt[4]), pkt[9]};
  // The low 13 bits count 8-byte units: 0x20b9 means more fragments follow and an offset of 185 *
  // 8 = 1480.
  uint16_t frag = tun::LoadBE16(&pkt[6]);
  bool more = (frag & 0x2000) != 0;
  auto offset = static_cast<uint32_t>(frag & 0x1fff) * 8;
  auto payload = static_cast<uint32_t>(pkt.size() - hl);
  uint32_t stop = offset + payload;

  Slot* slot = nullptr;
  for (auto& s : slots_) {
    if (s.used && s.key == key) slot = &s;
  }
  if (slot == nullptr) {
    for (auto& s : slots_) {
      if (!s.used) {
        slot = &s;
        break;
      }
    }
    if (slot == nullptr) {
      evictOldest(nullptr);
      for (auto& s : slots_) {
        if (!s.used) slot = &s;
      }
    }
    slot->used = true;
    slot->key = key;
    slot->first = now;
  }

  auto drop = [&] {
    release(*slot);
    return Outcome::Dropped;
  };
  // Only the last fragment may carry a length that is not a multiple of 8, and none is empty.
  if (payload == 0 || (more && payload % 8 != 0)) return drop();
  if (hl + stop > kMaxIPv4Length) return drop();
  if (slot->haveLast && stop > slot->end) return drop();
  if (!more) {
    if (slot->haveLast) {
      if (stop != slot->end) return drop();
    } else {
      // The last fragment may arrive early, so pieces already held must not reach past the end it
      // sets.
      for (size_t i = 0; i < slot->count; ++i) {
        if (slot->pieces[i].offset + slot->pieces[i].size - slot->pieces[i].hl > stop) return drop();
      }
    }
  }
  for (size_t i = 0; i < slot->count; ++i) {
    const Piece& p = slot->pieces[i];
    uint32_t pstop = p.offset + p.size - p.hl;
    if (offset >= pstop || stop <= p.offset) continue;
    bool same =
        p.offset == offset && pstop == stop && std::memcmp(&arena_[p.start + p.hl], pkt.data() + hl, payload) == 0;
    if (same) return Outcome::Held;  // a duplicate adds nothing
    return drop();
  }
  if (slot->count == kMaxFragments) return drop();

  // Making held_ fit first guarantees that compact, which leaves tail_ equal to held_, frees
  // enough room for this packet.
  while (held_ + pkt.size() > kMaxBytes) {
    if (!evictOldest(slot)) return drop();
  }
  if (arena_.empty()) arena_.resize(kMaxBytes);
  if (tail_ + pkt.size() > kMaxBytes) compact();

  Piece& p = slot->pieces[slot->count++];
  p = Piece{static_cast<uint32_t>(tail_), static_cast<uint16_t>(pkt.size()), static_cast<uint16_t>(hl), offset};
  std::memcpy(&arena_[tail_], pkt.data(), pkt.size());
  tail_ += pkt.size();
  held_ += pkt.size();
  slot->bytes += pkt.size();
  slot->got += payload;
  if (!more) {
    slot->haveLast = true;
    slot->end = stop;
  }
  if (!slot->haveLast || slot->got != slot->end) return Outcome::Held;

  // Whole: no overlaps were admitted, so the payload bytes held equal the length only when
  // every gap is filled.
  std::sort(slot->pieces.begin(), slot->pieces.begin() + static_cast<ptrdiff_t>(slot->count),
            [](const Piece& a, const Piece& b) { return a.offset < b.offset; });
  for (size_t i = 0; i < slot->count; ++i) {
    done_[i] = std::span<const uint8_t>(&arena_[slot->pieces[i].start], slot->pieces[i].size);
  }
  doneCount_ = slot->count;
  doneSlot_ = slot;
  return Outcome::Complete;
}

}  // namespace tovek::tovekd::mesh
