/*
 * Checks the packet header codec against literal bytes and strings: layout, refusals, names and
 * text forms. Structs go through the encode helper to be compared as bytes, and a literal packet
 * is parsed, checked field by field and encoded again. The tests share no state, so their order
 * does not matter.
 */
#include "velmor/header/header.h"

#include <gtest/gtest.h>

#include <array>

namespace tovek::velmor::header {
namespace {

std::vector<uint8_t> encode(const H& h) {
  std::array<uint8_t, 20> b;
  // The buffer is four bytes longer than a header and prefilled, so a byte Encode skips or a
  // result span that is too long fails the callers' comparisons.
  b.fill(0xEE);
  auto r = Encode(b, &h);
  EXPECT_TRUE(r);
  return r ? std::vector<uint8_t>(r->begin(), r->end()) : std::vector<uint8_t>{};
}

TEST(Header, EncodesAndParsesTheWireLayout) {
  H h{1, kMessage, kMessageNone, 0, 258, 5};
  // Version 1 and type 1 share the first byte as high and low nibble, giving 0x11; index 258 is
  // 0x0102, big-endian, hence 1, 2.
  const std::vector<uint8_t> want = {0x11, 0, 0, 0, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 5};
  EXPECT_EQ(encode(h), want);

  H handshake{1, kHandshake, kHandshakeIXPSK0, 0, 0, 1};
  EXPECT_EQ(encode(handshake)[0], 0x10);

  // Reserved is read as it comes and written back as zero.
  std::vector<uint8_t> in = {0x14, 1, 0xAB, 0xCD, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4, 5, 6, 7, 8};
  H p;
  ASSERT_FALSE(p.Parse(in));
  EXPECT_EQ(p.Version, 1);
  EXPECT_EQ(p.Type, kTest);
  EXPECT_EQ(p.Subtype, kTestReply);
  EXPECT_EQ(p.Reserved, 0xABCD);
  EXPECT_EQ(p.RemoteIndex, 0xDEADBEEFu);
  EXPECT_EQ(p.MessageCounter, 0x0102030405060708ull);
  auto again = encode(p);
  EXPECT_EQ(again[2], 0);
  EXPECT_EQ(again[3], 0);
  in[2] = in[3] = 0;
  EXPECT_EQ(again, in);
}

TEST(Header, RefusesShortInputAndMissingHeader) {
  std::array<uint8_t, 15> short15{};
  H h;
  EXPECT_TRUE(h.Parse(short15).Is(ErrHeaderTooShort));
  EXPECT_EQ(h.Parse(short15).Message(), "header is too short");
  // Exactly header-sized, so only the null header can cause the first refusal; the second has a
  // real header and a buffer one byte short.
  std::array<uint8_t, 16> b{};
  EXPECT_EQ(Encode(b, nullptr).error().Message(), "nil header");
  EXPECT_EQ(Encode(short15, &h).error().Message(), "header is too short");
}

TEST(Header, NamesAndText) {
  struct Case {
    MessageType t;
    MessageSubType s;
    const char* type;
    const char* sub;
    bool valid;
  };
  // A subtype's name depends on its type: 1 is relay under message but testReply under test.
  const Case cases[] = {
      {0, 0, "handshake", "ix_psk0", true},   {1, 0, "message", "none", true},
      {1, 1, "message", "relay", true},       {1, 2, "message", "unknown", false},
      {2, 0, "recvError", "none", true},      {3, 0, "lightHouse", "none", true},
      {4, 0, "test", "testRequest", true},    {4, 1, "test", "testReply", true},
      {5, 0, "closeTunnel", "none", true},    {6, 0, "control", "none", true},
      {7, 0, "unknown", "unknown", false},    {15, 1, "unknown", "unknown", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    H h{1, cases[i].t, cases[i].s, 0, 0, 0};
    EXPECT_EQ(h.TypeName(), cases[i].type);
    EXPECT_EQ(h.SubTypeName(), cases[i].sub);
    EXPECT_EQ(h.IsValidSubType(), cases[i].valid);
  }
  H h{1, kTest, kTestReply, 0x1f, 258, 5};
  EXPECT_EQ(h.String(), "ver=1 type=test subtype=testReply reserved=0x1f remoteindex=258 messagecounter=5");
  EXPECT_EQ(String(nullptr), "<nil>");
  // Reserved 0x1f is hexadecimal in String but decimal 31 here.
  EXPECT_EQ(h.MarshalJSON(),
            R"({"messageCounter":5,"remoteIndex":258,"reserved":31,"subType":"testReply","type":"test","version":1})");
}

}  // namespace
}  // namespace tovek::velmor::header
