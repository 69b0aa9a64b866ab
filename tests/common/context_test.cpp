#include "common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

namespace tovek {
namespace {

using namespace std::chrono_literals;

// Spins until `flag` is set or `limit` has passed; true when set.
bool waitFlag(const std::atomic<bool>& flag, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// A cancel callback that another thread is running, held inside until `proceed` is set.
struct blockedCallback {
  std::atomic<bool> entered{false}, proceed{false}, finished{false};
  std::function<void()> fn() {
    return [this] {
      entered = true;
      waitFlag(proceed);
      finished = true;
    };
  }
};

// Runs `op` on a thread and records whether the callback had finished when `op` returned. The
// callback is let go once `op` has returned or after a grace period: an `op` that waits for the
// callback returns only after that, one that does not returns at once and sees it unfinished.
bool opWaitsForCallback(blockedCallback& cb, const std::function<void()>& op) {
  std::atomic<bool> returned{false}, sawFinished{false};
  std::thread t([&] {
    op();
    sawFinished = cb.finished.load();
    returned = true;
  });
  waitFlag(returned, 200ms);
  cb.proceed = true;
  t.join();
  return sawFinished;
}

TEST(Context, CancelReachesChildrenButNotParent) {
  auto [parent, cancelParent] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(parent);
  auto [grandchild, cancelGrand] = Context::WithCancel(child);
  cancelChild();
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_TRUE(grandchild.Err().Is(Canceled()));
  cancelParent();
  EXPECT_TRUE(parent.Err().Is(Canceled()));
  auto [late, cancelLate] = Context::WithCancel(parent);
  EXPECT_TRUE(late.Done()) << "a child of a cancelled parent starts cancelled";
}

TEST(Context, DeadlineCancelsAndWakesWaiters) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
  std::atomic<bool> called{false};
  auto h = ctx.OnCancel([&] { called = true; });
  EXPECT_TRUE(ctx.WaitFor(5s));
  EXPECT_TRUE(ctx.Err().Is(DeadlineExceeded()));
  EXPECT_TRUE(called);
  auto [child, cancelChild] = Context::WithCancel(ctx);
  EXPECT_TRUE(child.Err().Is(DeadlineExceeded()));
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  auto [p, cp] = Context::WithTimeout(Context::Background(), 1h);
  auto [c, cc] = Context::WithTimeout(p, 2h);
  ASSERT_TRUE(c.Deadline());
  EXPECT_EQ(*c.Deadline(), *p.Deadline());
}

TEST(Context, OnCancelRunsOnceAndReleasedHandleNever) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int kept = 0, released = 0;
  auto h1 = ctx.OnCancel([&] { ++kept; });
  {
    auto h2 = ctx.OnCancel([&] { ++released; });
  }
  cancel();
  cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(released, 0);
  int late = 0;
  auto h3 = ctx.OnCancel([&] { ++late; });
  EXPECT_EQ(late, 1) << "registering on a done context runs at once";
}

TEST(Context, ReleaseWaitsForARunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  blockedCallback cb;
  auto h = ctx.OnCancel(cb.fn());
  std::thread canceller([c = cancel] { c(); });
  EXPECT_TRUE(waitFlag(cb.entered));
  EXPECT_TRUE(opWaitsForCallback(cb, [&] { h.Release(); }));
  canceller.join();
}

TEST(Context, SecondCancelWaitsForTheFirstCallbacks) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancelChild] = Context::WithCancel(ctx);
  blockedCallback cb;
  auto h = child.OnCancel(cb.fn());
  std::thread canceller([c = cancel] { c(); });  // reaches the child through its parent
  EXPECT_TRUE(waitFlag(cb.entered));
  EXPECT_TRUE(opWaitsForCallback(cb, [c = cancelChild] { c(); }));
  canceller.join();
}

// The fault the stop_callback rule removes: a callback that captures a local by reference and is
// still running when the function that registered it returns. Under AddressSanitizer the old
// behaviour (release without waiting) reports a heap-use-after-free here.
TEST(Context, CallbackNeverOutlivesItsHandle) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> entered{false}, proceed{false};
  std::thread canceller;
  std::thread releaser;
  {
    auto local = std::make_unique<int>(0);
    auto h = ctx.OnCancel([&entered, &proceed, p = local.get()] {
      entered = true;
      waitFlag(proceed);
      *p = 1;  // the registering scope's local
    });
    canceller = std::thread([c = cancel] { c(); });
    EXPECT_TRUE(waitFlag(entered));
    releaser = std::thread([&proceed] {
      std::this_thread::sleep_for(20ms);  // let the scope end first if it does not wait
      proceed = true;
    });
  }  // h, then local, go here
  canceller.join();
  releaser.join();
}

TEST(Context, CallbackMayReleaseItselfAndCancelAgain) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::optional<Context::CallbackHandle> h;
  int runs = 0;
  h.emplace(ctx.OnCancel([&, c = cancel] {
    ++runs;
    c();          // a cancel from within a callback returns at once
    h.reset();    // so does releasing one's own handle
  }));
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(h.has_value());
}

TEST(Context, CancelFromAnotherThreadWakesWait) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  ctx.Wait();
  t.join();
  EXPECT_TRUE(ctx.Done());
}

}  // namespace
}  // namespace tovek
