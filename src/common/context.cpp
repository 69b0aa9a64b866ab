#include "common/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace tovek {

struct Context::state {
  // Set once, after `err`; read without the lock so that the packet path's Done() costs one load.
  std::atomic<bool> done{false};
  std::mutex mu;
  std::condition_variable cv;
  bool settled = false;  // guarded by mu; done and every OnCancel callback has returned
  // Written once under mu just before `done` is set, never changed afterwards: whoever has seen
  // `done` may read it without the lock.
  Error err;
  std::optional<Clock::time_point> deadline;  // written before the context is handed out
  uint64_t nextID = 1;                                // guarded by mu
  std::map<uint64_t, std::function<void()>> onCancel;  // guarded by mu
  uint64_t runningID = 0;                             // guarded by mu; the callback now running
  std::thread::id canceller;                          // guarded by mu; the thread running callbacks
  CallbackHandle parentLink;  // guarded by mu; unhooks this child from its parent once cancelled

  // The first call runs the callbacks one by one on this thread, each outside the lock. A later
  // call from another thread returns only once they have all returned; a call from within a
  // callback (the same thread) returns at once.
  void cancel(const Error& e) {
    std::unique_lock lk(mu);
    if (done.load(std::memory_order_relaxed)) {
      if (canceller != std::this_thread::get_id()) cv.wait(lk, [&] { return settled; });
      return;
    }
    err = e;
    canceller = std::this_thread::get_id();
    done.store(true, std::memory_order_release);
    while (!onCancel.empty()) {
      auto it = onCancel.begin();
      runningID = it->first;
      std::function<void()> fn = std::move(it->second);
      onCancel.erase(it);
      lk.unlock();
      fn();
      fn = nullptr;  // what the callback captured goes before a waiting Release returns
      lk.lock();
      runningID = 0;
      cv.notify_all();
    }
    settled = true;
    CallbackHandle link = std::move(parentLink);
    lk.unlock();
    // Waiters wake only after the callbacks ran, so what those callbacks did is visible to them.
    cv.notify_all();
    // Outside mu: releasing may wait for the parent's callback, which may be waiting for `settled`.
    link.Release();
  }
};

namespace {

// One thread fires all deadlines; started on first use and kept for the process lifetime.
class deadlineTimer {
 public:
  static deadlineTimer& Get() {
    static deadlineTimer* t = new deadlineTimer();  // never destroyed: its thread outlives statics
    return *t;
  }
  void Add(Context::Clock::time_point at, std::weak_ptr<Context::state> s) {
    {
      std::lock_guard lk(mu_);
      items_.emplace(at, std::move(s));
    }
    cv_.notify_one();
  }

 private:
  deadlineTimer() { std::thread([this] { loop(); }).detach(); }
  void loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (items_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = items_.begin();
      if (Context::Clock::now() < it->first) {
        cv_.wait_until(lk, it->first);
        continue;
      }
      auto s = it->second.lock();
      items_.erase(it);
      lk.unlock();
      if (s) s->cancel(DeadlineExceeded());
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::state>> items_;  // guarded by mu_
};

}  // namespace

const Error& Canceled() {
  static const Error e = Error::Sentinel("context canceled");
  return e;
}

const Error& DeadlineExceeded() {
  static const Error e = Error::Sentinel("context deadline exceeded");
  return e;
}

Context::CallbackHandle& Context::CallbackHandle::operator=(CallbackHandle&& o) noexcept {
  if (this != &o) {
    Release();
    s_ = std::move(o.s_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Context::CallbackHandle::Release() {
  if (id_ == 0) return;
  // A state that is gone runs no callback: the cancelling thread holds a reference meanwhile.
  if (auto s = s_.lock()) {
    std::unique_lock lk(s->mu);
    if (s->onCancel.erase(id_) == 0 && s->runningID == id_ && s->canceller != std::this_thread::get_id()) {
      s->cv.wait(lk, [&] { return s->runningID != id_; });
    }
  }
  id_ = 0;
  s_.reset();
}

Context Context::Background() { return Context(nullptr); }

std::pair<Context, CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<state>();
  if (parent.s_) {
    s->deadline = parent.s_->deadline;
    std::weak_ptr<state> weak = s;
    // Runs inside the parent's cancel, so `p` is alive and its err is final.
    auto link = parent.OnCancel([weak, p = parent.s_.get()] {
      if (auto c = weak.lock()) c->cancel(p->err);
    });
    std::lock_guard lk(s->mu);
    if (!s->done.load(std::memory_order_relaxed)) s->parentLink = std::move(link);
  }
  std::weak_ptr<state> weak = s;
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->cancel(Canceled());
  };
  return {Context(std::move(s)), std::move(cancel)};
}

std::pair<Context, CancelFunc> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  if (!ctx.s_->deadline || deadline < *ctx.s_->deadline) {
    ctx.s_->deadline = deadline;
    deadlineTimer::Get().Add(deadline, ctx.s_);
  }
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> Context::WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const { return s_ && s_->done.load(std::memory_order_acquire); }

Error Context::Err() const {
  if (!s_ || !s_->done.load(std::memory_order_acquire)) return Error();
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  return s_ ? s_->deadline : std::nullopt;
}

void Context::Wait() const {
  if (!s_) {
    // Background is never cancelled: block forever, as a receive on a nil channel would.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(s_->mu);
  s_->cv.wait(lk, [&] { return s_->settled; });
}

bool Context::WaitFor(Duration d) const {
  if (!s_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_for(lk, d, [&] { return s_->settled; });
}

Context::CallbackHandle Context::OnCancel(std::function<void()> fn) const {
  if (!s_) return {};
  {
    std::lock_guard lk(s_->mu);
    if (!s_->done.load(std::memory_order_relaxed)) {
      uint64_t id = s_->nextID++;
      s_->onCancel.emplace(id, std::move(fn));
      return CallbackHandle(s_, id);
    }
  }
  fn();
  return {};
}

}  // namespace tovek
