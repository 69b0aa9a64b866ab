// The per-packet work of the firewall allocates nothing: parsing, building rejects, and judging
// packets of established flows (through the reader's cache and through the conntrack lock) and
// packets that are refused. A binary of its own, because it replaces the global operator new to
// count allocations on the calling thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "velmor/cert/ca_pool.h"
#include "velmor/cert/cert_test_util.h"
#include "velmor/firewall/firewall.h"
#include "velmor/firewall/packet.h"
#include "velmor/firewall/packet_builder.h"
#include "velmor/firewall/reject.h"

namespace {
thread_local size_t tAllocs = 0;

void* countedAlloc(size_t n) {
  ++tAllocs;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

// Every replaceable form that the non-aligned new and delete pair with, so the sanitizer never
// sees one allocator's block freed by another.
void* operator new(size_t n) { return countedAlloc(n); }
void* operator new[](size_t n) { return countedAlloc(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  ++tAllocs;
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  ++tAllocs;
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace tovek::velmor::firewall {
namespace {

using namespace std::chrono_literals;
using namespace testpkt;

// Allocations made by `f` on this thread.
template <typename F>
size_t AllocsDuring(F&& f) {
  size_t before = tAllocs;
  f();
  return tAllocs - before;
}

TEST(NoAllocation, ParseAndReject) {
  const std::vector<Bytes> pkts = {
      V4("10.42.0.7", "10.42.0.9", kProtoUDP, UDP(700, 800)),
      V4("10.42.0.7", "10.42.0.9", kProtoTCP, TCP(40000, 22, 1, 0, kSyn)),
      V4("10.42.0.7", "10.42.0.9", kProtoICMP, ICMP(8, 0, 7)),
      V4("10.42.0.7", "10.42.0.9", kProtoUDP, Bytes(16, 0), 3),
      V6("fd00::7", "fd00::9", 0, Cat({Ext8(kProtoUDP), UDP(5, 6)}), kProtoUDP, 8),
      V6("fd00::7", "fd00::9", kProtoTCP, TCP(1, 2, 3, 4, kAck)),
      V6("fd00::7", "fd00::9", 58, ICMP(128, 0, 5)),
      Bytes{0x45, 0},
  };
  std::array<uint8_t, kMaxRejectSize> out{};
  Packet fp;
  size_t rejects = 0;
  EXPECT_EQ(AllocsDuring([&] {
              for (int round = 0; round < 100; ++round) {
                for (const auto& p : pkts) {
                  (void)newPacket(p, round % 2 == 0, fp);
                  rejects += CreateRejectPacket(p, out).size();
                }
              }
            }),
            0u);
  EXPECT_GT(rejects, 0u);
}

struct Judged : testing::Test {
  Judged() {
    EXPECT_FALSE(pool.AddCA(ca.cert));
    peer.Certificate = peerCert.cert;
    for (const auto& g : peerCert.cert->Groups()) peer.InvertedGroups.insert(g);
    fw = NewFirewall(Logger(), 12min, 3min, 10min, *own.cert, &reg);
    EXPECT_FALSE(fw->AddRule(true, kProtoUDP, 800, 800, {"room-A"}, "", "", "", "", ""));
  }
  cert::certtest::Issued ca = cert::certtest::NewCA(cert::Version::k1, cert::Curve::CURVE25519);
  cert::certtest::Issued own = cert::certtest::NewNode(cert::Version::k1, ca, [](cert::Details& d) {
    d.networks = {Prefix::MustParse("10.42.0.7/16")};
  });
  cert::certtest::Issued peerCert = cert::certtest::NewNode(cert::Version::k1, ca, [](cert::Details& d) {
    d.networks = {Prefix::MustParse("10.42.0.9/16")};
    d.groups = {"room-A"};
  });
  cert::CAPool pool;
  cert::CachedCertificate peer;
  metrics::Registry reg;
  std::unique_ptr<Firewall> fw;
  PeerView view{&peer, Addr::MustParse("10.42.0.9"), nullptr};
  Packet flow{Addr::MustParse("10.42.0.7"), Addr::MustParse("10.42.0.9"), 800, 700, kProtoUDP, false};
};

TEST_F(Judged, EstablishedFlowsThroughCacheAndLock) {
  TimePoint t = TimePoint{} + 1000h;
  ConntrackCacheTicker ticker{Logger()};
  // Creating the flow allocates, which also shows the counter is live.
  EXPECT_GT(AllocsDuring([&] { ASSERT_FALSE(fw->Drop(flow, true, view, pool, nullptr, t)); }), 0u);
  ASSERT_FALSE(fw->Drop(flow, false, view, pool, ticker.Get(), t));  // first cache entry
  // Twenty minutes of one packet a second: the wheel's slots turn over several times and the
  // flow's key is re-armed on each, from recycled records.
  EXPECT_EQ(AllocsDuring([&] {
              for (int i = 1; i <= 1200; ++i) {
                t += 1s;
                ASSERT_FALSE(fw->Drop(flow, i % 2 == 0, view, pool, nullptr, t));
                ASSERT_FALSE(fw->Drop(flow, i % 2 == 1, view, pool, ticker.Get(), t));
              }
            }),
            0u);
  EXPECT_EQ(fw->ConntrackCount(), 1u);
}

TEST_F(Judged, RefusedPackets) {
  Packet spoofed = flow;
  spoofed.RemoteAddr = Addr::MustParse("10.42.0.99");
  Packet notOurs = flow;
  notOurs.LocalAddr = Addr::MustParse("10.42.0.8");
  Packet noRule = flow;
  noRule.LocalPort = 801;
  TimePoint t = TimePoint{} + 1000h;
  ConntrackCacheTicker ticker{Logger()};
  EXPECT_EQ(AllocsDuring([&] {
              for (int i = 0; i < 100; ++i) {
                EXPECT_EQ(fw->Drop(spoofed, true, view, pool, ticker.Get(), t), kErrRemoteNotInCertNetworks);
                EXPECT_EQ(fw->Drop(notOurs, true, view, pool, ticker.Get(), t), kErrLocalNotHandled);
                EXPECT_EQ(fw->Drop(noRule, true, view, pool, ticker.Get(), t), kErrNoMatchingRule);
              }
            }),
            0u);
}

}  // namespace
}  // namespace tovek::velmor::firewall
