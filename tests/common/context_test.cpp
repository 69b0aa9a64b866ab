#include "common/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tovek {
namespace {

using namespace std::chrono_literals;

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
