#include "tovekd/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <optional>
#include <thread>

namespace tovek::tovekd {
namespace {

using namespace std::chrono_literals;

// Runs Kick::Wait on a thread of its own; nullopt when it has not returned within `limit` (the
// thread is then left behind, stuck).
std::optional<bool> waitOnThread(Kick& k, const Context& ctx, Duration d, std::chrono::seconds limit = 10s) {
  std::promise<bool> done;
  auto result = done.get_future();
  std::thread([&k, ctx, d, p = std::move(done)]() mutable { p.set_value(k.Wait(ctx, d)); }).detach();
  if (result.wait_for(limit) != std::future_status::ready) return std::nullopt;
  return result.get();
}

TEST(Kick, WaitOnCancelledContextReturnsAtOnce) {
  static Kick k;  // outlives a thread stuck in Wait if the test fails
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto woke = waitOnThread(k, ctx, 1h);
  ASSERT_TRUE(woke.has_value()) << "Wait deadlocked on a cancelled context";
  EXPECT_FALSE(*woke);
}

TEST(Kick, RaiseAndCancelEndTheWait) {
  Kick k;
  k.Raise();
  k.Raise();  // one pending wake-up, not two
  EXPECT_TRUE(k.Wait(Context::Background(), 1h));
  EXPECT_FALSE(k.Wait(Context::Background(), 1ms));

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([c = cancel] { c(); });
  EXPECT_FALSE(k.Wait(ctx, 1h));
  t.join();
}

}  // namespace
}  // namespace tovek::tovekd
