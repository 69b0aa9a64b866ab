// Process-wide SIGHUP fan-out for configuration stores that reload on a hang-up.
//
// The first subscriber installs a handler (the previous disposition is kept and restored when
// the last subscriber leaves); each signal writes one byte to the pipe of every subscriber,
// which waits on its read end. The pipes belong to the hub and are never closed, so a signal
// arriving during an unsubscribe can never write to a reused descriptor. Thread-safe.
#pragma once

#include "common/error.h"

namespace tovek::velmor::config {

class HupSubscription {
 public:
  // Fails when every slot is taken or a pipe cannot be made.
  static Result<HupSubscription> Subscribe();
  HupSubscription(HupSubscription&& o) noexcept : slot_(o.slot_) { o.slot_ = -1; }
  HupSubscription& operator=(HupSubscription&&) = delete;
  HupSubscription(const HupSubscription&) = delete;
  ~HupSubscription();

  // Readable once a SIGHUP arrived since the last Drain.
  int fd() const;
  // Empties the pipe; returns whether anything was in it.
  bool Drain() const;

 private:
  explicit HupSubscription(int slot) : slot_(slot) {}
  int slot_;
};

}  // namespace tovek::velmor::config
