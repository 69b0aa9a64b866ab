/*
 * Checks that RFC 3339 text and the time value agree in both directions. Text is parsed and its
 * seconds, nanoseconds and zone offset compared with known numbers, then formatted again and
 * compared with the input. Further cases cover refused text, arithmetic across a second boundary,
 * and the current time against the system clock.
 */
#include "common/rfc3339.h"

#include <gtest/gtest.h>

namespace tovek {
namespace {

using namespace std::chrono_literals;

TEST(RFC3339, ParsesAndFormatsBackUnchanged) {
  struct Case { const char* text; int64_t unix; int32_t nsec; int32_t offset; };
  // The seconds are in UTC, whatever the offset: 06:16:24.5+01:00 is 05:16:24 UTC, the same
  // 1797398184 as the next row. Before 1970 the nanoseconds still count forward, so 23:59:59.999
  // is second -1 plus 999000000 ns.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2026-12-16T06:16:24.5+01:00", 1797398184, 500000000, 3600},
      {"2026-12-16T05:16:24.123456789Z", 1797398184, 123456789, 0},
      {"2000-02-29T23:59:59.000001-05:30", 951888599, 1000, -19800},
      {"0001-01-01T00:00:00Z", Time::kZeroUnix, 0, 0},
      {"1969-12-31T23:59:59.999Z", -1, 999000000, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0, 0},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1 << ": " << cases[i].text);
    auto t = ParseRFC3339(cases[i].text);
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(t->Unix(), cases[i].unix);
    EXPECT_EQ(t->Nanosecond(), cases[i].nsec);
    EXPECT_EQ(t->Offset(), cases[i].offset);
    EXPECT_EQ(FormatRFC3339(*t), cases[i].text);
  }
}

TEST(RFC3339, AcceptsLongFractionsAndLowerCaseSeparators) {
  // The fraction has 13 digits and nine are kept. The tenth is 1, so cutting and rounding would
  // give the same result here.
  auto t = ParseRFC3339("2026-01-02t03:04:05.1234567891234z");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->Nanosecond(), 123456789);
  EXPECT_EQ(FormatRFC3339(*t), "2026-01-02T03:04:05.123456789Z");
}

TEST(RFC3339, RefusesMalformedText) {
  const char* bad[] = {
      "",
      "2026-12-16",
      "2026-12-16 06:16:24Z",
      "2026-13-01T00:00:00Z",
      "2026-02-29T00:00:00Z",
      "2026-01-01T24:00:00Z",
      "2026-01-01T00:60:00Z",
      "2026-01-01T00:00:60Z",
      "2026-01-01T00:00:00",
      "2026-01-01T00:00:00.Z",
      "2026-01-01T00:00:00+0100",
      "2026-01-01T00:00:00+24:00",
      "2026-01-01T00:00:00Zjunk",
      "\"2026-01-01T00:00:00Z\"",
  };
  for (const char* s : bad) {
    SCOPED_TRACE(s);
    auto t = ParseRFC3339(s);
    ASSERT_FALSE(t);
    // rfind with position 0 matches only at the start, so this is a prefix check; the reason after
    // the colon is left open.
    EXPECT_EQ(t.error().Message().rfind("parsing time " + Quote(s) + ": ", 0), 0u) << t.error().Message();
  }
}

TEST(RFC3339, ZeroTimeAndArithmetic) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339(zero), "0001-01-01T00:00:00Z");

  // 100 s and 999999999 ns plus 2 ns must carry into the seconds: 101 s and 1 ns.
  Time a = Time::FromUnix(100, 999'999'999, 7200);
  Time b = a.Add(2ns);
  EXPECT_EQ(b.Unix(), 101);
  EXPECT_EQ(b.Nanosecond(), 1);
  EXPECT_EQ(b.Offset(), 7200);
  EXPECT_EQ(b.Sub(a), 2ns);
  EXPECT_EQ(a.Add(-1500ms).Sub(a), -1500ms);
  EXPECT_LT(a, b);
  // Equality is by instant, whatever the zone.
  EXPECT_EQ(a, a.UTC());
  EXPECT_EQ(FormatRFC3339(a.UTC()), "1970-01-01T00:01:40.999999999Z");
}

TEST(RFC3339, NowCarriesTheLocalOffsetAndMatchesTheSystemClock) {
  auto before = std::chrono::system_clock::now();
  Time now = Time::Now();
  auto after = std::chrono::system_clock::now();
  EXPECT_LE(before, now.Sys());
  EXPECT_GE(after, now.Sys());
  auto back = ParseRFC3339(FormatRFC3339(now));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, now);
  EXPECT_EQ(back->Offset(), now.Offset());
}

}  // namespace
}  // namespace tovek
