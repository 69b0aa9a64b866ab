/*
 * Reads real time from the standard steady and system clocks through one shared object.
 */
#include "velmor/hostmap/clock.h"

namespace tovek::velmor {

namespace {
class systemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point Now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

const Clock& SystemClock() {
  // Allocated once and never deleted, so destructors running at exit can still read it.
  static const systemClock* c = new systemClock();
  return *c;
}

}  // namespace tovek::velmor
