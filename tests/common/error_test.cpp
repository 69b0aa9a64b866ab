/*
 * Holds Error to its contract: an empty one means success, wrapping puts context in front while
 * the cause stays reachable through Is and As, and identity rather than text decides whether two
 * errors match. Result and Quote, which build on the same header, are checked at the end.
 */
#include "common/error.h"

#include <gtest/gtest.h>

namespace tovek {
namespace {

class statusErr final : public ErrorBase {
 public:
  explicit statusErr(int c) : code(c) {}
  std::string Message() const override { return "server: " + std::to_string(code); }
  int code;
};

TEST(Error, NilMeansSuccess) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_EQ(e.Message(), "");
  // Wrapping an empty error stays empty, so a caller may wrap a result without first testing it
  // for failure.
  EXPECT_FALSE(Error::Wrap("ctx", Error()));
}

TEST(Error, WrapBuildsContextChainAndKeepsIdentity) {
  static const Error kAlreadySeen = Error::New("already seen");
  // The last context added comes first in the message, so it reads from the outermost step down to
  // the cause.
  Error e = Wrapf(Error::Wrap("enroll", kAlreadySeen), "join room {}", "K7QM-X2PA");
  EXPECT_EQ(e.Message(), "join room K7QM-X2PA: enroll: already seen");
  EXPECT_TRUE(e.Is(kAlreadySeen));
  EXPECT_FALSE(e.Is(Error::New("already seen"))) << "sentinels compare by identity, not text";
}

TEST(Error, SentinelKeepsIdentityAndOwnsNothing) {
  static const Error kSeen = Error::Sentinel("already seen");
  const Error copy = kSeen;
  EXPECT_EQ(copy, kSeen);
  EXPECT_EQ(copy.Message(), "already seen");
  EXPECT_TRUE(Error::Wrap("open", copy).Is(kSeen));
  EXPECT_FALSE(Error::New("already seen").Is(kSeen)) << "identity, not text";
  static const Error kSameText = Error::Sentinel("already seen");  // sentinels are for statics only
  EXPECT_FALSE(kSameText.Is(kSeen));
}

TEST(Error, AsFindsTypedErrorAtAnyDepth) {
  Error base = Error::Make<statusErr>(404);
  // As has to pass the "a" wrap, the WithCause error and the "c" wrap before it meets the
  // statusErr.
  Error e = Error::Wrap("a", Error::WithCause("b (map[]): " + base.Message(), Error::Wrap("c", base)));
  const auto* s = e.As<statusErr>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, 404);
  EXPECT_EQ(Error::New("x").As<statusErr>(), nullptr);
}

TEST(Error, ResultHoldsValueOrError) {
  Result<int> ok = 7;
  Result<int> bad = Error::New("boom");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 7);
  EXPECT_FALSE(ok.error());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "boom");
}

// Valid UTF-8 such as C3 A9 passes through unchanged, while a lone FF byte is not valid and
// becomes the four characters \xff.
TEST(Error, QuoteEscapesLikeGo) {
  struct Case { std::string in, want; };
  const Case cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {std::string("\x01", 1), R"("\x01")"},
      {"h\xC3\xA9llo", "\"h\xC3\xA9llo\""},
      {"\xff", R"("\xff")"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(Quote(cases[i].in), cases[i].want);
  }
}

}  // namespace
}  // namespace tovek
