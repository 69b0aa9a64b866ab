// Cancellation and deadlines for long-running work, passed down every call that may block.
//
// A `Context` is a cheap, copyable handle to shared cancellation state. Children derive from a
// parent and are cancelled with it; a cancel function or a deadline cancels a child early.
// Blocking code either polls `Done()`, waits with `WaitFor`, or registers an `OnCancel`
// callback that wakes it (closes a socket, aborts an HTTP transfer). All members are
// thread-safe. `Done()` and `Err()` take no lock (one atomic load), so hot loops may poll them.
//
// Callbacks follow std::stop_callback: once a `CallbackHandle` is released (or destroyed), its
// callback is not running and never will, so a callback may capture stack locals by reference as
// long as its handle is declared after them. Releasing waits for a callback that another thread is
// running right now: never release while holding a lock that the callback takes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/duration.h"
#include "common/error.h"

namespace tovek {

// Sentinels returned by Context::Err: "context canceled" and "context deadline exceeded".
const Error& Canceled();
const Error& DeadlineExceeded();

using CancelFunc = std::function<void()>;

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  struct state;

  // Unregisters an OnCancel callback when destroyed. If the callback is running on another thread
  // at that moment, waits until it has returned; from within the callback itself (same thread) it
  // returns at once.
  class CallbackHandle {
   public:
    CallbackHandle() = default;
    CallbackHandle(std::weak_ptr<state> s, uint64_t id) : s_(std::move(s)), id_(id) {}
    CallbackHandle(CallbackHandle&& o) noexcept : s_(std::move(o.s_)), id_(std::exchange(o.id_, 0)) {}
    CallbackHandle& operator=(CallbackHandle&& o) noexcept;
    CallbackHandle(const CallbackHandle&) = delete;
    CallbackHandle& operator=(const CallbackHandle&) = delete;
    ~CallbackHandle() { Release(); }
    void Release();

   private:
    std::weak_ptr<state> s_;
    uint64_t id_ = 0;
  };

  // The root: never cancelled, no deadline.
  static Context Background();
  // A child cancelled by the returned function or with the parent. The first call of the function
  // runs the callbacks on its thread; a later call returns only after they have all returned
  // (at once when called from within one of them).
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // A child that is also cancelled with DeadlineExceeded at `deadline` (or the parent's, if earlier).
  static std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);

  bool Done() const;
  // Nil while live; Canceled() or DeadlineExceeded() once done.
  Error Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Blocks until done and every OnCancel callback has run.
  void Wait() const;
  // Blocks until done (callbacks run) or `d` has passed; true when done.
  bool WaitFor(Duration d) const;

  // Runs `fn` once when the context is cancelled: on the cancelling thread, or at once on this
  // thread when already done (then the handle is empty). `fn` must not block for long: a second
  // cancel, and every release of a handle whose callback is running, wait for it.
  [[nodiscard]] CallbackHandle OnCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<state> s) : s_(std::move(s)) {}
  std::shared_ptr<state> s_;  // null for Background
};

}  // namespace tovek
