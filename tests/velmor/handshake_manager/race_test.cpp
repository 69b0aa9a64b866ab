// Several threads start handshakes, complete them (by delivering datagrams), delete tunnels and
// look tunnels up at once. Meant for ThreadSanitizer: it checks that every table access is
// properly locked or atomic, and that lookups keep working while tunnels come and go.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "velmor/handshake_manager/harness.h"

namespace tovek::velmor::hmtest {
namespace {

using namespace std::chrono_literals;

TEST(HandshakeRace, StartsCompletionsDeletesAndLookupsRunTogether) {
  testsupport::FakeClock clock;
  MemNet net;
  auto ca = testid::MakeCA(cert::Curve::CURVE25519);
  auto pool = testid::PoolOf({&ca});
  Node a(net, clock, ca, pool, "10.42.0.7/16", AddrPort::MustParse("192.0.2.7:4242"));
  std::vector<std::unique_ptr<Node>> peers;
  std::vector<Node*> nodes{&a};
  for (int i = 1; i <= 4; ++i) {
    auto ap = AddrPort(Addr::V4(198, 51, 100, static_cast<uint8_t>(i)), 4242);
    peers.push_back(std::make_unique<Node>(net, clock, ca, pool, "10.42.1." + std::to_string(i) + "/16", ap));
    a.lh.Report(peers.back()->vpn, {ap});
    nodes.push_back(peers.back().get());
  }
  auto handshakes = a.reg.GetHistogram("handshakes");
  ASSERT_NE(handshakes, nullptr);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> lookups{0};
  std::vector<std::thread> threads;
  // The managers' task and the network.
  threads.emplace_back([&] {
    while (!stop.load()) {
      clock.Advance(100ms);
      for (Node* n : nodes) n->mgr.OnTick();
      DeliverAll(nodes, net);
    }
  });
  // Packet tasks asking for tunnels, and a close path deleting them.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      uint32_t round = 0;
      while (!stop.load()) {
        for (auto& p : peers) {
          auto [h, ready] = a.mgr.GetOrHandshake(p->vpn, [&](HandshakeHostInfo& hh) {
            hh.cachePacket(Logger(), header::kMessage, 0, std::vector<uint8_t>(8, 1), nullptr,
                           a.mgr.CachedPacketsDropped());
          });
          if (ready && t == 1 && ++round % 7 == 0) a.hm.DeleteHostInfo(*h);
        }
        std::this_thread::yield();
      }
    });
  }
  // Packet tasks looking tunnels up by address and by index on both sides.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        for (auto& p : peers) {
          if (auto h = a.hm.QueryVpnAddr(p->vpn)) {
            auto byIndex = a.hm.QueryIndex(h->localIndexId.load());
            if (byIndex) (void)byIndex->GetRemote();
            if (auto* cs = h->ConnectionState()) (void)cs->MessageCounter();
            h->in.store(true);
          }
          if (auto back = p->hm.QueryVpnAddr(a.vpn)) (void)p->hm.QueryReverseIndex(back->remoteIndexId.load());
          (void)a.mgr.QueryVpnAddr(p->vpn);
          lookups.fetch_add(1);
        }
      }
    });
  }

  auto deadline = std::chrono::steady_clock::now() + 120s;
  while (handshakes->Snapshot().count < 12 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);  // waiting on a condition, not timing anything
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  EXPECT_GE(handshakes->Snapshot().count, 12);
  EXPECT_GT(lookups.load(), 0);
  a.mgr.EmitStats();
}

}  // namespace
}  // namespace tovek::velmor::hmtest
