/*
 * Pins the DER reader and writer to exact bytes, with most input and expected output spelled as
 * hex. Refusals count as much as successes, because DER allows one encoding per value. Integers
 * travel through Writer, Reader and EncodeInt64, which holds both directions to the same minimal
 * form.
 */
#include "velmor/wire/der.h"

#include "velmor/wire/hex_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovek::velmor::wire::der {
namespace {

using testutil::Hex;

TEST(Der, ReadsOnlyStrictElements) {
  struct Case {
    const char* in;
    bool ok;
    size_t contentLen;
  };
  const Case cases[] = {
      {"04 00", true, 0},
      {"04 02 AA BB", true, 2},
      {"04 81 80 00", false, 0},      // too short for 128 bytes
      {"04 81 7F", false, 0},         // long form for a short length
      {"04 82 00 80", false, 0},      // leading zero length byte
      {"04 80", false, 0},            // indefinite length
      {"04 85 00 00 00 00 01", false, 0},  // more than four length bytes
      {"1F 01 00", false, 0},         // multi-byte tag
      {"04 03 AA", false, 0},         // content past the end
      {"04", false, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1 << ": " << cases[i].in);
    auto in = Hex(cases[i].in);
    Reader r(in);
    std::span<const uint8_t> c;
    EXPECT_EQ(r.Read(kTagOctetString, c), cases[i].ok);
    if (cases[i].ok) {
      EXPECT_EQ(c.size(), cases[i].contentLen);
      EXPECT_TRUE(r.Empty());
    } else {
      EXPECT_EQ(r.Remaining().size(), in.size()) << "a failed read leaves the reader in place";
    }
  }

  // 128 is the smallest content length for which the long form 81 80 is legal; resize adds the
  // zero content the header promises.
  std::vector<uint8_t> big = {0x04, 0x81, 0x80};
  big.resize(3 + 128);
  Reader r(big);
  std::span<const uint8_t> c;
  EXPECT_TRUE(r.Read(kTagOctetString, c));
  EXPECT_EQ(c.size(), 128u);
}

TEST(Der, IntegersAreMinimalAndRoundTrip) {
  struct Case {
    const char* content;
    bool ok;
    int64_t v;
  };
  const Case cases[] = {
      {"00", true, 0},
      {"7F", true, 127},
      {"00 80", true, 128},
      {"FF", true, -1},
      {"FF 7F", true, -129},
      {"80", true, -128},
      {"7F FF FF FF FF FF FF FF", true, INT64_MAX},
      {"80 00 00 00 00 00 00 00", true, INT64_MIN},
      {"00 7F", false, 0},         // superfluous leading zero
      {"FF 80", false, 0},         // superfluous leading 0xFF
      {"", false, 0},
      {"00 80 00 00 00 00 00 00 00", false, 0},  // does not fit 64 bits
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1 << ": " << cases[i].content);
    auto content = Hex(cases[i].content);
    Writer w;
    // Element writes the content as given, so malformed integers reach ReadInt64 intact.
    w.Element(0x85, content);
    Reader r(w.Bytes());
    int64_t v = 0;
    ASSERT_EQ(r.ReadInt64(0x85, v), cases[i].ok);
    if (!cases[i].ok) continue;
    EXPECT_EQ(v, cases[i].v);
    // Re-encoding must give the input bytes back, which shows that the accepted form is also the
    // one written.
    EXPECT_EQ(EncodeInt64(v), content);
  }
}

TEST(Der, WritesMinimalLengthsAndNestedElements) {
  Writer w;
  // The outer length is known only once the body is written: 3 bytes for the first element plus 3
  // + 200 for the second make 206, or CE, which needs the 81 prefix.
  w.Constructed(kTagSequence, [](Writer& in) {
    in.Element(0x80, Hex("61"));
    in.Element(kTagOctetString, std::vector<uint8_t>(200, 0xAB));
  });
  const auto& b = w.Bytes();
  // Stops the test before begin() + 8 could run past a short result.
  ASSERT_GE(b.size(), 8u);
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.begin() + 8), Hex("30 81 CE 80 01 61 04 81"));
  EXPECT_EQ(b.size(), 3u + 3 + 3 + 200);

  Writer u;
  // Leading zeros are dropped to leave 80 01, then one zero returns because the top bit would make
  // the value negative.
  EXPECT_TRUE(u.UnsignedInteger(kTagInteger, Hex("00 00 80 01")));
  EXPECT_TRUE(u.UnsignedInteger(kTagInteger, Hex("7F")));
  // An all-zero value is refused and adds nothing, as the byte comparison below confirms.
  EXPECT_FALSE(u.UnsignedInteger(kTagInteger, Hex("00 00")));
  EXPECT_EQ(u.Bytes(), Hex("02 03 00 80 01 02 01 7F"));
}

}  // namespace
}  // namespace tovek::velmor::wire::der
