// The control surface of one engine: start and stop in every order, re-binding, and what a
// never-started engine releases.
#include <gtest/gtest.h>

#include "velmor/runtime/harness.h"

namespace tovek::velmor::rttest {
namespace {

TEST(Control, StartAndStopFollowTheEngineLifecycle) {
  Net net;
  auto n = net.Make("10.42.0.1", {}, false);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->ctl->state(), Control::kReady);

  struct Step {
    const char* what;
    bool start;  // else Stop
    Error want;
    int state;
  };
  const Step kSteps[] = {
      {"first start", true, Error(), Control::kRunning},
      {"second start", true, ErrAlreadyStarted, Control::kRunning},
      {"stop", false, Error(), Control::kStopped},
      {"second stop", false, Error(), Control::kStopped},
      {"start after stop", true, ErrCannotRestart, Control::kStopped},
  };
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    const Step& s = kSteps[i];
    SCOPED_TRACE(testing::Message() << "step " << i + 1 << " " << s.what);
    if (s.start) {
      Error e = n->ctl->Start();
      EXPECT_TRUE(e == s.want) << e.Message();
    } else {
      n->ctl->Stop();
    }
    EXPECT_EQ(n->ctl->state(), s.state);
  }
  EXPECT_TRUE(n->tun->Closed());
  EXPECT_EQ(ErrAlreadyStarted.Message(), "velmor is already started");
  EXPECT_EQ(ErrCannotRestart.Message(), "velmor cannot be restarted");
}

TEST(Control, StopOnANeverStartedEngineClosesDeviceAndSocketsWithoutSending) {
  Net net;
  auto n = net.Make("10.42.0.1", {}, false);
  ASSERT_TRUE(n);
  int64_t closes = CounterValue("messages.tx.close_tunnel");
  n->ctl->Stop();
  EXPECT_EQ(n->ctl->state(), Control::kStopped);
  EXPECT_TRUE(n->tun->Closed());
  EXPECT_FALSE(n->tun->activated_);
  const std::array<uint8_t, 1> b{0};
  EXPECT_TRUE(n->f().Outside().WriteTo(b, AddrPort::MustParse("127.0.0.1:9"))) << "the socket is closed";
  EXPECT_EQ(CounterValue("messages.tx.close_tunnel"), closes);
}

TEST(Control, RebindOnlyActsWhileRunning) {
  Net net;
  auto n = net.Make("10.42.0.1", {}, false);
  ASSERT_TRUE(n);
  n->ctl->RebindUDPServer();
  EXPECT_EQ(n->f().rebindCount.load(), 0);
  ASSERT_FALSE(n->ctl->Start());
  n->ctl->RebindUDPServer();
  EXPECT_EQ(n->f().rebindCount.load(), 1);
  n->ctl->Stop();
  n->ctl->RebindUDPServer();
  EXPECT_EQ(n->f().rebindCount.load(), 1);
}

}  // namespace
}  // namespace tovek::velmor::rttest
