#include "velmor/tun/checksum.h"

#include <cstring>

namespace tovek::velmor::tun {

uint64_t ChecksumAdd(std::span<const uint8_t> b, uint64_t sum) {
  const uint8_t* p = b.data();
  size_t n = b.size();
  // Four big-endian words at a time; the 64-bit sum cannot overflow below 2^32 bytes.
  while (n >= 8) {
    sum += LoadBE32(p);
    sum += LoadBE32(p + 4);
    p += 8;
    n -= 8;
  }
  while (n >= 2) {
    sum += LoadBE16(p);
    p += 2;
    n -= 2;
  }
  if (n == 1) sum += uint32_t{p[0]} << 8;
  return sum;
}

uint16_t ChecksumFold(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

uint64_t PseudoHeaderSum(std::span<const uint8_t> src, std::span<const uint8_t> dst, uint8_t proto, uint32_t length) {
  uint64_t sum = ChecksumAdd(src, 0);
  sum = ChecksumAdd(dst, sum);
  return sum + proto + (length >> 16) + (length & 0xffff);
}

}  // namespace tovek::velmor::tun
