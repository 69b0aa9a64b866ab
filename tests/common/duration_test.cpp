/*
 * Pins the Go-style text form of durations: what ParseDuration accepts, the exact error texts when
 * it refuses, and the form FormatDuration chooses. The formatting test also parses its own output
 * back, which ties the two functions together.
 */
#include "common/duration.h"

#include <gtest/gtest.h>

namespace tovek {
namespace {

using namespace std::chrono_literals;

// Only zero may stand without a unit, microseconds may be spelled "us" or with the micro sign (C2
// B5), and a digit on one side of the point is enough.
TEST(Duration, ParsesGoForms) {
  struct Case { const char* in; Duration want; };
  const Case cases[] = {
      {"0", 0ns},          {"1m30s", 90s},       {"300ms", 300ms},   {"1.5h", 90min},
      {"-2s", -2s},        {"+5us", 5us},        {"5\xC2\xB5s", 5us}, {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {".5s", 500ms},      {"1.s", 1s},          {"30s", 30s},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].in);
    auto d = ParseDuration(cases[i].in);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(*d, cases[i].want);
  }
}

// 9999999999h is about 3.6e22 nanoseconds, past the 9.2e18 a signed 64-bit count can hold, so it
// is refused rather than wrapped.
TEST(Duration, RefusesMalformed) {
  struct Case { const char* in; const char* msg; };
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"1", R"(time: missing unit in duration "1")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"9999999999h", R"(time: invalid duration "9999999999h")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().Message(), c.msg);
  }
}

// From a second upwards the smaller units stay even when zero (1h gives 1h0m0s); below that a
// single unit carries the fraction.
TEST(Duration, FormatsShortestForm) {
  struct Case { Duration in; const char* want; };
  const Case cases[] = {
      {0ns, "0s"},        {1ns, "1ns"},        {1500ns, "1.5\xC2\xB5s"}, {300ms, "300ms"},
      {90s, "1m30s"},     {1h, "1h0m0s"},      {2500ms, "2.5s"},         {-30s, "-30s"},
      {1h + 1ns, "1h0m0.000000001s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(c.in), c.want);
    auto back = ParseDuration(FormatDuration(c.in));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, c.in);
  }
}

}  // namespace
}  // namespace tovek
