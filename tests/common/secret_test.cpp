/*
 * Checks the secret helpers: a buffer that hands its bytes over when moved, a wipe that zeroes
 * memory, and an equality test over content and length.
 */
#include "common/secret.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace tovek {
namespace {

TEST(SecretBytes, MoveLeavesSourceEmptyAndKeepsBytes) {
  const std::array<uint8_t, 4> key{1, 2, 3, 4};
  SecretBytes a{std::span<const uint8_t>(key)};
  SecretBytes b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): moved-from state is specified
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(std::memcmp(b.data(), key.data(), 4), 0);

  // The target already holds two bytes, so this covers assignment over existing content, where the
  // move above built a new object.
  SecretBytes c(2);
  c = std::move(b);
  EXPECT_TRUE(b.empty());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(c.size(), 4u);
  c.clear();
  EXPECT_TRUE(c.empty());
}

TEST(SecretBytes, WipeBytesZeroes) {
  std::array<uint8_t, 8> buf{9, 9, 9, 9, 9, 9, 9, 9};
  WipeBytes(buf);
  for (uint8_t v : buf) EXPECT_EQ(v, 0);
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // The last row gives its lengths explicitly because the strings hold a NUL. A comparison that
  // stopped there would see "a" on both sides and call them equal.
  constexpr Case kCases[] = {
      {"", "", true},         {"abc", "abc", true},  {"abc", "abd", false},
      {"abc", "ab", false},   {"", "a", false},      {"xbc", "abc", false},
      {std::string_view("a\0b", 3), std::string_view("a\0c", 3), false},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    EXPECT_EQ(ConstantTimeEqual(kCases[i].a, kCases[i].b), kCases[i].equal);
  }
}

}  // namespace
}  // namespace tovek
