/*
 * Exercises the protobuf wire reader and writer through a small hand-written decoder. The writer
 * tests compare exact bytes, both in a presized buffer and in a growing vector. The decoder tests
 * feed hex to decode, which loops over Next and hands each field to a typed read or to Skip, then
 * check either the resulting message or the full error text.
 */
#include "velmor/wire/protowire.h"

#include "velmor/wire/hex_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tovek::velmor::wire {
namespace {

using testutil::Hex;

// A small message in the style of the control messages: field 1 varint, field 2 embedded
// message (field 1 varint), field 5 packed uint32s.
struct testMsg {
  uint64_t a = 0;
  uint32_t inner = 0;
  bool hasInner = false;
  std::vector<uint32_t> list;
};

// Fields are stored into m as they arrive and m is never cleared, so repeated fields merge and a
// failed decode can leave it partly filled. An Error tests true on failure.
Error decode(std::span<const uint8_t> in, testMsg& m) {
  Reader r(in, "TestMsg");
  while (!r.Done()) {
    Field f;
    if (Error e = r.Next(f)) return e;
    switch (f.number) {
      case 1:
        if (f.type != WireType::kVarint) return WrongWireType(f, "A");
        if (Error e = r.Varint(m.a)) return e;
        break;
      case 2: {
        if (f.type != WireType::kBytes) return WrongWireType(f, "Inner");
        std::span<const uint8_t> b;
        if (Error e = r.Bytes(b)) return e;
        // Set before the body is parsed, so an empty embedded message still counts as present.
        // m.inner is not reset, which is why 12 02 08 05 12 00 keeps 5.
        m.hasInner = true;
        // The nested reader sees only b, so it cannot run into the outer fields, and its own name
        // appears in its errors.
        Reader in2(b, "Inner");
        while (!in2.Done()) {
          Field g;
          if (Error e = in2.Next(g)) return e;
          // Unlike the outer fields, field 1 with another wire type is skipped here, not reported.
          if (g.number == 1 && g.type == WireType::kVarint) {
            if (Error e = in2.Varint32(m.inner)) return e;
          } else if (Error e = in2.Skip(g)) {
            return e;
          }
        }
        break;
      }
      case 5:
        // No wire type check comes first, because the call takes f and handles both packed and
        // single values, and rejects other types itself.
        if (Error e = r.RepeatedVarint32(f, "List", m.list)) return e;
        break;
      default:
        if (Error e = r.Skip(f)) return e;
    }
  }
  return Error();
}

TEST(ProtoWire, WritesCanonicalFieldsIntoSizedBuffer) {
  // HostQuery for 10.42.0.7 in the version-1 form: Type=1, Details{OldVpnAddr=0x0A2A0007}.
  size_t detailsSize = VarintFieldSize(1, 0x0A2A0007);
  // Sizes are worked out from the inside, as the length prefix precedes the body: 1 tag byte and 4
  // varint bytes give 5 for the details, and 2 + 2 + 5 gives 9 in total.
  size_t total = VarintFieldSize(1, 1) + BytesFieldSize(2, detailsSize);
  std::vector<uint8_t> buf(total);
  Writer w{std::span<uint8_t>(buf)};
  w.VarintField(1, 1);
  // Writes just the tag and length; the next write must supply exactly detailsSize bytes.
  w.LengthPrefix(2, detailsSize);
  w.VarintField(1, 0x0A2A0007);
  EXPECT_FALSE(w.Overflowed());
  EXPECT_EQ(w.Written(), total);
  EXPECT_EQ(buf, Hex("08 01 12 05 08 87 80 A8 51"));

  // The field needs 5 bytes, so 3 force an overflow, which is reported through a flag.
  std::vector<uint8_t> small(3);
  Writer tight{std::span<uint8_t>(small)};
  tight.VarintField(1, 0x0A2A0007);
  EXPECT_TRUE(tight.Overflowed());

  std::vector<uint8_t> grown;
  Writer g(grown);
  const uint32_t list[] = {1, 300};
  g.PackedVarints(5, list);
  // An empty list writes nothing, not even a tag, so field 1 follows field 5 directly in the
  // expected bytes.
  g.PackedVarints(6, {});
  g.StringField(1, "ab");
  EXPECT_EQ(grown, Hex("2A 03 01 AC 02 0A 02 61 62"));
}

TEST(ProtoWire, DecodesMergesAndSkips) {
  struct Case {
    const char* in;
    uint64_t a;
    uint32_t inner;
    std::vector<uint32_t> list;
  };
  // In the 32-bit row the varint holds 33 one bits, and dropping the top one leaves 0xFFFFFFFF.
  // The skip rows end with a known field, which proves that skipping stopped at the right byte.
  const Case cases[] = {
      {"08 07", 7, 0, {}},
      {"08 07 08 09", 9, 0, {}},                           // a later scalar replaces
      {"2A 03 01 AC 02", 0, 0, {1, 300}},                  // packed
      {"28 01 28 AC 02", 0, 0, {1, 300}},                  // the same, one value per field
      {"28 01 2A 01 02", 0, 0, {1, 2}},                    // mixed forms append
      {"12 02 08 05 12 00", 0, 5, {}},                     // a later message merges
      {"08 FF FF FF FF FF FF FF FF FF 01", ~uint64_t{0}, 0, {}},
      {"28 FF FF FF FF 1F", 0, 0, {0xFFFFFFFFu}},          // 32-bit fields keep the low bits
      {"18 05 21 0102030405060708 3A 00 45 01020304 08 03", 3, 0, {}},  // unknown fields skipped
      {"1B 08 01 23 0A 01 00 24 1C 08 04", 4, 0, {}},      // nested groups skipped
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    testMsg m;
    ASSERT_FALSE(decode(Hex(cases[i].in), m));
    EXPECT_EQ(m.a, cases[i].a);
    EXPECT_EQ(m.inner, cases[i].inner);
    EXPECT_EQ(m.list, cases[i].list);
  }
}

TEST(ProtoWire, DecoderErrorTexts) {
  struct Case {
    const char* in;
    const char* err;
  };
  // FF FF FF FF 7F is 35 one bits: the low three give wire type 7 and the other 32 read as a
  // signed number give -1. The overflow row has eleven varint bytes, one more than a 64-bit value
  // can take.
  const Case cases[] = {
      {"00", "proto: TestMsg: illegal tag 0 (wire type 0)"},
      {"02", "proto: TestMsg: illegal tag 0 (wire type 2)"},
      {"FF FF FF FF 7F", "proto: TestMsg: illegal tag -1 (wire type 7)"},
      {"0C", "proto: TestMsg: wiretype end group for non-group"},
      {"0A 00", "proto: wrong wireType = 2 for field A"},
      {"10 01", "proto: wrong wireType = 0 for field Inner"},
      {"2D 00 00 00 00", "proto: wrong wireType = 5 for field List"},
      {"08 FF FF FF FF FF FF FF FF FF FF 01", "proto: integer overflow"},
      {"12 FF FF FF FF FF FF FF FF FF 01", "proto: negative length found during unmarshaling"},
      {"12 05 08", "unexpected EOF"},
      {"08", "unexpected EOF"},
      {"08 80", "unexpected EOF"},
      {"2A 02 01 80", "unexpected EOF"},  // a packed value may not run past its run
      {"31 00 00", "unexpected EOF"},
      {"1B 08 01", "unexpected EOF"},     // group never closed
      {"36", "proto: illegal wireType 6"},
      {"12 02 00 00", "proto: Inner: illegal tag 0 (wire type 0)"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1 << ": " << cases[i].in);
    testMsg m;
    EXPECT_EQ(decode(Hex(cases[i].in), m).Message(), cases[i].err);
  }
}

}  // namespace
}  // namespace tovek::velmor::wire
