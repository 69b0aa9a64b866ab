/*
 * Keeps a ring of bits in which a counter shares its position with the one a window earlier. When
 * the window moves forward, Update looks at the old bits before reusing them, and a clear bit
 * there means a packet that did not come in time. Loss is therefore reported late, except for
 * counters that a long jump leaves behind at once.
 */
#include "velmor/util/bits.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstdlib>

namespace tovek::velmor {

// The power of two lets a mask replace the modulo: with length 1024, counter 1030 lands at
// position 6. A length below 64 still gets one whole word.
Bits::Bits(uint64_t length, metrics::Registry& registry) : length_(length), lengthMask_(length - 1) {
  if (length == 0 || (length & (length - 1)) != 0) {
    std::fprintf(stderr, "Bits length must be a power of two, got %llu\n", static_cast<unsigned long long>(length));
    std::abort();
  }
  bits_.assign(std::max<uint64_t>(length / 64, 1), 0);
  bits_[0] = 1;  // counter 0 counts as seen
  lostCounter_ = registry.GetOrRegisterCounter("network.packets.lost");
  dupeCounter_ = registry.GetOrRegisterCounter("network.packets.duplicate");
  outOfWindowCounter_ = registry.GetOrRegisterCounter("network.packets.out_of_window");
}

bool Bits::Check(const Logger& l, uint64_t counter) const {
  // A newer counter is accepted without reading its bit, which may still belong to the counter one
  // window back.
  if (counter > current_) return true;
  if (inWindow(counter) && !get(counter)) return true;
  if (l.Enabled(LogLevel::Debug)) {
    l.Debug("rejected a packet (top)", {{"current", current_}, {"incoming", counter}});
  }
  return false;
}

// Each step stops at the end of the range, the word or the ring, whichever comes first. With
// length 1024, lo 1020 and hi 1030 clear 4 bits from position 1020, then 7 from position 0.
int64_t Bits::clearRange(uint64_t lo, uint64_t hi, bool count) {
  int64_t clear = 0;
  uint64_t pos = lo & lengthMask_;
  uint64_t remaining = hi - lo + 1;
  while (remaining > 0) {
    uint64_t bit = pos & 63;
    uint64_t take = std::min({remaining, 64 - bit, length_ - pos});
    // Shifting a 64-bit value by 64 is undefined, so a whole word gets its mask directly.
    uint64_t mask = (take == 64 ? ~uint64_t{0} : ((uint64_t{1} << take) - 1)) << bit;
    uint64_t& word = bits_[pos >> 6];
    if (count) clear += static_cast<int64_t>(take) - std::popcount(word & mask);
    word &= ~mask;
    pos = (pos + take) & lengthMask_;
    remaining -= take;
  }
  return clear;
}

bool Bits::Update(const Logger& l, uint64_t counter) {
  if (counter > current_ && counter - current_ == 1) {
    // The position is reused from the counter one window back; before the first full window
    // there was no such counter.
    if (counter > length_ && !get(counter)) lostCounter_->Inc();
    set(counter);
    current_ = counter;
    return true;
  }

  if (counter > current_) {
    uint64_t jump = counter - current_;
    // Capping the range at one window clears a position at most once, so no old counter is counted
    // twice.
    uint64_t end = jump > length_ ? current_ + length_ : counter;
    uint64_t lo = current_ + 1;
    int64_t lost = 0;
    // Each cleared position still holds the counter one window earlier; only counters above
    // `length` have such an earlier counter.
    if (lo <= length_) clearRange(lo, std::min(end, length_), false);
    // With length 1024, a move from 1000 to 1030 clears 1001 to 1024 uncounted, then 1025 to 1030,
    // whose old bits tell whether counters 1 to 6 came.
    if (end > length_) lost += clearRange(std::max(lo, length_ + 1), end, true);
    // Counters skipped by a jump longer than the window can never arrive inside it.
    if (jump > length_) lost += static_cast<int64_t>(jump - length_);
    if (lost > 0) lostCounter_->Inc(lost);
    set(counter);
    current_ = counter;
    return true;
  }

  if (inWindow(counter)) {
    if (counter != current_ && !get(counter)) {
      set(counter);
      return true;
    }
    dupeCounter_->Inc();
    if (l.Enabled(LogLevel::Debug)) {
      l.Debug("Receive window", {{"accepted", false},
                                 {"currentCounter", current_},
                                 {"incomingCounter", counter},
                                 {"reason", "duplicate"}});
    }
    return false;
  }

  outOfWindowCounter_->Inc();
  if (l.Enabled(LogLevel::Debug)) {
    l.Debug("Receive window",
            {{"accepted", false}, {"currentCounter", current_}, {"incomingCounter", counter}, {"reason", "nonsense"}});
  }
  return false;
}

}  // namespace tovek::velmor
