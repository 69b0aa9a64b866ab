// Candidate building of a peer's remote list: order, de-duplication, blocked addresses, the
// per-owner limits, and hostname results.
#include "velmor/hostmap/remote_list.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tovek::velmor {
namespace {

using namespace std::chrono_literals;

// The peer whose addresses are listed. The two below act as owners, the lighthouses that report
// addresses for it.
const Addr kListedPeer = Addr::MustParse("10.42.0.8");
const Addr kLH1 = Addr::MustParse("10.42.0.1");
const Addr kLH2 = Addr::MustParse("10.42.0.2");

std::vector<AddrPort> aps(std::initializer_list<const char*> s) {
  std::vector<AddrPort> out;
  for (const char* x : s) out.push_back(AddrPort::MustParse(x));
  return out;
}

// Splits the addresses by family, because the list stores IPv4 and IPv6 separately for each owner.
// Both setters run even when one group is empty, under a single lock, so readers see the two
// halves of a report together. The null argument means that no entry is checked before it is
// stored.
void report(RemoteList& rl, const Addr& owner, const std::vector<AddrPort>& addrs) {
  std::vector<messages::V4AddrPort> v4;
  std::vector<messages::V6AddrPort> v6;
  for (const auto& a : addrs) {
    if (a.addr().Is4()) {
      v4.push_back(messages::netAddrToProtoV4AddrPort(a.addr(), a.port()));
    } else {
      v6.push_back(messages::netAddrToProtoV6AddrPort(a.addr(), a.port()));
    }
  }
  auto lk = rl.Lock();
  rl.unlockedSetV4(owner, kListedPeer, v4, nullptr);
  rl.unlockedSetV6(owner, kListedPeer, v6, nullptr);
}

TEST(RemoteList, OrdersCandidates) {
  struct Case {
    const char* name;
    std::vector<AddrPort> reported;
    std::vector<Prefix> preferred;
    std::vector<AddrPort> want;
  };
  const Case kCases[] = {
      {"IPv6, then public, then private",
       aps({"10.0.0.5:4242", "198.51.100.7:4242", "[2001:db8::1]:4242"}),
       {},
       aps({"[2001:db8::1]:4242", "198.51.100.7:4242", "10.0.0.5:4242"})},
      {"a preferred range comes first",
       aps({"10.0.0.5:4242", "198.51.100.7:4242", "[2001:db8::1]:4242"}),
       {Prefix::MustParse("10.0.0.0/8")},
       aps({"10.0.0.5:4242", "[2001:db8::1]:4242", "198.51.100.7:4242"})},
      {"then address bytes, then port",
       aps({"198.51.100.9:1", "198.51.100.7:9", "198.51.100.7:2", "[2001:db8::2]:1", "[2001:db8::1]:5"}),
       {},
       aps({"[2001:db8::1]:5", "[2001:db8::2]:1", "198.51.100.7:2", "198.51.100.7:9", "198.51.100.9:1"})},
      {"private IPv4 ranges all count as private",
       aps({"192.168.1.1:1", "172.16.0.1:1", "203.0.113.1:1", "10.1.1.1:1"}),
       {},
       aps({"203.0.113.1:1", "10.1.1.1:1", "172.16.0.1:1", "192.168.1.1:1"})},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].name);
    RemoteList rl({kListedPeer}, nullptr);
    report(rl, kLH1, kCases[i].reported);
    EXPECT_EQ(rl.CopyAddrs(kCases[i].preferred), kCases[i].want);
    // ForEach must visit in the same order as CopyAddrs, and the flag it hands over must match
    // whether the address lies in a preferred range.
    std::vector<bool> preferred;
    rl.ForEach(kCases[i].preferred, [&](const AddrPort&, bool p) { preferred.push_back(p); });
    ASSERT_EQ(preferred.size(), kCases[i].want.size());
    for (size_t j = 0; j < preferred.size(); ++j) {
      bool in = false;
      for (const auto& p : kCases[i].preferred) in = in || p.Contains(kCases[i].want[j].addr());
      EXPECT_EQ(preferred[j], in);
    }
  }
}

// The same address arrives from two reporters and as a learned one, three sources in all, and must
// come out once. Relays are treated likewise: three entries with one repeat become two, in address
// order.
TEST(RemoteList, ListsAnAddressReportedByTwoLighthousesOnce) {
  RemoteList rl({kListedPeer}, nullptr);
  report(rl, kLH1, aps({"198.51.100.7:4242", "203.0.113.1:4242"}));
  report(rl, kLH2, aps({"198.51.100.7:4242"}));
  rl.LearnRemote(kListedPeer, AddrPort::MustParse("198.51.100.7:4242"));
  EXPECT_EQ(rl.CopyAddrs({}), aps({"198.51.100.7:4242", "203.0.113.1:4242"}));
  auto lk = rl.Lock();
  const Addr relays[] = {kLH2, kLH1, kLH2};
  rl.unlockedSetRelay(kLH1, relays);
  // Released by hand, since the copy calls take no lock from the caller and are used here without
  // one.
  lk.unlock();
  EXPECT_EQ(rl.CopyRelays({}), (std::vector<Addr>{kLH1, kLH2}));
}

// Blocking filters the built candidate list and does not erase the stored report. That is why the
// address comes back after an unblock without being reported again.
TEST(RemoteList, BlockedAddressStaysOutUntilHandshakeRefreshOrReset) {
  const AddrPort bad = AddrPort::MustParse("198.51.100.7:4242");
  const AddrPort good = AddrPort::MustParse("203.0.113.1:4242");
  struct Case {
    const char* name;
    std::function<void(RemoteList&)> unblock;
  };
  const Case kCases[] = {
      {"handshake refresh", [](RemoteList& rl) { rl.RefreshFromHandshake(std::vector<Addr>{kListedPeer}); }},
      {"reset of the blocked list", [](RemoteList& rl) { rl.ResetBlockedRemotes(); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RemoteList rl({kListedPeer}, nullptr);
    report(rl, kLH1, {bad, good});
    rl.BlockRemote(bad, false);
    // The repeat must not create a second entry in the blocked list.
    rl.BlockRemote(bad, false);
    rl.BlockRemote(good, true);  // a relayed sender is never blocked
    EXPECT_EQ(rl.CopyBlockedRemotes(), std::vector<AddrPort>{bad});
    // Each report or learned address makes the candidates due for rebuilding, so the block has to
    // hold across several rebuilds and not just the first.
    for (int i = 0; i < 3; ++i) {
      report(rl, kLH1, {bad, good});  // lighthouses keep reporting it
      rl.LearnRemote(kListedPeer, bad);
      EXPECT_EQ(rl.CopyAddrs({}), std::vector<AddrPort>{good});
    }
    c.unblock(rl);
    EXPECT_EQ(rl.CopyAddrs({}), (std::vector<AddrPort>{bad, good}));
  }
}

TEST(RemoteList, KeepsTenReportedAddressesPerOwnerAndFamily) {
  RemoteList rl({kListedPeer}, nullptr);
  std::vector<AddrPort> eleven;
  for (int i = 1; i <= 11; ++i) eleven.push_back(AddrPort(Addr::V4(203, 0, 113, static_cast<uint8_t>(i)), 4242));
  report(rl, kLH1, eleven);
  auto got = rl.CopyAddrs({});
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got.back(), eleven[9]) << "the eleventh is ignored";

  auto lk = rl.Lock();
  const messages::V4AddrPort kept = messages::netAddrToProtoV4AddrPort(Addr::V4(203, 0, 113, 1), 1);
  const messages::V4AddrPort dropped = messages::netAddrToProtoV4AddrPort(Addr::V4(203, 0, 113, 2), 1);
  // Refused by the callback below, which is asked about each entry before it is stored.
  const messages::V4AddrPort entries[] = {kept, dropped};
  rl.unlockedSetV4(kLH1, kListedPeer, entries, [&](const Addr& vpn, const messages::V4AddrPort& e) {
    EXPECT_EQ(vpn, kListedPeer);
    return e == kept;
  });
  lk.unlock();
  EXPECT_EQ(rl.CopyAddrs({}), aps({"203.0.113.1:1"}));
}

// A reset drops what the owner reported, in both families, but not what was learned from traffic
// or its relays.
TEST(RemoteList, ResetForOwnerKeepsLearnedAddressesAndRelays) {
  RemoteList rl({kListedPeer}, nullptr);
  report(rl, kLH1, aps({"203.0.113.1:4242", "[2001:db8::1]:4242"}));
  rl.LearnRemote(kLH1, AddrPort::MustParse("198.51.100.7:1"));
  {
    auto lk = rl.Lock();
    const Addr relays[] = {kLH2};
    rl.unlockedSetRelay(kLH1, relays);
  }
  rl.ResetForOwner(kLH1);
  EXPECT_EQ(rl.CopyAddrs({}), aps({"198.51.100.7:1"}));
  EXPECT_EQ(rl.CopyRelays({}), std::vector<Addr>{kLH2});
  auto cache = rl.CopyCache();
  // The cache is keyed by the owner's address as text. Checked first because operator[] would
  // quietly insert an empty entry for a missing key.
  ASSERT_EQ(cache.count("10.42.0.1"), 1u);
  EXPECT_EQ(cache["10.42.0.1"].learned, aps({"198.51.100.7:1"}));
  EXPECT_TRUE(cache["10.42.0.1"].reported.empty());
}

TEST(RemoteList, TakesHostnameResultsThroughTheFilter) {
  // Atomic because the resolver and the change callback may run on another thread than the test.
  std::atomic<int> lookups{0};
  std::atomic<bool> changed{false};
  Resolver fake = [&](const std::string& host, const std::string& network, Duration) -> Result<std::vector<Addr>> {
    EXPECT_EQ(network, "ip4");
    ++lookups;
    if (host == "lh.example") return std::vector<Addr>{Addr::MustParse("::ffff:203.0.113.5"), Addr::MustParse("10.42.0.3")};
    return Error::New("lookup " + host + ": no such host");
  };
  auto hr = HostnameResults::NewHostnameResults(Context::Background(), Logger(), 1h, "ip4", 250ms,
                                                [&] { changed = true; },
                                                {"198.51.100.1:4242", "lh.example:4243", "gone.example:1"}, fake);
  ASSERT_TRUE(hr) << hr.error().Message();
  // Bounds the wait, so a callback that never comes fails the assertion instead of hanging the
  // test.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!changed && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_TRUE(changed);
  EXPECT_EQ((*hr)->GetAddrs(), aps({"10.42.0.3:4243", "198.51.100.1:4242", "203.0.113.5:4243"}));

  // Addresses inside the overlay network are refused by the list's filter.
  RemoteList rl({kListedPeer}, [](std::span<const Addr> vpn, const AddrPort& a) {
    EXPECT_EQ(vpn.size(), 1u);
    return !Prefix::MustParse("10.42.0.0/16").Contains(a.addr());
  });
  {
    // Attaching hands back the previous results, which are null the first time.
    auto lk = rl.Lock();
    auto old = rl.unlockedSetHostnameResults(*hr);
    EXPECT_EQ(old, nullptr);
  }
  EXPECT_EQ(rl.CopyAddrs({}), aps({"198.51.100.1:4242", "203.0.113.5:4243"}));
  // Nothing else was reported or learned, so the list is empty once the hostname results are gone.
  rl.ClearHostnameResults();
  EXPECT_TRUE(rl.CopyAddrs({}).empty());
}

// Creation fails as a whole if a text is not host and port. The cases are a missing port, a port
// that is no number, a bracketed address without the colon after it, and an unbracketed host with
// an extra colon.
TEST(RemoteList, RefusesHostnameTextsThatDoNotSplit) {
  struct Case {
    const char* text;
  };
  const Case kCases[] = {{"198.51.100.1"}, {"host:port"}, {"[2001:db8::1]4242"}, {"a:b:1"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    auto hr = HostnameResults::NewHostnameResults(Context::Background(), Logger(), 1h, "ip4", 250ms, nullptr,
                                                  {c.text});
    EXPECT_FALSE(hr);
  }
}

}  // namespace
}  // namespace tovek::velmor
