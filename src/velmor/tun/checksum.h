// The Internet checksum (RFC 1071) and the TCP/UDP pseudo-header sum, shared by the offload code
// and the broadcast fan-out. Pure functions over caller bytes; no allocation.
#pragma once

#include <cstdint>
#include <span>

namespace tovek::velmor::tun {

// Adds `b` as big-endian 16-bit words (a trailing odd byte is the high byte of a word) to `sum`.
// The 64-bit accumulator holds any packet size without folding in between.
uint64_t ChecksumAdd(std::span<const uint8_t> b, uint64_t sum);
// Folds the carries into 16 bits (not complemented).
uint16_t ChecksumFold(uint64_t sum);
// The complemented checksum of `b` alone.
inline uint16_t Checksum(std::span<const uint8_t> b) { return static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(b, 0))); }
// Source and destination address (4 or 16 bytes each), protocol and transport length.
uint64_t PseudoHeaderSum(std::span<const uint8_t> src, std::span<const uint8_t> dst, uint8_t proto, uint32_t length);

inline uint16_t LoadBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t LoadBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline void StoreBE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
inline void StoreBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

}  // namespace tovek::velmor::tun
