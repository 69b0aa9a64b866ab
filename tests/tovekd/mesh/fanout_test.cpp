/*
 * Checks how broadcasts sent from the local overlay address become unicast copies for the peers,
 * at three levels. Expand is called directly on built packets, then a fanoutDevice reads from a
 * scripted device one by one and in batches, and finally real tun devices in network namespaces
 * carry an application's traffic. The peers have to be set before packets go in, because a
 * broadcast without targets is swallowed. The namespace tests need root and are skipped without
 * it.
 */
#include "tovekd/mesh/fanout.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "support/log_capture.h"
#include "support/netns/netns.h"
#include "tovekd/mesh/fanout_ns.h"
#include "tovekd/mesh/fanout_packets.h"
#include "velmor/tun/checksum.h"

namespace tovek::tovekd::mesh {
namespace {

namespace tun = velmor::tun;
using namespace std::chrono_literals;
using fanouttest::checksumsValid;
using fanouttest::udp;
using fanouttest::kNet;
using fanouttest::kLocal;

TEST(Fanout, BroadcastAddress) {
  EXPECT_EQ(Broadcast(Prefix::MustParse("10.1.2.0/24")), Addr::MustParse("10.1.2.255"));
  EXPECT_EQ(Broadcast(Prefix::MustParse("10.1.2.7/32")), Addr::MustParse("10.1.2.7"));
  EXPECT_EQ(Broadcast(Prefix::MustParse("10.9.3.1/16")), Addr::MustParse("10.9.255.255"));
  EXPECT_FALSE(Broadcast(Prefix::MustParse("fd00::/64")).IsValid());
}

// Separates three outcomes: a packet passes untouched, is turned into copies, or is taken with
// nothing sent. The last two both answer something other than Pass and differ only in the number
// of copies.
TEST(Fanout, ExpandEdgeCases) {
  using Mut = std::function<void(std::vector<uint8_t>&)>;
  auto none = [](std::vector<uint8_t>&) {};
  struct Case {
    const char* name;
    std::vector<uint8_t> pkt;
    std::vector<Addr> peers;
    // Applied to a copy of the packet just before Expand, for headers that udp() does not build.
    Mut mutate;
    bool pass;
    size_t copies;
    uint64_t forwarded;  // counter increase
  };
  const std::vector<Addr> two = {Addr::MustParse("10.9.0.2"), Addr::MustParse("10.9.0.3")};
  // Sets more-fragments with offset 0, the shape of a first fragment.
  auto fragMF = [](std::vector<uint8_t>& p) { p[6] = 0x20; };
  // Sets the offset to 1, which is 8 bytes, with more-fragments clear: the shape of a last
  // fragment.
  auto fragOff = [](std::vector<uint8_t>& p) { p[7] = 0x01; };
  auto noUdpSum = [](std::vector<uint8_t>& p) { p[26] = p[27] = 0; };
  auto tcp = [](std::vector<uint8_t>& p) { p[9] = 6; };
  // The total length in the IP header claims one byte more than the packet has.
  auto badLen = [](std::vector<uint8_t>& p) { tun::StoreBE16(&p[2], static_cast<uint16_t>(p.size() + 1)); };
  // The full-MTU row has 1272 body bytes plus 28 of headers, 1300 in all, and must come out as one
  // packet per target. Fragments of a broadcast are held because a single one cannot be forwarded,
  // while a fragment of a unicast passes at once. The short row cuts the packet to 27 bytes, one
  // less than the IP and UDP headers need.
  const Case kCases[] = {
      {"net broadcast, two targets", udp("10.9.0.1", "10.9.255.255", 7777, "hi"), two, none, false, 2, 1},
      {"limited broadcast", udp("10.9.0.1", "255.255.255.255", 7777, "hi"), two, none, false, 2, 1},
      {"a full overlay MTU crosses whole", udp("10.9.0.1", "255.255.255.255", 7777, std::string(1300 - 28, 'm')),
       two, none, false, 2, 1},
      {"mDNS swallowed", udp("10.9.0.1", "10.9.255.255", 5353, "hi"), two, none, false, 0, 0},
      {"SSDP swallowed", udp("10.9.0.1", "239.255.255.250", 1900, "hi"), two, none, false, 0, 0},
      {"other source passes", udp("10.9.0.7", "10.9.255.255", 7777, "hi"), two, none, true, 0, 0},
      {"unicast passes", udp("10.9.0.1", "10.9.0.2", 7777, "hi"), two, none, true, 0, 0},
      {"no UDP checksum kept", udp("10.9.0.1", "10.9.255.255", 7777, "hi"), two, noUdpSum, false, 2, 1},
      {"first fragment held", udp("10.9.0.1", "10.9.255.255", 7777, "hi"), two, fragMF, false, 0, 0},
      {"later fragment held", udp("10.9.0.1", "10.9.255.255", 7777, "hi"), two, fragOff, false, 0, 0},
      {"fragment of a unicast passes", udp("10.9.0.1", "10.9.0.2", 7777, "hi"), two, fragMF, true, 0, 0},
      {"TCP passes", udp("10.9.0.1", "10.9.255.255", 7777, "hi"), two, tcp, true, 0, 0},
      {"length mismatch passes", udp("10.9.0.1", "10.9.255.255", 7777, "hi"), two, badLen, true, 0, 0},
      {"short passes", udp("10.9.0.1", "10.9.255.255", 7777, ""), two,
       [](std::vector<uint8_t>& p) { p.resize(27); }, true, 0, 0},
      {"no targets swallowed", udp("10.9.0.1", "10.9.255.255", 7777, "hi"), {}, none, false, 0, 0},
      {"local address dropped from targets", udp("10.9.0.1", "10.9.255.255", 7777, "hi"),
       {kLocal, Addr::MustParse("10.9.0.3")}, none, false, 1, 1},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& tc = kCases[i];
    SCOPED_TRACE(::testing::Message() << "case " << i + 1 << ": " << tc.name);
    // A new Fanout per row starts the counter at zero and leaves no fragments held from the row
    // before.
    Fanout f(kNet, kLocal, Logger());
    f.SetPeers(tc.peers);
    auto pkt = tc.pkt;
    tc.mutate(pkt);
    std::vector<std::vector<uint8_t>> out;
    auto r = f.Expand(pkt, out);
    EXPECT_EQ(r == Expansion::Pass, tc.pass);
    if (tc.pass) continue;
    ASSERT_EQ(out.size(), tc.copies);
    EXPECT_EQ(f.Forwarded(), tc.forwarded);
    // Builds the expected targets from the peers without the local address, in the order given,
    // since a copy to this node itself would be pointless.
    std::vector<Addr> targets;
    for (const auto& a : tc.peers) {
      if (a != kLocal) targets.push_back(a);
    }
    for (size_t k = 0; k < out.size(); ++k) {
      const auto& c = out[k];
      ASSERT_EQ(c.size(), pkt.size());
      EXPECT_EQ(Addr::From4({c[16], c[17], c[18], c[19]}), targets[k]);  // target order
      EXPECT_TRUE(checksumsValid(c));
      // Only the destination and the checksums change.
      EXPECT_EQ(0, std::memcmp(c.data(), pkt.data(), 10));
      // The compared ranges leave out bytes 10 and 11 (header checksum), 16 to 19 (destination)
      // and 26 and 27 (UDP checksum). The source, ports, length and body must match byte for byte.
      EXPECT_EQ(0, std::memcmp(c.data() + 12, pkt.data() + 12, 4));
      EXPECT_EQ(0, std::memcmp(c.data() + 20, pkt.data() + 20, 6));
      EXPECT_EQ(0, std::memcmp(c.data() + 28, pkt.data() + 28, c.size() - 28));
      // A sender that used no UDP checksum must not have one added to its copies.
      if (pkt[26] == 0 && pkt[27] == 0) {
        EXPECT_EQ(tun::LoadBE16(&c[26]), 0);
      }
    }
  }
}

// In UDP over IPv4 a checksum field of zero means that none was used, so a computed zero has to be
// sent as 0xffff, which is equal in ones' complement arithmetic.
TEST(Fanout, ARecomputedZeroChecksumIsSentAsAllOnes) {
  // Pick the two payload bytes so that the copy to 10.9.0.2 sums to 0xffff.
  auto p = udp("10.9.0.1", "10.9.255.255", 7777, std::string(2, '\0'));
  // The probe is the packet as it will look for the target, used only to learn the sum of
  // everything but the payload.
  auto probe = p;
  rewriteDst(probe, 20, Addr::MustParse("10.9.0.2"));
  // Cleared after the rewrite, so that no checksum value counts towards the sum.
  probe[26] = probe[27] = 0;
  uint16_t partial = tun::ChecksumFold(tun::ChecksumAdd(std::span(probe).subspan(20), pseudoHeaderSum(probe, 20)));
  // With the payload at zero the sum folds to 0xcedb, so the payload becomes 0xffff - 0xcedb =
  // 0x3124. The copy then sums to 0xffff, whose complement is the zero wanted here.
  tun::StoreBE16(&p[28], static_cast<uint16_t>(0xffff - partial));
  // This also makes the input's checksum wrong for its contents, so the expected 0xffff can come
  // only from summing the copy afresh, not from adjusting the old value.
  p[26] = 0x12;  // any non-zero checksum: the sender used one
  Fanout f(kNet, kLocal, Logger());
  const Addr target[] = {Addr::MustParse("10.9.0.2")};
  f.SetPeers(target);
  std::vector<std::vector<uint8_t>> out;
  ASSERT_EQ(f.Expand(p, out), Expansion::Copies);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(tun::LoadBE16(&out[0][26]), 0xffff);
  EXPECT_TRUE(checksumsValid(out[0]));
}

// A device that hands out scripted packets, for the fan-out's read paths.
class scriptedDevice final : public tun::Device {
 public:
  explicit scriptedDevice(std::vector<std::vector<uint8_t>> pkts) : pkts_(std::move(pkts)) {}
  // The closed error at the end of the script is what ends the reading loops. The packet is copied
  // whole, so buf must be large enough for it.
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (next_ == pkts_.size()) return tun::ErrFileAlreadyClosed();
    const auto& p = pkts_[next_++];
    std::memcpy(buf.data(), p.data(), p.size());
    return p.size();
  }
  // Hands out everything left in one batch, as a device with offloads may.
  Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs, size_t offset, std::span<size_t> sizes) override {
    if (next_ == pkts_.size()) return tun::ErrFileAlreadyClosed();
    size_t n = 0;
    while (n < bufs.size() && next_ < pkts_.size()) {
      const auto& p = pkts_[next_++];
      // Packets start at offset inside the buffers, and sizes holds the packet length without that
      // offset.
      std::memcpy(bufs[n].data() + offset, p.data(), p.size());
      sizes[n++] = p.size();
    }
    return n;
  }
  // Reports the full length as written and discards the packet.
  Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
  Error Close() override { return Error(); }
  Error Activate() override { return Error(); }
  const std::vector<Prefix>& Networks() const override { return nets_; }
  std::string Name() const override { return "scripted"; }
  tun::Gateways RoutesFor(const Addr&) const override { return {}; }
  bool SupportsMultiqueue() const override { return true; }
  // The device serves as its own extra queue; the pointer passes no ownership.
  Result<tun::Queue*> NewMultiQueueReader() override { return static_cast<tun::Queue*>(this); }

 private:
  std::vector<std::vector<uint8_t>> pkts_;
  size_t next_ = 0;
  std::vector<Prefix> nets_;
};

// Reads the same script twice, because single and batched reads deliver the copies in a different
// order.
TEST(Fanout, DeviceHandsOutCopiesInPlaceOfTheBroadcast) {
  // unicast, broadcast (two copies), swallowed mDNS, unicast: read one by one and in batches.
  auto script = [] {
    return std::vector<std::vector<uint8_t>>{udp("10.9.0.1", "10.9.0.2", 7777, "u1"),
                                             udp("10.9.0.1", "10.9.255.255", 7777, "bc"),
                                             udp("10.9.0.1", "224.0.0.251", 5353, "mdns"),
                                             udp("10.9.0.1", "10.9.0.3", 7777, "u2")};
  };
  const std::vector<std::string> kWant = {"10.9.0.2 u1", "10.9.0.2 bc", "10.9.0.3 bc", "10.9.0.3 u2"};
  // Turns a packet into its destination and its body after the 28 header bytes, so a whole
  // sequence can be compared as text.
  auto describe = [](std::span<const uint8_t> p) {
    return Addr::From4({p[16], p[17], p[18], p[19]}).String() + " " +
           std::string(reinterpret_cast<const char*>(p.data()) + 28, p.size() - 28);
  };
  // Both devices share this Fanout, so its counter at the end covers both passes, one broadcast in
  // each.
  Fanout f(kNet, kLocal, Logger());
  const Addr targets[] = {Addr::MustParse("10.9.0.2"), Addr::MustParse("10.9.0.3")};
  f.SetPeers(targets);

  fanoutDevice one(std::make_unique<scriptedDevice>(script()), f);
  std::vector<std::string> got;
  std::vector<uint8_t> buf(2000);
  // One packet read from the script can answer two reads (the broadcast) or none (the swallowed
  // mDNS), so the caller gets four packets in script order without seeing a gap.
  for (auto n = one.Read(buf); n.ok(); n = one.Read(buf)) got.push_back(describe(std::span(buf).first(*n)));
  EXPECT_EQ(got, kWant);

  fanoutDevice batch(std::make_unique<scriptedDevice>(script()), f);
  got.clear();
  std::vector<uint8_t> store(8 * 2000);
  std::vector<std::span<uint8_t>> bufs;
  // Eight slices of one block, with room for 16 bytes in front of the packet.
  for (size_t i = 0; i < 8; ++i) bufs.emplace_back(store.data() + i * 2000, 2000);
  std::vector<size_t> sizes(8);
  // The loop goes on until the closed error, so copies that arrive in a later batch than the
  // passed packets are collected too.
  for (auto n = batch.ReadBatch(bufs, 16, sizes); n.ok(); n = batch.ReadBatch(bufs, 16, sizes)) {
    for (size_t i = 0; i < *n; ++i) got.push_back(describe(bufs[i].subspan(16, sizes[i])));
  }
  // Passed packets keep their order; the copies follow the batch they came in.
  EXPECT_EQ(got, (std::vector<std::string>{"10.9.0.2 u1", "10.9.0.3 u2", "10.9.0.2 bc", "10.9.0.3 bc"}));
  EXPECT_EQ(f.Forwarded(), 2u);
}

// A device the system does not know: the route command fails, Activate warns and carries on.
TEST(FanoutNs, AFailingBroadcastRouteIsOnlyAWarning) {
  if (!tovek::testing::HaveRoot()) GTEST_SKIP() << "needs root (network namespaces)";
  tovek::testing::NetNs ns;
  ASSERT_TRUE(ns.ok());
  // Places this thread in the new namespace for the rest of the test, so the route command runs
  // there and does not touch the host's routes.
  tovek::testing::NetNs::Enter in(ns);
  ASSERT_TRUE(in.ok());
  Error e = addBroadcastRoutes("scripted");
  ASSERT_TRUE(e);
  // A search that may match only at position 0 is a check for the beginning of the message.
  EXPECT_EQ(e.Message().rfind("ip route: exit status ", 0), 0u) << e.Message();
  EXPECT_NE(e.Message().find("\"scripted\""), std::string::npos) << e.Message();  // the command's output

  testlog::LogCapture log;
  Fanout f(kNet, kLocal, log.logger());
  fanoutDevice d(std::make_unique<scriptedDevice>(std::vector<std::vector<uint8_t>>{}), f);
  // An Error is true when something failed, so this expects success although the route for
  // "scripted" cannot be added.
  EXPECT_FALSE(d.Activate());
  auto warned = log.Matching("could not route broadcasts into the overlay, LAN discovery may not work");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("WARN"), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("err="), std::string::npos) << warned[0];
  EXPECT_NE(warned[0].find("ip route: exit status"), std::string::npos) << warned[0];
}

// A real application's broadcasts leave the fan-out device as unicast copies that another
// namespace's kernel accepts on a wildcard socket.
TEST(FanoutNs, ApplicationBroadcastsReachEveryTarget) {
  if (!tovek::testing::HaveRoot()) GTEST_SKIP() << "needs root (network namespaces)";
  tovek::testing::NetNs a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  velmor::config::C ca{Logger()}, cb{Logger()};
  ASSERT_FALSE(ca.LoadString("tun: {dev: tvk0}"));
  ASSERT_FALSE(cb.LoadString("tun: {dev: tvk1}"));
  Fanout fan(kNet, kLocal, Logger());
  // The local address is included on purpose in the list; the count of four copies below shows
  // that it gets none.
  const Addr targets[] = {Addr::MustParse("10.9.0.2"), Addr::MustParse("10.9.0.3"), kLocal};
  fan.SetPeers(targets);

  std::unique_ptr<tun::Device> da, db;
  int rx = -1;
  {
    // The device and the socket belong to the namespace they were created in, so both keep working
    // in b after this scope ends and the thread goes back.
    tovek::testing::NetNs::Enter in(b);
    auto d = tun::NewDeviceFromConfig(cb, Logger(), {Prefix::MustParse("10.9.0.2/16")}, 1);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    db = std::move(*d);
    ASSERT_FALSE(db->Activate());
    rx = fanouttest::wildcardUdpSocket(7777);
    ASSERT_GE(rx, 0);
  }
  {
    tovek::testing::NetNs::Enter in(a);
    auto d = fan.Wrap({})(ca, Logger(), {Prefix::MustParse("10.9.0.1/16")}, 1);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    da = std::move(*d);
    // The wrapper reports no multiqueue support, so its packets are read through one reader.
    EXPECT_FALSE(da->SupportsMultiqueue());
    // Activation also adds the broadcast route checked below, without which a limited broadcast
    // would not be sent into tvk0.
    ASSERT_FALSE(da->Activate());
  }
  auto route = a.Run({"ip", "route", "show", "table", "main", "255.255.255.255"});
  EXPECT_NE(route.out.find("255.255.255.255 dev tvk0"), std::string::npos) << route.out;

  // SO_BROADCAST is required: without it the kernel refuses a send to a broadcast address.
  const char* kSender =
      "import socket,sys\n"
      "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
      "s.setsockopt(socket.SOL_SOCKET,socket.SO_BROADCAST,1)\n"
      "s.sendto(b'lan-limited',('255.255.255.255',7777))\n"
      "s.sendto(b'lan-subnet',('10.9.255.255',7777))\n";
  // The sender finishes before anything is read; its packets wait in the device's queue until
  // then.
  auto sent = a.Run({"python3", "-c", kSender});
  ASSERT_EQ(sent.status, 0) << sent.out;

  // Four copies come out: two broadcasts times two targets, each a unicast to its target.
  auto copies = fanouttest::readMatching(*da, 4, [](std::span<const uint8_t> p) {
    return p.size() >= 28 && p[9] == 17 && tun::LoadBE16(&p[22]) == 7777;  // other traffic passes
  });
  // Fewer than four means that reading stopped on an error.
  ASSERT_EQ(copies.size(), 4u);
  EXPECT_EQ(fan.Forwarded(), 2u);
  std::vector<std::string> toB;
  for (const auto& c : copies) {
    Addr dst = Addr::From4({c[16], c[17], c[18], c[19]});
    EXPECT_TRUE(dst == targets[0] || dst == targets[1]) << dst.String();
    // The sender did not bind an address, so the kernel chose the source; it has to be the local
    // overlay address, or the fan-out would pass the packet on.
    EXPECT_EQ(Addr::From4({c[12], c[13], c[14], c[15]}), kLocal);
    if (dst != targets[0]) continue;
    // Writing to the tun device hands the packet to b's kernel as if it had arrived from the
    // network, with the usual checksum checks.
    auto w = db->Write(c);
    ASSERT_TRUE(w.ok()) << w.error().Message();
  }
  for (const char* want : {"lan-limited", "lan-subnet"}) {
    // The wait is limited to five seconds, so a dropped copy fails the test and does not block it.
    // The bodies are expected in the order they were sent.
    auto got = fanouttest::receiveDatagram(rx, 5000);
    ASSERT_TRUE(got.ok) << "waiting for " << want;
    EXPECT_EQ(got.body, want);
    EXPECT_EQ(got.from, "10.9.0.1");
  }
  // A copy with a bad UDP checksum would be dropped without an error to the sender; the kernel's
  // counter makes that cause visible.
  EXPECT_EQ(fanouttest::udpChecksumErrors(b), 0u);
  ::close(rx);
  da->Close();
  db->Close();
}

}  // namespace
}  // namespace tovek::tovekd::mesh
