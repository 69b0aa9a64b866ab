// The replay window of one tunnel: a ring of bits over the most recent incoming message
// counters plus the highest counter accepted, so a replayed or very old datagram is refused even
// though it decrypts. Owned by the tunnel's connection state, which holds its own lock around
// each Check and each Update (never across the decryption between them). Not thread-safe by
// itself. Counts lost, duplicate and out-of-window packets into registry counters shared by every
// window. Nothing allocates after construction.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "common/logger.h"
#include "velmor/util/metrics.h"

namespace tovek::velmor {

class Bits {
 public:
  // `length` must be a power of two (1024 for every tunnel); anything else is a programming
  // error and aborts with "Bits length must be a power of two, got N". A new window has seen
  // counter 0, so 0 is never accepted.
  explicit Bits(uint64_t length, metrics::Registry& registry = metrics::DefaultRegistry());

  // Whether a datagram with this counter may be decrypted. Changes nothing. A refusal logs
  // "rejected a packet (top)" at debug level.
  bool Check(const Logger& l, uint64_t counter) const;
  // Records a counter after its datagram decrypted. False when it must be refused after all:
  // already accepted (perhaps by another task since Check), or too old.
  bool Update(const Logger& l, uint64_t counter);

  uint64_t length() const { return length_; }
  uint64_t current() const { return current_; }

 private:
  bool inWindow(uint64_t counter) const {
    return (counter < length_ && current_ < length_) || counter > current_ - length_;
  }
  bool get(uint64_t counter) const {
    uint64_t pos = counter & lengthMask_;
    return (bits_[pos >> 6] >> (pos & 63)) & 1;
  }
  void set(uint64_t counter) {
    uint64_t pos = counter & lengthMask_;
    bits_[pos >> 6] |= uint64_t{1} << (pos & 63);
  }
  // Clears the positions of counters lo..hi (at most one window) and returns how many of them
  // were clear, counting only when `count` is set.
  int64_t clearRange(uint64_t lo, uint64_t hi, bool count);

  uint64_t length_;
  uint64_t lengthMask_;
  uint64_t current_ = 0;
  std::vector<uint64_t> bits_;  // sized once; bit (counter & lengthMask_) marks a received counter
  std::shared_ptr<metrics::Counter> lostCounter_;
  std::shared_ptr<metrics::Counter> dupeCounter_;
  std::shared_ptr<metrics::Counter> outOfWindowCounter_;
};

}  // namespace tovek::velmor
