// Wall-clock times as they travel in JSON records and the state file: RFC 3339 text with
// fractional seconds where non-zero and the zone offset ("2026-12-16T06:16:24.5+01:00",
// "2026-12-16T05:16:24Z").
//
// A `Time` is an instant (seconds and nanoseconds since 1970-01-01 UTC) plus the zone offset it
// was read or made with, so a stored time is written back as it came. The default value is the
// zero time, 0001-01-01T00:00:00Z, which stands for "unknown". Comparisons look at the instant
// only. Plain value type; thread-safe as any value.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/duration.h"
#include "common/error.h"

namespace tovek {

class Time {
 public:
  // Seconds from 0001-01-01T00:00:00Z to the Unix epoch, negated.
  static constexpr int64_t kZeroUnix = -62135596800;

  Time() = default;  // the zero time

  // `nsec` is normalised into [0, 1e9); `offsetSeconds` is the zone offset east of UTC.
  static Time FromUnix(int64_t sec, int64_t nsec, int32_t offsetSeconds = 0);
  // The system clock's instant with the local zone's offset at that instant.
  static Time FromSys(std::chrono::system_clock::time_point t);
  static Time Now() { return FromSys(std::chrono::system_clock::now()); }

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  int32_t Offset() const { return offset_; }
  // The same instant shown in UTC.
  Time UTC() const { return FromUnix(sec_, nsec_, 0); }

  // The instant on the system clock (saturating outside its range of about ±292 years).
  std::chrono::system_clock::time_point Sys() const;

  Time Add(Duration d) const;
  // this − other, saturating at the limits of Duration.
  Duration Sub(const Time& other) const;

  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped, "Z" for a zero offset.
std::string FormatRFC3339(const Time& t);
// Parses "2006-01-02T15:04:05Z", "...05.123456789+07:00" and the like. The fraction takes any
// number of digits (beyond nine they are ignored); the offset is "Z" or ±hh:mm.
Result<Time> ParseRFC3339(std::string_view s);

}  // namespace tovek
