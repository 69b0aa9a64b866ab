// A reader's private table must answer exactly what the host map answers, whatever changed in
// the host map since the reader last looked.
#include "velmor/hostmap/hostmap_reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/fake_clock.h"

namespace tovek::velmor {
namespace {

const Addr kPeer = Addr::MustParse("10.42.0.8");

HostInfoPtr host(uint32_t local, std::vector<Addr> addrs = {kPeer}) {
  auto h = std::make_shared<HostInfo>();
  h->localIndexId = local;
  h->remoteIndexId = local + 1000;
  h->vpnAddrs = std::move(addrs);
  return h;
}

// Indexes that fall into one set of the reader's table, so that three of them overflow it.
std::vector<uint32_t> sameSet(size_t n) {
  std::vector<uint32_t> out;
  // The set is the top bits of index * 0x9E3779B9; multiplying by its inverse turns products
  // that share their top bits back into indexes.
  const uint32_t inv = 0x144cbc89u;  // 0x9E3779B9 * 0x144cbc89 == 1 (mod 2^32)
  for (uint32_t k = 1; out.size() < n; ++k) out.push_back(((uint32_t{5} << 21) + k) * inv);
  return out;
}

class HostMapReaderTest : public ::testing::Test {
 protected:
  void add(const HostInfoPtr& h) {
    auto lk = hm.WriteLock();
    hm.unlockedAddHostInfo(h, nullptr);
  }

  testsupport::FakeClock clock;
  metrics::Registry reg;
  HostMap hm{Logger(), clock, {}, reg};
  HostMapReader r{hm};
};

TEST_F(HostMapReaderTest, FollowsEveryChangeOfTheHostMap) {
  auto a = host(11), b = host(12);
  // A miss is not kept: the tunnel added after it is found.
  EXPECT_EQ(r.QueryIndex(11), nullptr);
  EXPECT_EQ(r.QueryVpnAddr(kPeer), nullptr);
  add(a);
  EXPECT_EQ(r.QueryIndex(11), a);
  EXPECT_EQ(r.QueryVpnAddr(kPeer), a);
  EXPECT_EQ(r.QueryIndex(11), a) << "a hit";

  // A newer tunnel to the same address becomes the answer by address, the old stays by index.
  add(b);
  EXPECT_EQ(r.QueryVpnAddr(kPeer), b);
  EXPECT_EQ(r.QueryIndex(11), a);
  // An older tunnel made primary again.
  hm.MakePrimary(a);
  EXPECT_EQ(r.QueryVpnAddr(kPeer), a);

  // Deleted: gone by index at once, and by address the remaining tunnel answers.
  hm.DeleteHostInfo(*a);
  EXPECT_EQ(r.QueryIndex(11), nullptr);
  EXPECT_EQ(r.QueryVpnAddr(kPeer), b);

  // The index handed out again to another tunnel: the new one answers, never the old.
  auto reused = host(11, {Addr::MustParse("10.42.0.9")});
  add(reused);
  EXPECT_EQ(r.QueryIndex(11), reused);
  hm.DeleteHostInfo(*b);
  EXPECT_EQ(r.QueryVpnAddr(kPeer), nullptr);
}

TEST_F(HostMapReaderTest, ThreeIndexesOfOneSetAllAnswerCorrectly) {
  std::vector<HostInfoPtr> hs;
  for (uint32_t idx : sameSet(3)) {
    hs.push_back(host(idx, {Addr::FromV4Uint32(0x0A2A0100u + static_cast<uint32_t>(hs.size()))}));
    add(hs.back());
  }
  for (int round = 0; round < 3; ++round) {
    for (const auto& h : hs) EXPECT_EQ(r.QueryIndex(h->localIndexId.load()), h);
  }
}

TEST_F(HostMapReaderTest, KeepsTunnelsAliveOnlyUntilFlushOrTheNextLookupAfterAChange) {
  auto a = host(21);
  std::weak_ptr<HostInfo> weak = a;
  add(a);
  ASSERT_EQ(r.QueryIndex(21), a);
  hm.DeleteHostInfo(*a);
  a.reset();
  EXPECT_FALSE(weak.expired()) << "the reader still holds it";
  EXPECT_EQ(r.QueryIndex(99), nullptr);
  EXPECT_TRUE(weak.expired()) << "the change emptied the reader's table";

  auto b = host(22);
  weak = b;
  add(b);
  ASSERT_EQ(r.QueryVpnAddr(kPeer), b);
  b.reset();
  hm.DeleteHostInfo(*hm.QueryIndex(22));
  r.Flush();
  EXPECT_TRUE(weak.expired());
}

// Readers with tables of their own look tunnels up while another thread adds, re-adds and
// deletes them: every answer is a tunnel with the index asked for, and once the writer is done
// every reader sees the final map.
TEST(HostMapReaderRace, ReadersFollowAWriter) {
  testsupport::FakeClock clock;
  metrics::Registry reg;
  HostMap hm{Logger(), clock, {}, reg};
  constexpr uint32_t kTunnels = 64;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&, t] {
      HostMapReader r(hm);
      uint32_t i = static_cast<uint32_t>(t) * 7;
      while (!done.load()) {
        uint32_t idx = 1 + (i++ % kTunnels);
        if (const HostInfoPtr& h = r.QueryIndex(idx)) {
          EXPECT_EQ(h->localIndexId.load(), idx);
        }
        Addr a = Addr::FromV4Uint32(0x0A2A0000u + idx);
        if (const HostInfoPtr& h = r.QueryVpnAddr(a)) {
          EXPECT_EQ(h->vpnAddrs[0], a);
        }
      }
      for (uint32_t idx = 1; idx <= kTunnels; ++idx) {
        EXPECT_EQ(r.QueryIndex(idx) != nullptr, idx % 2 == 0) << idx;
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    for (uint32_t idx = 1; idx <= kTunnels; ++idx) {
      if ((idx + static_cast<uint32_t>(round)) % 3 == 0) {
        if (auto h = hm.QueryIndex(idx)) hm.DeleteHostInfo(*h);
      } else if (!hm.QueryIndex(idx)) {
        auto lk = hm.WriteLock();
        hm.unlockedAddHostInfo(host(idx, {Addr::FromV4Uint32(0x0A2A0000u + idx)}), nullptr);
      }
    }
  }
  for (uint32_t idx = 1; idx <= kTunnels; ++idx) {
    auto h = hm.QueryIndex(idx);
    if (idx % 2 == 0 && !h) {
      auto lk = hm.WriteLock();
      hm.unlockedAddHostInfo(host(idx, {Addr::FromV4Uint32(0x0A2A0000u + idx)}), nullptr);
    } else if (idx % 2 == 1 && h) {
      hm.DeleteHostInfo(*h);
    }
  }
  done = true;
  for (auto& t : readers) t.join();
}

}  // namespace
}  // namespace tovek::velmor
