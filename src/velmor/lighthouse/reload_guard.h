// Lets a reload callback registered with the configuration store outlive its target: the store
// cannot unregister callbacks, so the target clears the guard when it goes away and later
// reloads find nothing to call. Clearing waits for a callback that is running.
#pragma once

#include <memory>
#include <mutex>

#include "velmor/config/config.h"

namespace tovek::velmor {

template <class T>
class ReloadGuard {
 public:
  // Registers `(target.*fn)(c, false)` for every later reload of `c`.
  static std::shared_ptr<ReloadGuard> Register(config::C& c, T* target, void (T::*fn)(config::C&, bool)) {
    auto g = std::make_shared<ReloadGuard>();
    g->target = target;
    c.RegisterReloadCallback([g, fn](config::C& cc) {
      std::lock_guard lk(g->mu);
      if (g->target != nullptr) (g->target->*fn)(cc, false);
    });
    return g;
  }
  void Clear() {
    std::lock_guard lk(mu);
    target = nullptr;
  }

 private:
  std::mutex mu;
  T* target = nullptr;  // guarded by mu
};

}  // namespace tovek::velmor
