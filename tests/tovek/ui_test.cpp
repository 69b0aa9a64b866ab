/*
 * Drives the UI's polling and background actions against a fake service on a socket, without a
 * window. A test makes a socket path, starts the fake, hands an ipc client to the UI and reads the
 * results from snapshot(). Actions end in their own time, so tests wait until busy is empty before
 * they judge the outcome. Callbacks that block on a condition variable keep an action running
 * while its busy text is checked.
 */
#include "tovek/ui.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tovek/fake_tovekd.h"

namespace tovek::ui {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeTovekd;

// The process id in the directory keeps test runs side by side from taking each other's sockets.
std::string tempSocket(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / ("tovek-ui-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

// extra is spliced in right after the phase, so it must bring its own leading comma, as in
// ,"name":"Ada".
FakeResponse statusWith(const std::string& phase, const std::string& extra = "") {
  return FakeResponse{200, "OK", R"({"phase":")" + phase + "\"" + extra + R"(,"peers":[],"broadcasts_forwarded":0})"};
}

TEST(UI, ConnectsAutomaticallyOnlyOnceAfterTheFirstDisconnectedPoll) {
  struct Case {
    std::string phase;
    size_t connects;
  };
  const Case cases[] = {{"disconnected", 1}, {"logged_out", 0}, {"connected", 0}, {"connecting", 0}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1);
    std::string path = tempSocket("auto.sock");
    FakeTovekd server(path, [&](const FakeRequest& r) {
      if (r.path == "/status") return statusWith(cases[i].phase);
      return FakeResponse{204, "No Content", ""};
    });
    ASSERT_TRUE(server.ok());
    UI ui(ipc::Client(path), nullptr);
    for (int k = 0; k < 4; ++k) {
      ui.refresh(Context::Background());
      // Lets a started connect finish. Otherwise the next poll could be kept from connecting by
      // the running action instead of by the once rule.
      ASSERT_TRUE(FakeTovekd::WaitUntil([&] { return ui.snapshot().busy.empty(); }));
    }
    EXPECT_EQ(server.count("POST", "/connect"), cases[i].connects);
    EXPECT_EQ(ui.snapshot().notice, "");
  }
}

TEST(UI, AsksForAFrameOnlyWhenSomethingChanged) {
  std::string path = tempSocket("frames.sock");
  std::mutex mu;
  std::string phase = "connecting";
  FakeTovekd server(path, [&](const FakeRequest&) {
    std::lock_guard lk(mu);
    return statusWith(phase);
  });
  ASSERT_TRUE(server.ok());
  std::atomic<int> frames{0};
  UI ui(ipc::Client(path), [&] { ++frames; });
  ui.refresh(Context::Background());
  EXPECT_EQ(frames.load(), 1);
  ui.refresh(Context::Background());  // the same answer again: nothing to draw
  EXPECT_EQ(frames.load(), 1);
  {
    std::lock_guard lk(mu);
    phase = "connected";
  }
  ui.refresh(Context::Background());
  EXPECT_EQ(frames.load(), 2);
  // An action shows its busy text at once, and its end even when the status stays the same.
  ASSERT_TRUE(ui.Do("Saving name…", [](const Context&) { return Error(); }));
  // Two frames have been counted so far; the busy text and its removal add at least two more,
  // hence 4.
  ASSERT_TRUE(FakeTovekd::WaitUntil([&] { return frames.load() >= 4 && ui.snapshot().busy.empty(); }));
}

// A failed poll must not use up the one automatic connect: it starts with the first poll that
// reports disconnected. Once the service has refused it, it is not tried again, although the phase
// stays the same.
TEST(UI, AutomaticConnectWaitsForAReachableService) {
  std::string path = tempSocket("late.sock");
  std::filesystem::remove(path);
  UI ui(ipc::Client(path), nullptr);
  ui.refresh(Context::Background());  // no service yet: the poll fails, nothing starts
  Snapshot down = ui.snapshot();
  EXPECT_TRUE(down.daemonErr);
  EXPECT_EQ(down.busy, "");

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  FakeTovekd server(path, [&](const FakeRequest& r) {
    if (r.path == "/status") return statusWith("disconnected");
    std::unique_lock lk(mu);
    // Holding the answer keeps the connect running, so the busy text can be seen and another poll
    // made meanwhile.
    cv.wait(lk, [&] { return release; });
    return FakeResponse{400, "Bad Request", R"({"error":"not signed in"})"};
  });
  ASSERT_TRUE(server.ok());
  ui.refresh(Context::Background());
  EXPECT_EQ(ui.snapshot().busy, "Connecting…");
  EXPECT_FALSE(ui.snapshot().daemonErr);
  ui.refresh(Context::Background());
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(FakeTovekd::WaitUntil([&] { return ui.snapshot().busy.empty(); }));
  EXPECT_EQ(ui.snapshot().notice, "not signed in");
  ui.refresh(Context::Background());
  EXPECT_EQ(server.count("POST", "/connect"), 1u);
}

TEST(UI, RunsOneActionAtATime) {
  std::string path = tempSocket("guard.sock");
  FakeTovekd server(path, [](const FakeRequest&) { return statusWith("connected"); });
  ASSERT_TRUE(server.ok());
  UI ui(ipc::Client(path), nullptr);

  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> firstRuns{0}, secondRuns{0};
  ASSERT_TRUE(ui.Do("Joining room…", [&](const Context&) {
    ++firstRuns;
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return release; });
    return Error::New("room is full");
  }));
  EXPECT_EQ(ui.snapshot().busy, "Joining room…");
  // Refused while the first action runs: Do returns false, the callback is not run and the busy
  // text stays.
  EXPECT_FALSE(ui.Do("Creating room…", [&](const Context&) {
    ++secondRuns;
    return Error();
  }));
  EXPECT_EQ(ui.snapshot().busy, "Joining room…");
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(FakeTovekd::WaitUntil([&] { return ui.snapshot().busy.empty(); }));
  EXPECT_EQ(ui.snapshot().notice, "room is full");
  // The action ends with a poll, so its outcome shows at once.
  ASSERT_TRUE(FakeTovekd::WaitUntil([&] { return server.count("GET", "/status") == 1; }));

  // The next action starts again and clears the old notice.
  ASSERT_TRUE(ui.Do("Leaving room…", [&](const Context&) {
    ++secondRuns;
    return Error();
  }));
  EXPECT_EQ(ui.snapshot().notice, "");
  ASSERT_TRUE(FakeTovekd::WaitUntil([&] { return ui.snapshot().busy.empty(); }));
  EXPECT_EQ(firstRuns.load(), 1);
  // The one run is that of "Leaving room…"; the refused action added nothing to the count.
  EXPECT_EQ(secondRuns.load(), 1);
}

TEST(UI, ClosingCancelsARunningAction) {
  std::string path = tempSocket("close.sock");
  std::atomic<bool> cancelled{false};
  {
    UI ui(ipc::Client(path), nullptr);
    ASSERT_TRUE(ui.Do("Waiting for sign-in in your browser…", [&](const Context& ctx) {
      ctx.Wait();
      cancelled = true;
      return ctx.Err();
    }));
  }
  // This holds only if closing the UI both cancels the context, which ends the Wait, and waits for
  // the action to set the flag.
  EXPECT_TRUE(cancelled);
}

// The fake goes away with the inner scope, so the second poll fails. It must reset the status as
// well as set daemonErr, or the old room and name would stay.
TEST(UI, AFailedPollForgetsTheLastStatus) {
  std::string path = tempSocket("forget.sock");
  UI ui(ipc::Client(path), nullptr);
  {
    FakeTovekd server(path, [](const FakeRequest&) {
      return statusWith("connected", R"(,"name":"Ada","room":{"code":"K7QM-X2PA","name":"Friday"})");
    });
    ASSERT_TRUE(server.ok());
    ui.refresh(Context::Background());
    ASSERT_TRUE(ui.snapshot().status.Room.has_value());
  }
  ui.refresh(Context::Background());
  Snapshot s = ui.snapshot();
  EXPECT_TRUE(s.daemonErr);
  EXPECT_FALSE(s.status.Room.has_value());
  EXPECT_EQ(s.status.Name, "");
}

TEST(UI, PollAndHoldEndWhenCancelled) {
  std::string path = tempSocket("loops.sock");
  FakeTovekd server(path, [](const FakeRequest& r) {
    if (r.path == "/hold") return FakeResponse{200, "OK", "", true};
    return statusWith("logged_out");
  });
  ASSERT_TRUE(server.ok());
  UI ui(ipc::Client(path), nullptr);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::jthread poll([&ui, ctx = ctx] { ui.poll(ctx); });
  std::jthread hold([&ui, ctx = ctx] { ui.holdDaemon(ctx); });
  // A failing ASSERT returns early, and the threads' destructors would then join loops that nobody
  // has cancelled. This object is declared after the threads, so it is destroyed first and cancels
  // before they join. On the normal path cancel therefore runs twice.
  struct CancelOnExit {
    CancelFunc f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{cancel};
  ASSERT_TRUE(FakeTovekd::WaitUntil([&] { return server.count("GET", "/status") >= 1; }));
  ASSERT_TRUE(FakeTovekd::WaitUntil([&] { return server.count("GET", "/hold") == 1; }));
  // A hold that ends is opened again after its pause.
  server.ReleaseHolds();
  ASSERT_TRUE(FakeTovekd::WaitUntil([&] { return server.count("GET", "/hold") == 2; }));
  cancel();
  poll.join();
  hold.join();
  EXPECT_EQ(ui.snapshot().status.Phase, ipc::Phase::LoggedOut);
}

}  // namespace
}  // namespace tovek::ui
