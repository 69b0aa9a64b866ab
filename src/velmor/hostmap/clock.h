// The clock seam of the tunnel tables: the handshake manager's retry schedule, roaming and
// re-query pauses read time only through a `Clock`, so tests drive two managers with a fake one
// and no sleeps. The engine passes `SystemClock()`.
//
// Implementations are read from any thread and must be thread-safe.
#pragma once

#include <chrono>
#include <cstdint>

namespace tovek::velmor {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time: schedules, pauses, durations.
  virtual std::chrono::steady_clock::time_point Now() const = 0;
  // Wall time: handshake time stamps, certificate validity, lighthouse re-query deadlines.
  virtual std::chrono::system_clock::time_point WallNow() const = 0;

  int64_t UnixNanos() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(WallNow().time_since_epoch()).count();
  }
};

// The real clocks. Never destroyed.
const Clock& SystemClock();

}  // namespace tovek::velmor
