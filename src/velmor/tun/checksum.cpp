#include "velmor/tun/checksum.h"

#include <immintrin.h>

#include <bit>
#include <cstring>

namespace tovek::velmor::tun {

namespace {

// The ones' complement sum does not depend on byte order except for a final swap of the folded
// 16 bits (RFC 1071, 2.B), so the bulk of a packet is summed as native 32-bit words into 64-bit
// lanes (no carries to chase, no byte swaps) and converted once at the end. Every packet a tunnel
// carries is summed at least once on each side, which made this the engine's busiest function.

// Bytes in multiples of 8.
uint64_t sumWords(const uint8_t* p, size_t n) {
  uint64_t a = 0, b = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    a += w & 0xffffffffu;
    b += w >> 32;
  }
  return a + b;
}

// Bytes in multiples of 32.
__attribute__((target("avx2"))) uint64_t sumWordsAVX2(const uint8_t* p, size_t n) {
  const __m256i zero = _mm256_setzero_si256();
  __m256i lo = zero, hi = zero;
  for (; n >= 32; p += 32, n -= 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    lo = _mm256_add_epi64(lo, _mm256_unpacklo_epi32(v, zero));
    hi = _mm256_add_epi64(hi, _mm256_unpackhi_epi32(v, zero));
  }
  alignas(32) uint64_t l[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(l), _mm256_add_epi64(lo, hi));
  return l[0] + l[1] + l[2] + l[3];
}

const bool haveAVX2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

}  // namespace

uint64_t ChecksumAdd(std::span<const uint8_t> b, uint64_t sum) {
  const uint8_t* p = b.data();
  size_t n = b.size();
  // Each 64-bit lane takes at most 2^32 words of 32 bits: far beyond any packet.
  uint64_t native = 0;
  if (haveAVX2 && n >= 64) {
    size_t bulk = n & ~size_t{31};
    native = sumWordsAVX2(p, bulk);
    p += bulk;
    n -= bulk;
  }
  size_t words = n & ~size_t{7};
  native += sumWords(p, words);
  p += words;
  n -= words;
  if (native != 0) {
    uint16_t folded = ChecksumFold(native);  // not 0: a non-zero sum folds to 1..0xffff
    sum += std::endian::native == std::endian::little ? __builtin_bswap16(folded) : folded;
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
