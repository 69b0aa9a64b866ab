// Key material that wipes itself when it goes away, so an early return or a moved-from object
// never leaves a key behind on the heap. Owned by whoever holds it; not shared between threads
// unless the holder says so. The size is fixed at construction: nothing here reallocates, so no
// unwiped copy is ever left behind by a growing buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tovek {

// Overwrites `b` with zeros in a way the compiler may not drop.
void WipeBytes(std::span<uint8_t> b);

// True when `a` and `b` hold the same bytes. The time taken depends only on the lengths, never
// on where the first difference is: use it for every secret a peer may guess byte by byte
// (OAuth state and nonce values, tokens).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t n) : b_(n, 0) {}
  explicit SecretBytes(std::span<const uint8_t> s) : b_(s.begin(), s.end()) {}
  // Takes the buffer over without copying, so no unwiped copy of the key stays behind.
  explicit SecretBytes(std::vector<uint8_t>&& v) noexcept : b_(std::move(v)) {}
  SecretBytes(const SecretBytes& o) : b_(o.b_) {}
  SecretBytes(SecretBytes&& o) noexcept : b_(std::move(o.b_)) { o.b_.clear(); }
  SecretBytes& operator=(const SecretBytes& o) {
    if (this != &o) {
      wipe();
      b_ = o.b_;
    }
    return *this;
  }
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe();
      b_ = std::move(o.b_);
      o.b_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe(); }

  uint8_t* data() { return b_.data(); }
  const uint8_t* data() const { return b_.data(); }
  size_t size() const { return b_.size(); }
  bool empty() const { return b_.empty(); }
  std::span<const uint8_t> span() const { return b_; }
  std::span<uint8_t> span() { return b_; }
  // Views for the crypto calls that take the key; they copy nothing.
  operator std::span<const uint8_t>() const { return b_; }  // NOLINT: implicit by design
  operator std::span<uint8_t>() { return b_; }              // NOLINT: implicit by design
  void clear() {
    wipe();
    b_.clear();
  }

 private:
  void wipe() { WipeBytes(b_); }
  std::vector<uint8_t> b_;
};

}  // namespace tovek
