// The lighthouse's tables under concurrent use: queries queued from several tasks while replies
// arrive, peers are forgotten and looked up, and reloads replace settings and restart the
// update worker. Run under ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "velmor/lighthouse/fakes.h"
#include "velmor/lighthouse/lighthouse.h"
#include "velmor/pki/test_identity.h"

namespace tovek::velmor {
namespace {

TEST(LighthouseRace, QueriesRepliesDeletionsAndReloadsTogether) {
  auto ca = testid::MakeCA(cert::Curve::CURVE25519);
  auto id = testid::MakeNode(ca, false, true, "aes", {"10.42.0.7/16"});
  const std::string yaml = R"(
listen: {port: 4242}
static_host_map: {"10.42.0.1": ["192.0.2.1:4242"]}
lighthouse: {hosts: ["10.42.0.1"], interval: 1}
)";
  auto c = lhtest::LoadConfig(yaml);
  lhtest::FakeConn conn(4242);
  lhtest::FakePunchScheduler punchy;
  lhtest::FakeWriter w(id.state);
  metrics::Registry reg;
  auto lh = Lighthouse::New(Context::Background(), Logger(), *c, id.state, conn, punchy, reg);
  ASSERT_TRUE(lh) << lh.error().Message();
  (*lh)->SetSender(w);
  (*lh)->SetLocalAddrsFn([] { return Result<std::vector<Addr>>(std::vector<Addr>{}); });
  std::atomic<int> triggered{0};
  (*lh)->SetHandshakeTrigger([&](const Addr&) { return ++triggered, true; });
  (*lh)->StartUpdateWorker();

  constexpr int kPeers = 200;
  auto peer = [](int i) { return Addr::V4(10, 42, 1, static_cast<uint8_t>(i)); };
  const Addr lighthouse = Addr::MustParse("10.42.0.1");
  std::vector<std::jthread> tasks;
  for (int t = 0; t < 2; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = t; i < kPeers; i += 2) (*lh)->QueryServer(peer(i));
    });
  }
  tasks.emplace_back([&] {
    Lighthouse::Handler h(**lh);
    for (int i = 0; i < kPeers; ++i) {
      messages::VelmorMeta m;
      m.Type = messages::VelmorMeta::HostQueryReply;
      auto& d = m.Details.emplace();
      d.VpnAddr = messages::netAddrToProtoAddr(peer(i));
      d.V4AddrPorts.push_back(messages::netAddrToProtoV4AddrPort(Addr::V4(198, 51, 100, 1), 4242));
      auto b = m.Marshal();
      h.HandleRequest(AddrPort(), std::span<const Addr>(&lighthouse, 1), *b, w);
    }
  });
  tasks.emplace_back([&] {
    for (int i = 0; i < kPeers; ++i) {
      Addr a = peer(i);
      EXPECT_TRUE((*lh)->QueryCache(std::span<const Addr>(&a, 1)));
      (*lh)->DeleteVpnAddrs(std::span<const Addr>(&a, 1));
      (*lh)->TriggerUpdate();
    }
  });
  tasks.emplace_back([&] {
    for (int i = 0; i < 10; ++i) {
      // Alternately a second allow list and another interval (which restarts the update worker).
      std::string next = R"(
listen: {port: 4242}
static_host_map: {"10.42.0.1": ["192.0.2.1:4242"]}
lighthouse:
  hosts: ["10.42.0.1"]
  interval: )" + std::to_string(1 + i % 2) +
                         (i % 2 ? "\n  remote_allow_list: {10.0.0.0/8: false}\n" : "\n");
      EXPECT_FALSE(c->ReloadConfigString(next));
    }
  });
  tasks.clear();  // joins

  // Every query goes out once the worker has drained the queue (updates go out meanwhile).
  EXPECT_TRUE(w.sent.WaitUntil([&](const std::vector<lhtest::SentMessage>& sent) {
    return std::count_if(sent.begin(), sent.end(), [](const auto& m) {
             return m.meta.Type == messages::VelmorMeta::HostQuery;
           }) == kPeers;
  }));
  EXPECT_EQ(triggered.load(), kPeers);
  lh->reset();
}

}  // namespace
}  // namespace tovek::velmor
