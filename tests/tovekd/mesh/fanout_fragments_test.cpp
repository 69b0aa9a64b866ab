// The fan-out's whole-datagram copies of fragmented broadcasts, the collector's bounds, and the
// LAN copy of limited broadcasts through a fake LAN sender.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

#include "support/fake_clock.h"
#include "tovekd/mesh/fanout.h"
#include "tovekd/mesh/fanout_packets.h"
#include "tovekd/mesh/fragment_collector.h"

namespace tovek::tovekd::mesh {
namespace {

using namespace std::chrono_literals;
using fanouttest::checksumsValid;
using fanouttest::fakeLan;
using fanouttest::kLanNet;
using fanouttest::fragment;
using fanouttest::headerChecksumValid;
using fanouttest::reassemble;
using fanouttest::udp;
using fanouttest::kNet;
using fanouttest::kLocal;
using fanouttest::kTwo;
namespace tun = velmor::tun;

constexpr size_t kMtu = 1300;

// The same seed gives the same bytes on each call, because std::mt19937 is fully specified by the
// standard; a failing case can be rerun with identical data.
std::string body(size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 r(seed);
  for (auto& c : s) c = static_cast<char>(r());
  return s;
}


// Cuts one UDP broadcast of 3000 body bytes into three fragments, feeds them to Expand in the
// order a row gives, and gathers what comes out. With a 1300-byte MTU a fragment carries (1300 -
// 20) / 8 * 8 = 1280 bytes, so the 3008 bytes of UDP header and body split into 1280, 1280 and
// 448, at offsets 0, 160 and 320 in units of 8 bytes.
TEST(FanoutFragments, BroadcastIsCopiedWholeToEveryTarget) {
  using Frags = std::vector<std::vector<uint8_t>>;
  struct Case {
    const char* name;
    const char* dst;
    uint16_t dport;
    std::vector<int> order;  // fragment indexes as sent; -1 advances the clock by the hold time
    // Runs after the split, so it can build fragments that a correct split would not produce.
    std::function<void(Frags&)> mutate;
    bool noChecksum;  // the sender used no UDP checksum
    bool whole;       // the copies come out (at the last fragment sent)
    // Number of datagrams handed to the LAN sender, counted once per whole datagram and not per
    // fragment.
    size_t lanSends;
  };
  auto none = [](Frags&) {};
  // The field holds the more-fragments flag and the offset together, 0x2000 | 160 here.
  // Subtracting 1 leaves the flag alone and moves the start from byte 1280 to 1272, inside the
  // first fragment.
  auto overlap = [](Frags& f) {  // the second fragment starts 8 bytes early
    uint16_t fo = tun::LoadBE16(&f[1][6]);
    tun::StoreBE16(&f[1][6], static_cast<uint16_t>(fo - 1));
  };
  // 8180 units of 8 start at byte 65440 with more-fragments clear; the 448 bytes carried would end
  // at 65888.
  auto oversized = [](Frags& f) {  // the last fragment would end past 65535 bytes
    tun::StoreBE16(&f[2][6], 8180);
  };
  // Rows that differ from "in order" in one respect show what that respect does. A lost, late,
  // overlapping or oversized fragment yields no copies at all, while order and a repeated fragment
  // make no difference. The last two rows use the limited broadcast address, the only one in this
  // table that can reach the LAN.
  const Case kCases[] = {
      {"in order", "10.9.255.255", 7777, {0, 1, 2}, none, false, true, 0},
      {"out of order", "10.9.255.255", 7777, {2, 0, 1}, none, false, true, 0},
      {"last first", "10.9.255.255", 7777, {2, 1, 0}, none, false, true, 0},
      {"missing one", "10.9.255.255", 7777, {0, 2}, none, false, false, 0},
      {"duplicated", "10.9.255.255", 7777, {0, 1, 1, 2}, none, false, true, 0},
      {"timed out", "10.9.255.255", 7777, {0, 1, -1, 2}, none, false, false, 0},
      {"overlapping", "10.9.255.255", 7777, {0, 1, 2}, overlap, false, false, 0},
      {"oversized", "10.9.255.255", 7777, {0, 1, 2}, oversized, false, false, 0},
      {"no UDP checksum kept", "10.9.255.255", 7777, {0, 1, 2}, none, true, true, 0},
      {"limited broadcast also to the LAN", "255.255.255.255", 7777, {1, 0, 2}, none, false, true, 1},
      {"ignored port swallowed", "255.255.255.255", 137, {0, 1, 2}, none, false, false, 0},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& tc = kCases[i];
    SCOPED_TRACE(::testing::Message() << "case " << i + 1 << ": " << tc.name);
    testsupport::FakeClock clock;
    auto lan = std::make_unique<fakeLan>(true);
    // The reference is taken before ownership moves into the Fanout, and stays good only as long
    // as f keeps the sender.
    fakeLan& lanRef = *lan;
    Fanout f(kNet, kLocal, Logger(), std::move(lan), clock);
    f.SetPeers(kTwo);
    auto whole = udp("10.9.0.1", tc.dst, tc.dport, body(3000, static_cast<unsigned>(i)), 0x4242);
    // Bytes 26 and 27 are the UDP checksum, which the IP header checksum does not cover. Clearing
    // them before the split puts the zero into the first fragment.
    if (tc.noChecksum) whole[26] = whole[27] = 0;
    // The fragments come back in offset order, which the later comparisons by index depend on.
    Frags frags = fragment(whole, kMtu);
    ASSERT_EQ(frags.size(), 3u);
    tc.mutate(frags);

    std::vector<std::vector<uint8_t>> out;
    std::vector<std::vector<uint8_t>> emitted;
    for (int k : tc.order) {
      if (k < 0) {
        // Moves the clock by exactly the hold time, so the two fragments already fed are expired
        // when the last one arrives, and that one alone cannot complete the datagram.
        clock.Advance(FragmentCollector::kHoldTime);
        continue;
      }
      // Copies is the answer even while out is empty: it says the packet was taken, not that
      // something is ready to send. Passing a single fragment on would let part of the broadcast
      // through unconverted.
      ASSERT_EQ(f.Expand(frags[static_cast<size_t>(k)], out), Expansion::Copies)
          << "a fragment of a broadcast never passes";
      // Expand refills out on each call, so the results are gathered here; a row that emitted too
      // early or twice would show up in the total.
      for (auto& c : out) emitted.push_back(c);
    }
    EXPECT_EQ(lanRef.sent.size(), tc.lanSends);
    if (!tc.whole) {
      EXPECT_TRUE(emitted.empty());
      EXPECT_EQ(f.Forwarded(), 0u);
      continue;
    }
    // Two targets times three fragments makes six packets, but Forwarded counts the datagram once.
    ASSERT_EQ(emitted.size(), kTwo.size() * frags.size());
    EXPECT_EQ(f.Forwarded(), 1u);
    // Target by target, each copy is every fragment in offset order with the original id,
    // sound header checksums, and a payload that reassembles into the datagram addressed to it.
    for (size_t t = 0; t < kTwo.size(); ++t) {
      SCOPED_TRACE(kTwo[t].String());
      // The packets are grouped by target, so target 0 owns indexes 0 to 2 and target 1 owns 3 to
      // 5.
      Frags copy(emitted.begin() + static_cast<ptrdiff_t>(t * frags.size()),
                 emitted.begin() + static_cast<ptrdiff_t>((t + 1) * frags.size()));
      for (size_t k = 0; k < copy.size(); ++k) {
        EXPECT_EQ(destinationOf(copy[k]), kTwo[t]);
        EXPECT_EQ(sourceOf(copy[k]), kLocal);
        EXPECT_EQ(tun::LoadBE16(&copy[k][4]), 0x4242);
        // Compares flags and offset in one go; the datagram is not split anew for the copy.
        EXPECT_EQ(tun::LoadBE16(&copy[k][6]), tun::LoadBE16(&frags[k][6]));
        EXPECT_TRUE(headerChecksumValid(copy[k]));
      }
      // The UDP checksum covers the whole datagram but sits in the first fragment alone, so it can
      // be verified only after putting the copy back together.
      auto got = reassemble(copy);
      ASSERT_EQ(got.size(), whole.size());
      EXPECT_TRUE(checksumsValid(got));
      // The first 28 bytes hold the IP and UDP headers, where destination and checksums differ
      // from the original; the body after them must be identical.
      EXPECT_TRUE(std::equal(got.begin() + 28, got.end(), whole.begin() + 28));
      // Zero means the sender used no checksum. It must stay zero, and a used checksum must not
      // turn into zero, or the receiver would skip the check.
      EXPECT_EQ(tun::LoadBE16(&got[26]) == 0, tun::LoadBE16(&whole[26]) == 0);
    }
    // This row feeds the fragments as 1, 0, 2, so equality with frags also proves that they were
    // put in order before the LAN sender saw them.
    if (tc.lanSends == 1) {
      EXPECT_EQ(lanRef.sent[0], frags) << "the LAN sender gets the fragments as sent, in offset order";
      EXPECT_EQ(f.LanForwarded(), 1u);
    }
  }
}

// Overlay copies and the LAN copy are decided separately, so the rows cover both together, either
// alone, and neither.
TEST(FanoutLan, LimitedBroadcastsAndGameMulticastAlsoGoToTheLanOnce) {
  struct Case {
    const char* name;
    const char* src;
    const char* dst;
    uint16_t dport;
    std::vector<Addr> peers;
    bool lanSends;  // what the LAN sender answers (false: no default route)
    size_t copies;
    // Calls made to the sender, whether or not it could send; lanForwarded counts only those that
    // succeeded, which is why the row without a default route has 1 and 0.
    size_t lanCalls;
    uint64_t lanForwarded;
  };
  const Case kCases[] = {
      {"limited broadcast: overlay copies and one LAN copy", "10.9.0.1", "255.255.255.255", 7777, kTwo, true, 2, 1, 1},
      {"alone in the room: the LAN still hears it", "10.9.0.1", "255.255.255.255", 7777, {}, true, 0, 1, 1},
      {"no default route: no LAN copy", "10.9.0.1", "255.255.255.255", 7777, kTwo, false, 2, 1, 0},
      {"overlay subnet broadcast stays off the LAN", "10.9.0.1", "10.9.255.255", 7777, kTwo, true, 2, 0, 0},
      {"game multicast: overlay copies and one LAN copy", "10.9.0.1", "239.1.2.3", 7777, kTwo, true, 2, 1, 1},
      {"a LAN group sent into the overlay stays off the LAN", "10.9.0.1", "224.0.0.99", 7777, kTwo, true, 2, 0, 0},
      {"game multicast on an ignored port: the LAN only", "10.9.0.1", "239.1.2.3", 5353, kTwo, true, 0, 1, 1},
      {"ignored port stays off the LAN", "10.9.0.1", "255.255.255.255", 138, kTwo, true, 0, 0, 0},
      {"another source is not ours to copy", "192.168.1.5", "255.255.255.255", 7777, kTwo, true, 0, 0, 0},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& tc = kCases[i];
    SCOPED_TRACE(::testing::Message() << "case " << i + 1 << ": " << tc.name);
    auto lan = std::make_unique<fakeLan>(tc.lanSends);
    fakeLan& lanRef = *lan;
    Fanout f(kNet, kLocal, Logger(), std::move(lan));
    f.SetPeers(tc.peers);
    auto pkt = udp(tc.src, tc.dst, tc.dport, "discover");
    std::vector<std::vector<uint8_t>> out;
    f.Expand(pkt, out);
    EXPECT_EQ(out.size(), tc.copies);
    // Overlay copies are unicast, so the limited broadcast address must not survive in them.
    for (const auto& c : out) EXPECT_NE(destinationOf(c), kLimitedBroadcast);
    ASSERT_EQ(lanRef.sent.size(), tc.lanCalls);
    if (tc.lanCalls == 1) {
      // An unfragmented datagram arrives as a list of one packet, still with its overlay source
      // address; moving it to a LAN address is not done before Send.
      EXPECT_EQ(lanRef.sent[0], std::vector<std::vector<uint8_t>>{pkt});
    }
    EXPECT_EQ(f.LanForwarded(), tc.lanForwarded);
  }
}

// A player whose tunnel runs inside the LAN network hears the LAN copy and gets no overlay copy
// of the same limited broadcast; everyone else still does.
TEST(FanoutLan, NeighboursOnTheLanGetOnlyTheLanCopy) {
  const Addr kNeighbour = Addr::MustParse("10.9.0.2");
  const Addr kFar = Addr::MustParse("10.9.0.3");
  const Addr kNoTunnel = Addr::MustParse("10.9.0.4");
  const std::vector<Addr> kPeers = {kNeighbour, kFar, kNoTunnel};
  struct Case {
    const char* name;
    const char* dst;
    size_t bodySize;  // 3000: fragmented
    bool lanSends;
    bool lookup;
    std::vector<Addr> want;  // overlay targets, in order
  };
  // A neighbour is skipped only when the LAN sender reports the network it sent on. In the third
  // row it reports none, and in the fourth it is not asked, so the neighbour would hear nothing
  // without its overlay copy.
  const Case kCases[] = {
      {"limited broadcast", "255.255.255.255", 10, true, true, {kFar, kNoTunnel}},
      {"fragmented limited broadcast", "255.255.255.255", 3000, true, true, {kFar, kNoTunnel}},
      {"LAN copy not sent", "255.255.255.255", 10, false, true, kPeers},
      {"overlay subnet broadcast", "10.9.255.255", 10, true, true, kPeers},
      {"no tunnel lookup", "255.255.255.255", 10, true, false, kPeers},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& tc = kCases[i];
    SCOPED_TRACE(::testing::Message() << "case " << i + 1 << ": " << tc.name);
    testsupport::FakeClock clock;
    Fanout f(kNet, kLocal, Logger(), std::make_unique<fakeLan>(tc.lanSends), clock);
    f.SetPeers(kPeers);
    if (tc.lookup) {
      f.SetTunnelLookup([&](Addr a) {
        if (a == kNeighbour) return velmor::AddrPort::MustParse("192.168.1.7:4242");
        if (a == kFar) return velmor::AddrPort::MustParse("203.0.113.5:4242");
        // A default AddrPort stands for a peer without a tunnel, which must keep its overlay copy.
        return velmor::AddrPort();
      });
    }
    auto whole = udp("10.9.0.1", tc.dst, 7777, body(tc.bodySize, 3), 77);
    auto frags = tc.bodySize > kMtu ? fragment(whole, kMtu) : std::vector<std::vector<uint8_t>>{whole};
    std::vector<std::vector<uint8_t>> out;
    // Only the last call's result is left in out. For the fragmented row that is the call which
    // completes the datagram and gives all of its copies.
    for (const auto& p : frags) f.Expand(p, out);
    ASSERT_EQ(out.size(), tc.want.size() * frags.size());
    // Copies are grouped by target, so with three fragments k / 3 maps 0 to 2 onto the first
    // wanted peer and 3 to 5 onto the second.
    for (size_t k = 0; k < out.size(); ++k) EXPECT_EQ(destinationOf(out[k]), tc.want[k / frags.size()]);
  }
}

// The tunnels are looked up at most once per refresh period, and a peer that moved onto the LAN
// is seen at the next one.
TEST(FanoutLan, NeighboursAreLookedUpAtMostOncePerRefresh) {
  const Addr kPeer = Addr::MustParse("10.9.0.2");
  testsupport::FakeClock clock;
  Fanout f(kNet, kLocal, Logger(), std::make_unique<fakeLan>(true), clock);
  const Addr peers[] = {kPeer};
  f.SetPeers(peers);
  int lookups = 0;
  // Captured by reference below, so assigning a new address later changes what the next lookup
  // answers.
  velmor::AddrPort remote = velmor::AddrPort::MustParse("203.0.113.5:4242");
  f.SetTunnelLookup([&](Addr) {
    ++lookups;
    return remote;
  });
  auto pkt = udp("10.9.0.1", "255.255.255.255", 7777, "discover");
  std::vector<std::vector<uint8_t>> out;
  struct Step {
    std::chrono::milliseconds advance;
    bool moveOntoLan;
    size_t copies;
    int lookups;
  };
  // Step 2 moves the peer after 500 ms, but the earlier answer is still in use, so it gets one
  // more overlay copy. Step 3 is past the refresh: the second lookup finds the peer on the LAN and
  // the copies drop to 0. Step 4 reuses that answer. This holds only while kLanRefresh is longer
  // than 500 ms.
  const Step kSteps[] = {{0ms, false, 1, 1}, {500ms, true, 1, 1}, {kLanRefresh, false, 0, 2}, {100ms, false, 0, 2}};
  for (size_t i = 0; i < std::size(kSteps); ++i) {
    SCOPED_TRACE(::testing::Message() << "step " << i + 1);
    clock.Advance(kSteps[i].advance);
    if (kSteps[i].moveOntoLan) remote = velmor::AddrPort::MustParse("192.168.1.7:4242");
    // The same out is passed in each step; the expected 0 in step 3 relies on Expand dropping what
    // the step before left there.
    f.Expand(pkt, out);
    EXPECT_EQ(out.size(), kSteps[i].copies);
    EXPECT_EQ(lookups, kSteps[i].lookups);
  }
  // All four steps reach the LAN, including the two that have no overlay target left.
  EXPECT_EQ(f.LanForwarded(), 4u);
}

// Moving a datagram to a new source (the LAN copy) leaves sound checksums in every fragment.
TEST(FanoutLan, ReaddressedFragmentsKeepSoundChecksums) {
  auto whole = udp("10.9.0.1", "255.255.255.255", 7777, body(2500, 7), 99);
  auto frags = fragment(whole, kMtu);
  // The views point into frags, which must stay alive and unchanged while they are used.
  std::vector<std::span<const uint8_t>> views(frags.begin(), frags.end());
  UdpDatagram d;
  ASSERT_TRUE(describeDatagram(views, d));
  const Addr lanAddr = Addr::MustParse("192.168.1.20");
  std::vector<std::vector<uint8_t>> moved;
  for (auto v : views) {
    // The output buffer must already have the fragment's size, since readdress gets it as the
    // place to write to.
    moved.emplace_back(v.size());
    readdress(d, v, lanAddr, kLimitedBroadcast, moved.back());
    EXPECT_TRUE(headerChecksumValid(moved.back()));
    EXPECT_EQ(sourceOf(moved.back()), lanAddr);
  }
  auto got = reassemble(moved);
  ASSERT_EQ(got.size(), whole.size());
  EXPECT_TRUE(checksumsValid(got));
}

// Many datagrams that never complete cannot hold more than the bounds, and a whole one still
// gets through past them.
TEST(FragmentCollector, MemoryStaysBounded) {
  FragmentCollector c;
  auto now = std::chrono::steady_clock::time_point(1h);
  // 20008 bytes of UDP make 16 fragments, of which 15 are fed: 19500 bytes per datagram, and
  // 780000 over the 40 ids if nothing were dropped. The limits are checked after each fragment, so
  // a brief overshoot would fail as well.
  for (uint16_t id = 1; id <= 40; ++id) {
    auto frags = fragment(udp("10.9.0.1", "10.9.255.255", 7777, body(20000, id), id), kMtu);
    for (size_t k = 0; k + 1 < frags.size(); ++k) {  // never the last
      EXPECT_EQ(c.Add(frags[k], 20, now), FragmentCollector::Outcome::Held);
      ASSERT_LE(c.InFlight(), FragmentCollector::kMaxDatagrams);
      ASSERT_LE(c.HeldBytes(), FragmentCollector::kMaxBytes);
    }
  }
  // Near the IPv4 maximum: 65028 bytes with headers, in 51 fragments. The time has not moved, so
  // none of the unfinished datagrams has expired and the room has to come from giving some of them
  // up.
  auto big = udp("10.9.0.1", "10.9.255.255", 7777, body(65000, 1), 500);
  auto frags = fragment(big, kMtu);
  for (size_t k = 0; k < frags.size(); ++k) {
    auto r = c.Add(frags[k], 20, now);
    ASSERT_EQ(r, k + 1 == frags.size() ? FragmentCollector::Outcome::Complete : FragmentCollector::Outcome::Held);
    ASSERT_LE(c.HeldBytes(), FragmentCollector::kMaxBytes);
  }
  std::vector<std::vector<uint8_t>> got;
  for (auto v : c.Completed()) got.emplace_back(v.begin(), v.end());
  EXPECT_EQ(got, frags);
  // Expired datagrams give their room back on the next fragment.
  auto late = fragment(udp("10.9.0.1", "10.9.255.255", 7777, body(3000, 2), 501), kMtu);
  // An age of exactly kHoldTime already counts as expired. One datagram is left, and its 1300
  // bytes include the IP header, so held bytes are counted over whole packets.
  EXPECT_EQ(c.Add(late[0], 20, now + FragmentCollector::kHoldTime), FragmentCollector::Outcome::Held);
  EXPECT_EQ(c.InFlight(), 1u);
  EXPECT_EQ(c.HeldBytes(), late[0].size());
}

// Interleaved datagrams of random sizes and fragment sizes, fragments shuffled and some
// duplicated, all come out whole and exact. Each datagram's fragments span two rounds, so the
// arena never empties and is compacted under held datagrams (seeded).
TEST(FragmentCollector, InterleavedDatagramsComeOutExact) {
  // The fixed seed makes a failure repeatable.
  std::mt19937 rng(20261216);
  FragmentCollector c;
  auto now = std::chrono::steady_clock::time_point(1h);
  std::map<uint16_t, std::vector<std::vector<uint8_t>>> want;
  std::map<uint16_t, int> completions;
  std::vector<std::vector<uint8_t>> carry;
  uint16_t id = 1;
  constexpr int kRounds = 40;
  // Runs one round more than it creates datagrams for; the last round only feeds the second halves
  // left in carry.
  for (int round = 0; round <= kRounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    std::vector<std::vector<uint8_t>> feed = std::move(carry);
    // A moved-from vector has no specified content, so it is cleared before new halves go in.
    carry.clear();
    for (int k = 0; k < 3 && round < kRounds; ++k, ++id) {
      auto frags =
          fragment(udp("10.9.0.1", "10.9.255.255", 7777, body(1500 + rng() % 18000, id), id), 576 + rng() % 900);
      // Saved before the shuffle, because Completed is expected to give the fragments in offset
      // order.
      want[id] = frags;
      std::shuffle(frags.begin(), frags.end(), rng);
      // The smallest body, 1508 bytes with the UDP header, still needs two fragments at the
      // largest MTU of 1475, where one carries 1448. Both halves are therefore non-empty and no
      // datagram can complete in the round that creates it.
      size_t half = frags.size() / 2;
      feed.insert(feed.end(), frags.begin(), frags.begin() + static_cast<ptrdiff_t>(half));
      carry.insert(carry.end(), frags.begin() + static_cast<ptrdiff_t>(half), frags.end());
    }
    std::shuffle(feed.begin(), feed.end(), rng);
    for (const auto& f : feed) {
      uint16_t fid = tun::LoadBE16(&f[4]);
      // About one fragment in eight is fed twice. The loop stops once the datagram is complete, so
      // a second copy of the completing fragment is not added and cannot open a new entry.
      for (int copies = rng() % 8 == 0 ? 2 : 1; copies > 0 && completions[fid] == 0; --copies) {
        if (c.Add(f, 20, now) != FragmentCollector::Outcome::Complete) continue;
        ++completions[fid];
        std::vector<std::vector<uint8_t>> got;
        for (auto v : c.Completed()) got.emplace_back(v.begin(), v.end());
        ASSERT_EQ(got, want[fid]) << "datagram " << fid;
      }
      ASSERT_LE(c.HeldBytes(), FragmentCollector::kMaxBytes);
    }
    // The halves of a datagram are one round, 10 ms, apart, so the test needs a hold time longer
    // than that.
    now += 10ms;
  }
  // Catches datagrams that never completed, which the comparison inside the loop would not notice.
  for (const auto& [fid, frags] : want) EXPECT_EQ(completions[fid], 1) << "datagram " << fid;
}

}  // namespace
}  // namespace tovek::tovekd::mesh
