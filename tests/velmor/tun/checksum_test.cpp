// The checksum sums most of a packet in native word order (and with vector instructions where
// the processor has them); it must agree with the plain big-endian definition for every length
// and alignment, and keep the difference between a sum of zero and a sum that folds to 0xffff.
#include "velmor/tun/checksum.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace tovek::velmor::tun {
namespace {

// RFC 1071 as written: big-endian 16-bit words, a trailing byte as the high half of a word.
uint16_t referenceFold(std::span<const uint8_t> b, uint64_t sum) {
  for (size_t i = 0; i + 1 < b.size(); i += 2) sum += LoadBE16(&b[i]);
  if (b.size() % 2 == 1) sum += uint32_t{b.back()} << 8;
  return ChecksumFold(sum);
}

TEST(Checksum, AgreesWithTheDefinitionAtEveryLengthAndAlignment) {
  std::mt19937 rng(1071);
  std::vector<uint8_t> random(2100), ones(2100, 0xff), zeros(2100, 0), mixed(2100);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  // Bytes that make the native and big-endian orders differ in every carry.
  for (size_t i = 0; i < mixed.size(); ++i) mixed[i] = i % 4 < 2 ? 0xff : static_cast<uint8_t>(i);
  const struct {
    const char* name;
    const std::vector<uint8_t>& bytes;
  } cases[] = {{"random", random}, {"0xff", ones}, {"zeros", zeros}, {"mixed", mixed}};
  for (const auto& c : cases) {
    for (size_t off = 0; off < 8; ++off) {
      for (size_t len = 0; len <= 2048; len += (len < 160 ? 1 : 37)) {
        std::span<const uint8_t> b(c.bytes.data() + off, len);
        for (uint64_t start : {uint64_t{0}, uint64_t{0x1234}, uint64_t{0xffff}}) {
          ASSERT_EQ(ChecksumFold(ChecksumAdd(b, start)), referenceFold(b, start))
              << c.name << " offset " << off << " length " << len << " start " << start;
        }
      }
    }
  }
}

TEST(Checksum, KnownValues) {
  // RFC 1071's example bytes, and an IPv4 header whose checksum field is filled in.
  const uint8_t rfc[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(ChecksumFold(ChecksumAdd(rfc, 0)), 0xddf2);
  const uint8_t ip[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                        0xb8, 0x61, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(Checksum(ip), 0) << "a header with its checksum sums to 0xffff";
}

}  // namespace
}  // namespace tovek::velmor::tun
