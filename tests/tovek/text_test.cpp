/*
 * Checks the text helpers for avatars, capitals and server URLs. A table row is one input with its
 * wanted result, and the trace message counts rows from 1, so a failure names its row. The avatar
 * tests cover the way from name to hash to palette colour.
 */
#include "tovek/text.h"

#include <gtest/gtest.h>

#include "tovek/theme.h"

namespace tovek::ui {
namespace {

// The name rows compute the wanted colour from the upper-cased spelling, so they show that case
// does not change it. The initial skips blanks and punctuation, accepts a digit, and falls back to
// ? when nothing is left.
TEST(Avatar, ColourAndInitialFollowTheName) {
  struct Case {
    std::string name;
    ImU32 color;
    std::string initial;
  };
  const Case cases[] = {
      {"", rgb(0x5F9E3B), "?"},            // the empty text hashes to index 5
      {"  ...!?", avatarColors[avatarColorIndex("  ...!?")], "?"},
      {"ada", avatarColors[avatarColorIndex("ADA")], "A"},
      {"(bob)", avatarColors[avatarColorIndex("(BOB)")], "B"},
      {"--42 things", avatarColors[avatarColorIndex("--42 THINGS")], "4"},
      {" émile", avatarColors[avatarColorIndex(" ÉMILE")], "É"},
      {"«жанна»", avatarColors[avatarColorIndex("«ЖАННА»")], "Ж"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1);
    EXPECT_EQ(avatarColors[avatarColorIndex(cases[i].name)], cases[i].color);
    EXPECT_EQ(avatarInitial(cases[i].name), cases[i].initial);
  }
}

TEST(Avatar, HashIsFnv1aOfTheLowerCasedBytes) {
  EXPECT_EQ(avatarHash(""), 2166136261u);
  EXPECT_EQ(avatarHash("a"), 0xe40c292cu);  // FNV-1a("a")
  EXPECT_EQ(avatarHash("A"), 0xe40c292cu);
  // É and é differ in their second UTF-8 byte, so lower-casing ASCII letters alone would not do.
  EXPECT_EQ(avatarHash("ÉMILE"), avatarHash("émile"));
  EXPECT_NE(avatarHash("ada"), avatarHash("adb"));
}

// A leading quote or an invalid byte such as 0xff comes back unchanged; no later letter is
// upper-cased instead.
TEST(Text, CapitalizeUpperCasesTheFirstCharacterOnly) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"not signed in", "Not signed in"},
      {"Already", "Already"},
      {"é ok", "É ok"},
      {"\"hello\" is not a room code", "\"hello\" is not a room code"},
      {"x", "X"},
      {"\xff broken", "\xff broken"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1);
    EXPECT_EQ(capitalize(cases[i].in), cases[i].want);
  }
}

// Blanks have to go first: with the blank after /// still there, no slash would be at the end.
TEST(Text, TrimServerURLDropsBlanksAndTrailingSlashes) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", ""},
      {"   ", ""},
      {" https://coord.example.com/// ", "https://coord.example.com"},
      {"https://coord.example.com/base/", "https://coord.example.com/base"},
      {"\thttps://x\n", "https://x"},
      {"///", ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1);
    EXPECT_EQ(trimServerURL(cases[i].in), cases[i].want);
  }
}

}  // namespace
}  // namespace tovek::ui
