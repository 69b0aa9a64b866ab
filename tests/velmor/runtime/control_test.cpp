// The control surface of one engine: start and stop in every order, re-binding, and what a
// never-started engine releases.
#include <gtest/gtest.h>

#include "velmor/runtime/harness.h"

namespace tovek::velmor::rttest {
namespace {

// Drives a Control through ready, running and stopped, a one-way path, and then calls Main
// directly to see what it leaves behind. The Control tests build their node unstarted, so the test
// itself makes each transition and can look at the engine before the first one. Effects are read
// from the fake tun device, the engine's socket, its rebind count and the metrics counters.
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
  // The steps share one engine, so their order matters: each begins in the state the previous one
  // left. The wanted error is compared only for starts.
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
  // The counter lives in the default registry, which other engines in this process also use, so
  // only the change across Stop means anything.
  int64_t closes = CounterValue("messages.tx.close_tunnel");
  n->ctl->Stop();
  EXPECT_EQ(n->ctl->state(), Control::kStopped);
  EXPECT_TRUE(n->tun->Closed());
  EXPECT_FALSE(n->tun->activated_);
  const std::array<uint8_t, 1> b{0};
  // WriteTo returns an error that is true on failure. An open UDP socket would take the byte even
  // with nobody listening on port 9.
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

TEST(Main, AFailureReleasesWhatWasMadeAndTheConfigurationTestBuildsNothing) {
  Net net;
  RawSocket busy;  // holds a port the engine is told to use
  const std::string base = net.Yaml("10.42.0.1");
  std::string badRule = base;
  // Both edits replace exactly 10 characters, the length of the text searched for, and touch its
  // first occurrence only; here that is the outbound rule.
  badRule.replace(badRule.find("proto: any"), 10, "proto: nope");
  std::string portInUse = base;
  portInUse.replace(portInUse.find("  port: 0\n"), 10, "  port: " + std::to_string(busy.Addr_().port()) + "\n");

  struct Case {
    const char* name;
    std::string yaml;
    bool configTest;
    std::string want;  // the error's beginning; empty for success
    bool deviceMade;
  };
  // The cases fall on either side of the factory call in Main: a bad rule fails before the device
  // is made, a busy port fails after it, and a configuration test succeeds without making one.
  const std::vector<Case> kCases = {
      {"bad firewall rule", badRule, false, "Error while loading firewall rules", false},
      {"port in use", portInUse, false, "Failed to open udp listener (map[queue:0]): ", true},
      {"configuration test", base, true, "", false},
  };
  for (size_t i = 0; i < kCases.size(); ++i) {
    const Case& c = kCases[i];
    SCOPED_TRACE(testing::Message() << "case " << i + 1 << " " << c.name);
    config::C cfg{Logger()};
    ASSERT_FALSE(cfg.LoadString(c.yaml));
    // Shared with the device because a failing Main destroys it before the checks below run; a
    // pointer to the FakeTun would dangle by then.
    auto closed = std::make_shared<std::atomic<bool>>(false);
    bool made = false;
    auto factory = [&](config::C&, Logger, std::vector<Prefix> nets, int) -> Result<std::unique_ptr<tun::Device>> {
      made = true;
      auto t = std::make_unique<FakeTun>(std::move(nets));
      t->closedFlag = closed;
      return std::unique_ptr<tun::Device>(std::move(t));
    };
    auto r = Main(cfg, c.configTest, "test", Logger(), factory);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      // Success without an engine: the result holds a null Control.
      EXPECT_EQ(r->get(), nullptr);
    } else {
      ASSERT_FALSE(r);
      // Searching backwards from position 0 can match only at the start, so 0 means the message
      // begins with the wanted text, whatever system error follows it.
      EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << r.error().Message();
    }
    EXPECT_EQ(made, c.deviceMade);
    if (made) {
      EXPECT_TRUE(closed->load()) << "the device is closed again";
    }
  }
}

}  // namespace
}  // namespace tovek::velmor::rttest
