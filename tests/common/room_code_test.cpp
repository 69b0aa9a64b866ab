#include "common/room_code.h"

#include <gtest/gtest.h>

#include <iterator>

namespace tovek {
namespace {

TEST(RoomCode, NormalizesTypedCodes) {
  struct Case {
    const char* typed;
    const char* want;  // "" = not a room code
  };
  const Case kCases[] = {
      {"K7QM-X2PA", "K7QM-X2PA"},
      {"k7qm-x2pa", "K7QM-X2PA"},
      {"K7QMX2PA", "K7QM-X2PA"},
      {"k 7 q m x 2 p a", "K7QM-X2PA"},
      {"  k7qm x2pa  ", "K7QM-X2PA"},
      {"K-7-Q-M-X-2-P-A", "K7QM-X2PA"},
      {"--K7QMX2PA--", "K7QM-X2PA"},
      {"\u017f7qm-x2pa", "S7QM-X2PA"},  // long s upper-cases to S
      {"ABCDEFGH", "ABCD-EFGH"},
      {"23456789", "2345-6789"},
      // wrong length
      {"K7QM-X2P", ""},
      {"K7QM-X2PAB", ""},
      {"", ""},
      {"----", ""},
      // characters outside the alphabet
      {"K7QM-X2PI", ""},
      {"K7QM-X2PL", ""},
      {"K7QM-X2PO", ""},
      {"K7QM-X2P0", ""},
      {"K7QM-X2P1", ""},
      {"k7qm_x2pa", ""},
      {"K7QM\tX2PA", ""},
      {"K7QM-X2P\u0131", ""},       // dotless i upper-cases to I, not in the alphabet
      {"K7QM-X2P\u00df", ""},       // sharp s has no single-letter upper case
      {"K7QM-X2\ufb00", ""},        // the ff ligature is one character, not two
      {"K7QM-X2P\u212a", ""},       // Kelvin sign is not the letter K
      {"K7QM-X2P\uff21", ""},       // full-width A
      {"K7QM-X2PA\xff", ""},        // not UTF-8
      {"K7QM-X2P\xc3", ""},         // truncated UTF-8
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1 << ": " << kCases[i].typed);
    EXPECT_EQ(NormalizeRoomCode(kCases[i].typed), kCases[i].want);
  }
  // An embedded NUL is a character like any other outside the alphabet.
  EXPECT_EQ(NormalizeRoomCode(std::string_view("K7QM\0X2PA", 9)), "");
}

TEST(RoomCode, GroupNamesTheRoom) { EXPECT_EQ(RoomGroup("K7QM-X2PA"), "room-K7QM-X2PA"); }

}  // namespace
}  // namespace tovek
