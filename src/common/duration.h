// Durations in the written form used on command lines, in logs and in configuration:
// a decimal number with a unit suffix (ns, us, µs, ms, s, m, h), units combining as in "1m30s",
// an optional sign, and the bare "0". Formatting gives the same shortest form back ("1m30s",
// "300ms", "0s").
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace tovek {

using Duration = std::chrono::nanoseconds;

// Parses "1m30s", "300ms", "-1.5h", "0". Errors read `time: invalid duration "x"`,
// `time: missing unit in duration "1"` or `time: unknown unit "x" in duration "1x"`.
Result<Duration> ParseDuration(std::string_view s);

// "1h2m3.5s", "1.5ms", "300µs", "0s".
std::string FormatDuration(Duration d);

}  // namespace tovek
