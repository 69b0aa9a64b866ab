/*
 * Converts between instants, calendar dates and RFC 3339 text. A Time holds whole seconds since
 * the Unix epoch, a nanosecond part and a zone offset; the offset affects only how the instant is
 * written, not which instant it is. Parsing, clock conversion and Add all build their result
 * through FromUnix, which keeps the nanosecond part between 0 and 999,999,999. The calendar
 * arithmetic is done here on day counts, with the system library asked only for the local offset.
 */
#include "common/rfc3339.h"

#include <time.h>

#include <fmt/format.h>

#include <limits>

namespace tovek {

namespace {

constexpr int64_t kNano = 1'000'000'000;

// Days from 1970-01-01 to a date. Years are counted from March so that the leap day falls last,
// and grouped into 400-year eras of 146097 days. For 1970-01-01 the year becomes 1969, era 4, year
// 369 of the era, day 306: 584388 + 135080 - 719468 = 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil. Day 0 becomes 719468, era 4 and day 135080 of it, which gives year
// 369, day 306 and month index 10, hence January 1; the last line then moves 1969 on to 1970.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// The month must be 1 to 12, as it indexes the table directly; ParseRFC3339 checks it first.
unsigned daysIn(int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Rounds down where plain division rounds towards zero: -1 second is day -1, not day 0, which
// leaves 86399 seconds within that day.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Reads exactly n decimal digits at s[pos]; -1 when they are not all digits.
int digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return -1;
    v = v * 10 + (c - '0');
  }
  return v;
}

}  // namespace

Time Time::FromUnix(int64_t sec, int64_t nsec, int32_t offsetSeconds) {
  Time t;
  // Carries whole seconds out of nsec before nsec is reduced; swapping the two lines would lose
  // the carry. 5 s with -1 ns becomes 4 s and 999,999,999 ns.
  sec += floorDiv(nsec, kNano);
  nsec -= floorDiv(nsec, kNano) * kNano;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.offset_ = offsetSeconds;
  return t;
}

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  int64_t sec = floorDiv(ns, kNano);
  time_t tt = static_cast<time_t>(sec);
  struct tm tm {};
  int32_t off = 0;
  // Takes the local offset in force at that very instant, so daylight saving is included; it stays
  // 0 if the conversion fails.
  if (localtime_r(&tt, &tm) != nullptr) off = static_cast<int32_t>(tm.tm_gmtoff);
  return FromUnix(sec, ns - sec * kNano, off);
}

std::chrono::system_clock::time_point Time::Sys() const {
  using namespace std::chrono;
  // One second below the int64 nanosecond limit, which leaves room to add nsec_; times beyond it
  // saturate.
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / kNano - 1;
  if (sec_ > kMaxSec) return system_clock::time_point::max();
  if (sec_ < -kMaxSec) return system_clock::time_point::min();
  return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(sec_ * kNano + nsec_)));
}

// Seconds and remainder are added separately, so the whole time is never expressed in nanoseconds.
// The remainder may be negative, which FromUnix evens out.
Time Time::Add(Duration d) const {
  int64_t n = d.count();
  Time t = FromUnix(sec_ + n / kNano, int64_t{nsec_} + n % kNano, offset_);
  return t;
}

Duration Time::Sub(const Time& o) const {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t ds = sec_ - o.sec_;  // no overflow for times within ±1e11 years
  int64_t dn = int64_t{nsec_} - o.nsec_;
  // Differences too large for a nanosecond count saturate; the one-second margin absorbs dn, which
  // can have either sign.
  if (ds > kMax / kNano - 1) return Duration(kMax);
  if (ds < kMin / kNano + 1) return Duration(kMin);
  return Duration(ds * kNano + dn);
}

std::string FormatRFC3339(const Time& t) {
  // Shifting by the offset first lets the calendar code produce local wall-clock fields without
  // knowing about zones.
  int64_t local = t.Unix() + t.Offset();
  int64_t days = floorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
  if (t.Nanosecond() != 0) {
    // Nine padded digits keep the place value before zeros are trimmed: 500,000,000 gives ".5" and
    // 1,000 gives ".000001".
    std::string frac = fmt::format("{:09}", t.Nanosecond());
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.Offset() == 0) {
    out += 'Z';
  } else {
    // The sign is taken off before dividing, so -19800 prints as -05:30 and not with a minus in
    // both fields.
    int32_t off = t.Offset();
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

Result<Time> ParseRFC3339(std::string_view s) {
  auto fail = [&](std::string_view why) { return Errorf("parsing time {}: {}", Quote(s), why); };
  // 2006-01-02T15:04:05
  if (s.size() < 20) return fail("too short");
  int y = digits(s, 0, 4), mo = digits(s, 5, 2), d = digits(s, 8, 2);
  int h = digits(s, 11, 2), mi = digits(s, 14, 2), se = digits(s, 17, 2);
  if (y < 0 || s[4] != '-' || mo < 0 || s[7] != '-' || d < 0 || (s[10] != 'T' && s[10] != 't') || h < 0 ||
      s[13] != ':' || mi < 0 || s[16] != ':' || se < 0)
    return fail("not in the form 2006-01-02T15:04:05Z07:00");
  if (mo < 1 || mo > 12) return fail("month out of range");
  if (d < 1 || static_cast<unsigned>(d) > daysIn(y, static_cast<unsigned>(mo))) return fail("day out of range");
  if (h > 23) return fail("hour out of range");
  if (mi > 59) return fail("minute out of range");
  if (se > 59) return fail("second out of range");
  size_t pos = 19;
  int64_t nsec = 0;
  if (s[pos] == '.' || s[pos] == ',') {
    ++pos;
    size_t start = pos;
    int64_t scale = kNano;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, not rounded. For ".25" the scale goes
      // 100,000,000 then 10,000,000, giving 250,000,000.
      if (scale > 1) {
        scale /= 10;
        nsec += (s[pos] - '0') * scale;
      }
      ++pos;
    }
    if (pos == start) return fail("missing fraction digits");
  }
  int32_t off = 0;
  std::string_view zone = s.substr(pos);
  if (zone == "Z" || zone == "z") {
    off = 0;
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
    int zh = digits(zone, 1, 2), zm = digits(zone, 4, 2);
    if (zh < 0 || zm < 0) return fail("bad zone offset");
    if (zh > 23 || zm > 59) return fail("zone offset out of range");
    off = (zh * 3600 + zm * 60) * (zone[0] == '-' ? -1 : 1);
  } else {
    return fail("bad zone offset");
  }
  int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The fields are local time, so the offset is subtracted to reach UTC: 12:00 at +02:00 is
  // 10:00Z.
  int64_t sec = days * 86400 + h * 3600 + mi * 60 + se - off;
  return Time::FromUnix(sec, nsec, off);
}

}  // namespace tovek
