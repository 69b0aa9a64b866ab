/*
 * Checks the sending of small packets that keep NAT mappings open, as driven by configuration.
 * Keep-alive punches are sent on the calling thread and can be counted at once, while scheduled
 * punches and punch backs are delayed and need a wait. Punches go out as raw datagrams into the
 * recording sink, whereas a punch back is a message through the writer, so the two are checked in
 * different places. Harness holds one Punchy with its surroundings, and Start must be called
 * before scheduling has an effect.
 */
#include "velmor/lighthouse/punchy.h"

#include <gtest/gtest.h>

#include "velmor/lighthouse/fakes.h"

namespace tovek::velmor {
namespace {

using lhtest::Datagram;
using lhtest::FakeWriter;
using lhtest::LogCapture;
using lhtest::RecordingSink;

// Lighthouse checks over a fixed set.
class FixedLighthouses final : public LighthouseHooks {
 public:
  bool AmLighthouse() const override { return false; }
  // The one hook here whose answer changes an expected result: a keep-alive to this overlay
  // address must not be sent.
  bool IsLighthouseAddr(const Addr& a) const override { return a == Addr::MustParse("10.42.0.1"); }
  void QueryServer(const Addr&) override {}
  std::shared_ptr<RemoteList> QueryCache(std::span<const Addr>) override { return nullptr; }
  bool InStaticHostList(const Addr&) const override { return false; }
  bool AddCalculatedRemotes(const Addr&) override { return false; }
  bool AllowUnknownVpnAddr(const Addr&) const override { return true; }
  bool AllowAll(std::span<const Addr>, const Addr&) const override { return true; }
  void TriggerUpdate() override {}
};

struct Harness {
  // Loads the YAML before building the Punchy, which reads its settings from `c`. The writer gets
  // no certificate state, as these tests just record its messages.
  explicit Harness(std::string_view yaml) : c(logs.logger()), hm(Logger(), SystemClock(), {}, reg), w(nullptr) {
    EXPECT_FALSE(c.LoadString(yaml));
    p = Punchy::NewPunchyFromConfig(logs.logger(), c, sink, reg);
  }
  // Kept apart from the constructor so that a test can act on a Punchy that has not been started.
  void Start() { p->Start(ctx, w, hm, lh); }

  // A tunnel to `vpnAddr` whose current remote is `remote` and whose candidates are `candidates`.
  static HostInfoPtr Host(const char* vpnAddr, const char* remote, std::vector<const char*> candidates) {
    auto h = std::make_shared<HostInfo>();
    h->SetVpnAddrs({Addr::MustParse(vpnAddr)});
    auto rl = std::make_shared<RemoteList>(h->vpnAddrs, nullptr);
    {
      // The unlocked* call expects the list's lock to be held by the caller; the inner scope
      // releases it before the list is handed to the host.
      auto lk = rl->Lock();
      for (const char* c : candidates) rl->unlockedPrependReported(Addr::MustParse("10.42.0.1"), AddrPort::MustParse(c));
    }
    h->SetRemotes(rl);
    // With null the host's remote stays unset, which stands for a tunnel that has no current
    // underlay address.
    if (remote != nullptr) h->remote.Store(AddrPort::MustParse(remote));
    return h;
  }

  LogCapture logs;
  metrics::Registry reg;
  config::C c;
  RecordingSink sink;
  HostMap hm;
  FixedLighthouses lh;
  FakeWriter w;
  Context ctx = Context::Background();
  std::unique_ptr<Punchy> p;  // last: its worker ends before the rest goes
};

// Besides collecting the targets, it checks that each datagram is exactly the one given byte.
// Sorting makes the comparison independent of the sending order.
std::vector<std::string> targets(const std::vector<Datagram>& ds, uint8_t byte) {
  std::vector<std::string> out;
  for (const auto& d : ds) {
    EXPECT_EQ(d.bytes, std::vector<uint8_t>{byte});
    out.push_back(d.to.String());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Punchy, KeepAlivePunchIsOneByte) {
  struct Case {
    const char* yaml;
    const char* vpnAddr;
    const char* remote;
    std::vector<std::string> want;
  };
  // Every case gets these candidates, so those that expect just the current remote also show that
  // candidates are ignored without target_all_remotes. With that option the punches go to the
  // candidates, and the current remote, which is not among them, gets none.
  const std::vector<const char*> candidates = {"198.51.100.1:4242", "[2001:db8::1]:4242"};
  const Case kCases[] = {
      {"punchy: {punch: true}", "10.42.0.7", "203.0.113.7:4242", {"203.0.113.7:4242"}},
      {"punchy: {punch: true}", "10.42.0.7", nullptr, {}},             // no current remote
      {"punchy: {punch: false}", "10.42.0.7", "203.0.113.7:4242", {}},  // punching off
      {"punchy: true", "10.42.0.7", "203.0.113.7:4242", {"203.0.113.7:4242"}},  // the older key
      {"punchy: {punch: true}", "10.42.0.1", "203.0.113.7:4242", {}},  // never to a lighthouse
      {"punchy: {punch: true, target_all_remotes: true}", "10.42.0.7", "203.0.113.7:4242",
       {"198.51.100.1:4242", "[2001:db8::1]:4242"}},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    Harness h(kCases[i].yaml);
    h.Start();
    auto host = Harness::Host(kCases[i].vpnAddr, kCases[i].remote, candidates);
    h.p->SendPunch(*host);
    EXPECT_EQ(targets(h.sink.written.All(), kKeepAlivePunch), kCases[i].want);
    // The counter must follow the datagrams sent, so it stays at 0 in the cases where nothing goes
    // out.
    EXPECT_EQ(h.reg.GetCounter("messages.tx.punchy")->Count(), static_cast<int64_t>(kCases[i].want.size()));
  }
}

// Without the option SendPunchToAll sends nothing, not even to the current remote that the host
// does have.
TEST(Punchy, PunchToAllNeedsTargetAllRemotes) {
  const std::vector<const char*> candidates = {"198.51.100.1:4242", "198.51.100.2:4242"};
  for (bool all : {false, true}) {
    SCOPED_TRACE(all);
    Harness h(all ? "punchy: {punch: true, target_all_remotes: true}" : "punchy: {punch: true}");
    h.Start();
    h.p->SendPunchToAll(*Harness::Host("10.42.0.7", "203.0.113.7:4242", candidates));
    const std::vector<std::string> want =
        all ? std::vector<std::string>{"198.51.100.1:4242", "198.51.100.2:4242"} : std::vector<std::string>{};
    EXPECT_EQ(targets(h.sink.written.All(), kKeepAlivePunch), want);
  }
}

TEST(Punchy, ScheduledPunchIsAZeroByteAfterTheDelay) {
  Harness h("punchy: {punch: true, delay: 1ms}\nstats: {lighthouse_metrics: true}\n");
  const AddrPort target = AddrPort::MustParse("198.51.100.9:4242");
  h.p->Schedule(target, Addr::MustParse("10.42.0.9"));  // before Start: nothing
  h.Start();
  h.p->Schedule(AddrPort(), Addr::MustParse("10.42.0.9"));  // no target: nothing
  h.p->Schedule(target, Addr::MustParse("10.42.0.9"));
  ASSERT_TRUE(h.sink.written.WaitFor(1));
  // Exactly one datagram is expected. The two calls before it had the same 1 ms delay and were
  // made earlier, so a punch wrongly scheduled by either would be due no later than this one.
  EXPECT_EQ(h.sink.written.All(), (std::vector<Datagram>{{{kHolePunch}, target}}));
  EXPECT_EQ(h.reg.GetCounter("messages.tx.holepunch")->Count(), 1);
  EXPECT_EQ(h.logs.Count("msg=Punching"), 1u);
}

TEST(Punchy, PunchBackIsATestMessageOnlyWhenResponding) {
  const Addr peer = Addr::MustParse("10.42.0.9");
  const AddrPort target = AddrPort::MustParse("198.51.100.9:4242");
  for (bool respond : {true, false}) {
    SCOPED_TRACE(respond);
    // The punch back is due well before the punch, so once the punch is out the punch back
    // has either been sent or was never scheduled.
    Harness h(std::string("punchy: {punch: true, delay: 30ms, respond_delay: 1ms, respond: ") +
              (respond ? "true" : "false") + "}");
    h.Start();
    h.p->ScheduleRespond(peer);
    h.p->Schedule(target, peer);
    ASSERT_TRUE(h.sink.written.WaitFor(1));
    // Punch backs are recorded by the writer and not by the sink waited on above.
    auto sent = h.w.sent.All();
    // Asserts rather than expects, because sent[0] is read next and must exist.
    ASSERT_EQ(sent.size(), respond ? 1u : 0u);
    if (respond) {
      EXPECT_EQ(sent[0].type, header::kTest);
      EXPECT_EQ(sent[0].subtype, header::kTestRequest);
      EXPECT_EQ(sent[0].vpnAddr, peer);
      EXPECT_TRUE(sent[0].payload.empty());
    }
  }
}

TEST(Punchy, ReloadChangesSettingsAndLogsThem) {
  Harness h("punchy: {punch: false}");
  EXPECT_EQ(h.logs.Count("punchy disabled"), 1u);
  // The configuration sets neither delay, so these are the defaults: 1 s for a punch and 5 s for a
  // punch back.
  EXPECT_EQ(h.p->GetDelay(), std::chrono::seconds(1));
  EXPECT_EQ(h.p->GetRespondDelay(), std::chrono::seconds(5));
  ASSERT_FALSE(h.c.ReloadConfigString("punchy: {punch: true, respond: true, delay: 2s, target_all_remotes: true}"));
  EXPECT_TRUE(h.p->GetPunch());
  EXPECT_TRUE(h.p->GetRespond());
  EXPECT_TRUE(h.p->GetTargetEverything());
  EXPECT_EQ(h.p->GetDelay(), std::chrono::seconds(2));
  for (const char* line : {"punchy.punch changed", "punchy.respond changed", "punchy.delay changed",
                           "punchy.target_all_remotes changed"}) {
    EXPECT_EQ(h.logs.Count(line), 1u) << line;
  }
  // Neither configuration mentions respond_delay, so it keeps its default, and an unchanged
  // setting must not be logged.
  EXPECT_EQ(h.logs.Count("punchy.respond_delay changed"), 0u);
  // The older key for responding counts when the new one is absent.
  ASSERT_FALSE(h.c.ReloadConfigString("punch_back: false\npunchy: {punch: true}"));
  // Responding was on before this reload, so false shows that the setting was read again and
  // turned off.
  EXPECT_FALSE(h.p->GetRespond());
}

}  // namespace
}  // namespace tovek::velmor
