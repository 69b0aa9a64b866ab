// Multicast across the overlay: the routes that keep the LAN's own groups on the LAN, the wrapped
// copies the fan-out makes, and what the device lets through to the kernel.
#include "tovekd/mesh/multicast.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <string>

#include "tovekd/mesh/fanout.h"
#include "tovekd/mesh/fanout_packets.h"

namespace tovek::tovekd::mesh {
namespace {

namespace tun = velmor::tun;
using fanouttest::fakeLan;
using fanouttest::fragment;
using fanouttest::headerChecksumValid;
using fanouttest::udp;
using Packet = std::vector<uint8_t>;

const Prefix kNet = Prefix::MustParse("10.9.0.0/16");
const Addr kLocal = Addr::MustParse("10.9.0.1");
const std::vector<Addr> kTwo = {Addr::MustParse("10.9.0.2"), Addr::MustParse("10.9.0.3")};

TEST(Multicast, GameGroupsAreRoutedAndTheLansOwnAreNot) {
  const auto prefixes = gameMulticastPrefixes();
  struct Case {
    const char* addr;
    bool routed;
  };
  const Case kCases[] = {
      {"224.0.0.1", false},       {"224.0.0.251", false},     {"224.0.0.255", false},
      {"224.0.1.0", true},        {"224.128.0.1", true},      {"225.1.1.1", true},
      {"233.252.0.7", true},      {"239.255.255.249", true},  {"239.255.255.250", false},
      {"239.255.255.251", true},  {"239.255.255.255", true},  {"223.255.255.255", false},
      {"240.0.0.0", false},       {"10.9.0.2", false},
  };
  for (const Case& tc : kCases) {
    Addr a = Addr::MustParse(tc.addr);
    auto n = std::count_if(prefixes.begin(), prefixes.end(), [&](const Prefix& p) { return p.Contains(a); });
    EXPECT_EQ(n, tc.routed ? 1 : 0) << tc.addr << ": routed by exactly one prefix, or by none";
    EXPECT_EQ(isLanMulticast(a), a.IsMulticast() && !tc.routed) << tc.addr;
  }
  // Every prefix is a proper, masked route inside 224.0.0.0/4 (the kernel refuses host bits).
  std::mt19937 rng(7);
  for (const Prefix& p : prefixes) {
    EXPECT_EQ(p, p.Masked()) << p.String();
    EXPECT_TRUE(Prefix::MustParse("224.0.0.0/4").Contains(p.addr())) << p.String();
  }
  // A random sweep: every group outside the LAN's own is routed exactly once.
  for (int i = 0; i < 20000; ++i) {
    Addr a = Addr::FromV4Uint32(0xe0000000u | (rng() & 0x0fffffffu));
    auto n = std::count_if(prefixes.begin(), prefixes.end(), [&](const Prefix& p) { return p.Contains(a); });
    ASSERT_EQ(n, isLanMulticast(a) ? 0 : 1) << a.String();
  }
}

// What a receiving device sees of one copy: the inner packet when it unwraps.
std::span<const uint8_t> unwrapped(const Packet& copy, std::span<const Addr> members, Addr local) {
  std::span<const uint8_t> inner;
  EXPECT_EQ(unwrapMulticast(copy, local, members, inner), Unwrapped::Inner);
  return inner;
}

TEST(Multicast, FanoutWrapsEachPacketForEveryMember) {
  struct Case {
    const char* name;
    const char* dst;
    uint16_t port;
    size_t bodySize;  // over 1272: fragmented at 1300
    std::vector<Addr> peers;
    size_t lanSends;
    bool overlay;  // copies to every peer
  };
  const Case kCases[] = {
      {"game group", "225.1.1.1", 7777, 5, kTwo, 1, true},
      {"a big discovery packet, fragmented", "239.1.2.3", 7777, 3000, kTwo, 1, true},
      {"a LAN group some game sent into the overlay itself", "224.0.0.99", 7777, 5, kTwo, 0, true},
      {"game group on an ignored port: the LAN only", "225.1.1.1", 5353, 5, kTwo, 1, false},
      {"SSDP: nowhere", "239.255.255.250", 1900, 5, kTwo, 0, false},
      {"alone in the room: the LAN still hears it", "225.1.1.1", 7777, 5, {}, 1, true},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    auto lan = std::make_unique<fakeLan>(true);
    fakeLan& lanRef = *lan;
    Fanout f(kNet, kLocal, Logger(), std::move(lan));
    f.SetPeers(tc.peers);
    Packet whole = udp("10.9.0.1", tc.dst, tc.port, std::string(tc.bodySize, 'd'), 0x1234);
    whole[8] = 1;  // games send discovery with a time-to-live of 1
    whole[10] = whole[11] = 0;
    tun::StoreBE16(&whole[10], checksum(std::span(whole).first(20)));
    auto sent = tc.bodySize > 1272 ? fragment(whole, 1300) : std::vector<Packet>{whole};
    std::vector<Packet> out, emitted;
    for (const auto& p : sent) {
      ASSERT_EQ(f.Expand(p, out), Expansion::Copies);
      for (auto& c : out) emitted.push_back(c);
    }
    EXPECT_EQ(lanRef.sent.size(), tc.lanSends);
    if (tc.lanSends > 0) {
      EXPECT_EQ(lanRef.sent[0], sent) << "the LAN gets the packets as sent";
    }
    ASSERT_EQ(emitted.size(), tc.overlay ? tc.peers.size() * sent.size() : 0);
    EXPECT_EQ(f.Forwarded(), emitted.empty() ? 0u : 1u);
    for (size_t k = 0; k < emitted.size(); ++k) {
      const Packet& c = emitted[k];
      const Addr target = tc.peers[k / sent.size()];
      ASSERT_EQ(c.size(), sent[k % sent.size()].size() + kWrapHeader);
      EXPECT_TRUE(headerChecksumValid(c));
      EXPECT_EQ(c[9], kProtoIPIP);
      EXPECT_EQ(sourceOf(c), kLocal);
      EXPECT_EQ(destinationOf(c), target);
      EXPECT_EQ(tun::LoadBE16(&c[6]), 0) << "the outer packet is never a fragment";
      // The member that receives it gets the packet exactly as the game sent it.
      auto inner = unwrapped(c, std::span(&kLocal, 1), target);
      const Packet& orig = sent[k % sent.size()];
      EXPECT_TRUE(std::equal(inner.begin(), inner.end(), orig.begin(), orig.end()));
    }
  }
}

TEST(Multicast, OnlySoundCopiesFromMembersAreUnwrapped) {
  const Addr kMe = Addr::MustParse("10.9.0.2");
  const std::vector<Addr> kMembers = {kLocal, Addr::MustParse("10.9.0.3")};
  auto copy = [&](const char* src, const char* innerSrc, const char* group, const char* outerDst) {
    Packet inner = udp(innerSrc, group, 7777, "hello");
    Packet out;
    wrapMulticast(inner, Addr::MustParse(src), Addr::MustParse(outerDst), out);
    return out;
  };
  auto fixOuter = [](Packet& p) {
    p[10] = p[11] = 0;
    tun::StoreBE16(&p[10], checksum(std::span(p).first(20)));
  };
  using Mut = std::function<void(Packet&)>;
  auto none = [](Packet&) {};
  struct Case {
    const char* name;
    Packet pkt;
    Mut mutate;
    Unwrapped want;
  };
  const Case kCases[] = {
      {"a member's copy", copy("10.9.0.1", "10.9.0.1", "225.1.1.1", "10.9.0.2"), none, Unwrapped::Inner},
      {"plain unicast passes", udp("10.9.0.1", "10.9.0.2", 7777, "u"), none, Unwrapped::NotWrapped},
      {"IPv6 passes", Packet(60, 0x60), none, Unwrapped::NotWrapped},
      {"not a member", copy("10.9.0.7", "10.9.0.7", "225.1.1.1", "10.9.0.2"), none, Unwrapped::Refused},
      {"not for me", copy("10.9.0.1", "10.9.0.1", "225.1.1.1", "10.9.0.3"), none, Unwrapped::Refused},
      {"speaks for another member", copy("10.9.0.1", "10.9.0.3", "225.1.1.1", "10.9.0.2"), none,
       Unwrapped::Refused},
      {"inner unicast", copy("10.9.0.1", "10.9.0.1", "10.9.0.2", "10.9.0.2"), none, Unwrapped::Refused},
      {"inner TCP", copy("10.9.0.1", "10.9.0.1", "225.1.1.1", "10.9.0.2"), [](Packet& p) { p[29] = 6; },
       Unwrapped::Refused},
      {"inner header checksum wrong", copy("10.9.0.1", "10.9.0.1", "225.1.1.1", "10.9.0.2"),
       [](Packet& p) { p[28] ^= 1; }, Unwrapped::Refused},
      {"inner length wrong", copy("10.9.0.1", "10.9.0.1", "225.1.1.1", "10.9.0.2"), [](Packet& p) { p.pop_back(); },
       Unwrapped::Refused},
      {"outer fragment", copy("10.9.0.1", "10.9.0.1", "225.1.1.1", "10.9.0.2"),
       [&](Packet& p) {
         p[6] = 0x20;
         fixOuter(p);
       },
       Unwrapped::Refused},
      {"truncated", copy("10.9.0.1", "10.9.0.1", "225.1.1.1", "10.9.0.2"), [](Packet& p) { p.resize(30); },
       Unwrapped::Refused},
      {"outer options", copy("10.9.0.1", "10.9.0.1", "225.1.1.1", "10.9.0.2"),
       [&](Packet& p) {
         p.insert(p.begin() + 20, 4, 1);  // four no-op options
         p[0] = 0x46;
         tun::StoreBE16(&p[2], static_cast<uint16_t>(p.size()));
         fixOuter(p);
       },
       Unwrapped::Refused},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    Packet p = tc.pkt;
    tc.mutate(p);
    std::span<const uint8_t> inner;
    EXPECT_EQ(unwrapMulticast(p, kMe, kMembers, inner), tc.want);
    if (tc.want == Unwrapped::Inner) {
      EXPECT_EQ(inner.data(), p.data() + kWrapHeader) << "no copy";
    }
  }
}

// Records what reaches the kernel.
class recordingDevice final : public tun::Device {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return tun::ErrFileAlreadyClosed(); }
  Result<size_t> Write(std::span<const uint8_t> p) override {
    written.emplace_back(p.begin(), p.end());
    return p.size();
  }
  Error WriteBatch(std::span<const std::span<const uint8_t>> pkts) override {
    ++batches;
    for (auto p : pkts) written.emplace_back(p.begin(), p.end());
    return Error();
  }
  Error Close() override { return Error(); }
  Error Activate() override { return Error(); }
  const std::vector<Prefix>& Networks() const override { return nets_; }
  std::string Name() const override { return "recording"; }
  tun::Gateways RoutesFor(const Addr&) const override { return {}; }
  bool SupportsMultiqueue() const override { return false; }
  Result<tun::Queue*> NewMultiQueueReader() override { return tun::ErrFileAlreadyClosed(); }

  std::vector<Packet> written;
  int batches = 0;

 private:
  std::vector<Prefix> nets_;
};

TEST(Multicast, DeviceWritesTheInnerPacketAndDropsRefusedOnes) {
  const Addr kMe = Addr::MustParse("10.9.0.2");
  Fanout f(kNet, kMe, Logger());
  const Addr members[] = {kLocal};
  f.SetPeers(members);
  auto rec = std::make_unique<recordingDevice>();
  recordingDevice& r = *rec;
  fanoutDevice dev(std::move(rec), f);

  Packet group = udp("10.9.0.1", "225.1.1.1", 7777, "who is there");
  Packet good, stranger;
  wrapMulticast(group, kLocal, kMe, good);
  wrapMulticast(udp("10.9.0.9", "225.1.1.1", 7777, "x"), Addr::MustParse("10.9.0.9"), kMe, stranger);
  Packet plain = udp("10.9.0.1", "10.9.0.2", 7777, "unicast");

  ASSERT_EQ(*dev.Write(good), good.size());
  ASSERT_EQ(*dev.Write(stranger), stranger.size()) << "dropped quietly, as the firewall drops";
  ASSERT_EQ(r.written, std::vector<Packet>{group});

  r.written.clear();
  const std::span<const uint8_t> batch[] = {plain, good, stranger, plain};
  ASSERT_FALSE(dev.WriteBatch(batch));
  EXPECT_EQ(r.written, (std::vector<Packet>{plain, group, plain}));
  r.written.clear();
  const std::span<const uint8_t> onlyStranger[] = {stranger};
  ASSERT_FALSE(dev.WriteBatch(onlyStranger));
  EXPECT_TRUE(r.written.empty());
  EXPECT_EQ(r.batches, 1) << "an empty batch is not written";
}

}  // namespace
}  // namespace tovek::tovekd::mesh
