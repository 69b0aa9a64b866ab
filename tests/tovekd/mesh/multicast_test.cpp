// Multicast across the overlay: the routes that keep the LAN's own groups on the LAN, the wrapped
// copies the fan-out makes, and what the device lets through to the kernel.
#include "tovekd/mesh/multicast.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <functional>
#include <random>
#include <string>

#include "support/netns/netns.h"
#include "tovekd/mesh/fanout.h"
#include "tovekd/mesh/fanout_ns.h"
#include "tovekd/mesh/fanout_packets.h"
#include "velmor/config/config.h"

namespace tovek::tovekd::mesh {
namespace {

namespace tun = velmor::tun;
using fanouttest::fakeLan;
using fanouttest::fragment;
using fanouttest::headerChecksumValid;
using fanouttest::udp;
using fanouttest::kNet;
using fanouttest::kLocal;
using fanouttest::kTwo;
using Packet = std::vector<uint8_t>;

// The route list and isLanMulticast describe the same split from two sides, so every address is
// put to both: a group is either covered by one prefix or is the LAN's own. A change to one
// without the other fails here.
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
    // Counting the matches, instead of stopping at the first, also catches prefixes that overlap.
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
  // This is an EXPECT because a gtest ASSERT cannot be used in a function that returns a value.
  // The span returned points into copy, so the caller must keep copy alive.
  EXPECT_EQ(unwrapMulticast(copy, local, members, inner), Unwrapped::Inner);
  return inner;
}

TEST(Multicast, FanoutWrapsEachPacketForEveryMember) {
  struct Case {
    const char* name;
    const char* dst;
    uint16_t port;
    // The limit comes from 1300 less 20 bytes of IP header and 8 of UDP header, which leaves 1272.
    size_t bodySize;  // over 1272: fragmented at 1300
    std::vector<Addr> peers;
    // Counts datagrams, not packets: a 3000-byte body travels as several fragments but is one
    // send.
    size_t lanSends;
    // Still true when peers is empty; the expected number of copies is then 0 times the packets
    // sent.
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
    // Taken before the sender is moved into the Fanout, which owns it from then on; the reference
    // is good only while f lives.
    fakeLan& lanRef = *lan;
    Fanout f(kNet, kLocal, Logger(), std::move(lan));
    f.SetPeers(tc.peers);
    Packet whole = udp("10.9.0.1", tc.dst, tc.port, std::string(tc.bodySize, 'd'), 0x1234);
    whole[8] = 1;  // games send discovery with a time-to-live of 1
    // The time-to-live is covered by the IP header checksum, so the checksum field is zeroed and
    // summed again over the 20 header bytes. This comes before fragmenting, so the fragments are
    // cut from a packet with a valid header. The UDP checksum does not cover the time-to-live and
    // stays as it is.
    whole[10] = whole[11] = 0;
    tun::StoreBE16(&whole[10], checksum(std::span(whole).first(20)));
    auto sent = tc.bodySize > 1272 ? fragment(whole, 1300) : std::vector<Packet>{whole};
    std::vector<Packet> out, emitted;
    for (const auto& p : sent) {
      // Copies is the answer expected for each packet, even where no copy comes out, as with SSDP.
      // out is used again for the next packet, so its contents are gathered in emitted after each
      // call.
      ASSERT_EQ(f.Expand(p, out), Expansion::Copies);
      for (auto& c : out) emitted.push_back(c);
    }
    EXPECT_EQ(lanRef.sent.size(), tc.lanSends);
    if (tc.lanSends > 0) {
      EXPECT_EQ(lanRef.sent[0], sent) << "the LAN gets the packets as sent";
    }
    ASSERT_EQ(emitted.size(), tc.overlay ? tc.peers.size() * sent.size() : 0);
    // One datagram counts once, however many fragments and peers it was copied to.
    EXPECT_EQ(f.Forwarded(), emitted.empty() ? 0u : 1u);
    for (size_t k = 0; k < emitted.size(); ++k) {
      const Packet& c = emitted[k];
      // Copies are expected peer by peer, with the whole datagram for one peer before the next
      // peer's. With three fragments, copy 4 goes to the second peer (4 / 3 = 1) and carries the
      // second fragment (4 % 3 = 1).
      const Addr target = tc.peers[k / sent.size()];
      ASSERT_EQ(c.size(), sent[k % sent.size()].size() + kWrapHeader);
      EXPECT_TRUE(headerChecksumValid(c));
      EXPECT_EQ(c[9], kProtoIPIP);
      EXPECT_EQ(sourceOf(c), kLocal);
      EXPECT_EQ(destinationOf(c), target);
      // Bytes 6 and 7 hold the flags and the fragment offset. The inner packet may be a fragment
      // and keeps its own values; the outer header has none of them set.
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
  // The outer and inner source are given separately, so that a case can build a copy in which one
  // member speaks for another.
  auto copy = [&](const char* src, const char* innerSrc, const char* group, const char* outerDst) {
    Packet inner = udp(innerSrc, group, 7777, "hello");
    Packet out;
    wrapMulticast(inner, Addr::MustParse(src), Addr::MustParse(outerDst), out);
    return out;
  };
  // Sums the first 20 bytes again after a case has changed the outer header, so that the fragment
  // case is not refused merely for a stale checksum.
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
  // NotWrapped means the packet is no multicast copy and may pass as it is; Refused means it is
  // one but breaks a rule. The inner header starts at byte 20, so p[28] is the inner time-to-live,
  // which is changed here without renewing its checksum, and p[29] is the inner protocol.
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
         // 0x20 in this byte sets the more-fragments flag and leaves the offset at 0.
         p[6] = 0x20;
         fixOuter(p);
       },
       Unwrapped::Refused},
      {"truncated", copy("10.9.0.1", "10.9.0.1", "225.1.1.1", "10.9.0.2"), [](Packet& p) { p.resize(30); },
       Unwrapped::Refused},
      {"outer options", copy("10.9.0.1", "10.9.0.1", "225.1.1.1", "10.9.0.2"),
       [&](Packet& p) {
         // The options lengthen the outer header from 20 to 24 bytes. 0x46 says IPv4 with six
         // words of four bytes, and the total length is written after the insert so that it counts
         // the new bytes.
         p.insert(p.begin() + 20, 4, 1);  // four no-op options
         p[0] = 0x46;
         tun::StoreBE16(&p[2], static_cast<uint16_t>(p.size()));
         fixOuter(p);
       },
       Unwrapped::Refused},
  };
  for (const Case& tc : kCases) {
    SCOPED_TRACE(tc.name);
    // The table is const, so each case changes a copy of its packet.
    Packet p = tc.pkt;
    tc.mutate(p);
    std::span<const uint8_t> inner;
    EXPECT_EQ(unwrapMulticast(p, kMe, kMembers, inner), tc.want);
    if (tc.want == Unwrapped::Inner) {
      // The inner span points into p just behind the outer header, so it must not be used after p
      // is changed or freed.
      EXPECT_EQ(inner.data(), p.data() + kWrapHeader) << "no copy";
    }
  }
}

// Records what reaches the kernel.
class recordingDevice final : public tun::Device {
 public:
  // Nothing is read in these tests, so reading reports a closed device at once.
  Result<size_t> Read(std::span<uint8_t>) override { return tun::ErrFileAlreadyClosed(); }
  Result<size_t> Write(std::span<const uint8_t> p) override {
    // The bytes are copied because the span belongs to the caller. Write and WriteBatch fill the
    // same list, which keeps the order in which packets arrive.
    written.emplace_back(p.begin(), p.end());
    return p.size();
  }
  Error WriteBatch(std::span<const std::span<const uint8_t>> pkts) override {
    // Counts calls, not packets, which is how the test can tell an empty batch from none.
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
  // Stays empty; it exists because Networks returns a reference and needs an object that outlives
  // the call.
  std::vector<Prefix> nets_;
};

TEST(Multicast, DeviceWritesTheInnerPacketAndDropsRefusedOnes) {
  const Addr kMe = Addr::MustParse("10.9.0.2");
  Fanout f(kNet, kMe, Logger());
  const Addr members[] = {kLocal};
  f.SetPeers(members);
  auto rec = std::make_unique<recordingDevice>();
  recordingDevice& r = *rec;
  // dev is declared after f and so is destroyed first. r, taken before the move, stays usable
  // while dev holds the recorder.
  fanoutDevice dev(std::move(rec), f);

  Packet group = udp("10.9.0.1", "225.1.1.1", 7777, "who is there");
  Packet good, stranger;
  wrapMulticast(group, kLocal, kMe, good);
  wrapMulticast(udp("10.9.0.9", "225.1.1.1", 7777, "x"), Addr::MustParse("10.9.0.9"), kMe, stranger);
  Packet plain = udp("10.9.0.1", "10.9.0.2", 7777, "unicast");

  // The size returned is that of the wrapped packet, although the kernel gets the shorter inner
  // one, so the caller sees all its bytes accepted.
  ASSERT_EQ(*dev.Write(good), good.size());
  ASSERT_EQ(*dev.Write(stranger), stranger.size()) << "dropped quietly, as the firewall drops";
  ASSERT_EQ(r.written, std::vector<Packet>{group});

  r.written.clear();
  // One batch mixes all three outcomes: plain packets go through unchanged, the good copy is
  // replaced by its inner packet, and the stranger's is left out without disturbing the order of
  // the rest.
  const std::span<const uint8_t> batch[] = {plain, good, stranger, plain};
  ASSERT_FALSE(dev.WriteBatch(batch));
  EXPECT_EQ(r.written, (std::vector<Packet>{plain, group, plain}));
  r.written.clear();
  const std::span<const uint8_t> onlyStranger[] = {stranger};
  ASSERT_FALSE(dev.WriteBatch(onlyStranger));
  EXPECT_TRUE(r.written.empty());
  // The one batch counted is the mixed one above; a count of 2 would mean that the batch left
  // empty was passed on.
  EXPECT_EQ(r.batches, 1) << "an empty batch is not written";
}


// A game's socket: bound to the group itself and joined to it without naming an interface, as
// games do; reports each datagram's time-to-live. -1 on failure.
int groupSocket(const char* group, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  int on = 1;
  int ttl = 1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  inet_pton(AF_INET, group, &sa.sin_addr);
  // Apart from the group, the request stays zero, so the kernel picks the interface by its route
  // to that group. The overlay's multicast routes therefore decide where the socket joins.
  ip_mreqn m{};
  m.imr_multiaddr = sa.sin_addr;
  // The chain stops at the first failure, so nothing is called on a bad descriptor. SO_REUSEADDR
  // has to be set before the bind to have an effect on it, and IP_RECVTTL makes the kernel attach
  // the time-to-live to each datagram received.
  if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
      ::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &on, sizeof on) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

void sendTo(int fd, const char* group, uint16_t port, const std::string& body) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  inet_pton(AF_INET, group, &to.sin_addr);
  // A failed ASSERT leaves only this function, so callers wrap the call in ASSERT_NO_FATAL_FAILURE
  // to stop the test as well.
  ASSERT_EQ(::sendto(fd, body.data(), body.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            static_cast<ssize_t>(body.size()));
}

struct GroupDatagram {
  std::string body;
  std::string from;
  // Stays -1 if the datagram came without a time-to-live message, so a missing value cannot pass
  // for a real one.
  int ttl = -1;
};
std::optional<GroupDatagram> receiveFromGroup(int fd, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  // Anything but 1 means a timeout or an error; both give nullopt, so a lost datagram fails the
  // test instead of hanging it.
  if (::poll(&p, 1, waitMs) != 1) return std::nullopt;
  char buf[2048];
  char control[64];
  sockaddr_in from{};
  iovec iov{buf, sizeof buf};
  msghdr m{};
  m.msg_name = &from;
  m.msg_namelen = sizeof from;
  m.msg_iov = &iov;
  m.msg_iovlen = 1;
  m.msg_control = control;
  // The kernel overwrites this with the length it used, and the walk over the control messages
  // below depends on it.
  m.msg_controllen = sizeof control;
  ssize_t n = ::recvmsg(fd, &m, 0);
  // Only a negative result is a failure; 0 is a valid datagram with an empty body.
  if (n < 0) return std::nullopt;
  GroupDatagram g{std::string(buf, static_cast<size_t>(n)), "", -1};
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  g.from = ip;
  for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
    // Copied with memcpy because the control data need not be aligned for an int.
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_TTL) std::memcpy(&g.ttl, CMSG_DATA(c), sizeof g.ttl);
  }
  return g;
}

// Stops at the first command that fails, since later ones build on earlier ones. Each command
// needs at least two words, because the failure message prints both.
void runIn(const tovek::testing::NetNs& ns, const std::vector<std::vector<std::string>>& cmds) {
  for (const auto& c : cmds) {
    auto r = ns.Run(c);
    ASSERT_EQ(r.status, 0) << c[0] << " " << c[1] << ": " << r.out;
  }
}

// A player with a LAN neighbour and a friend over the overlay. The player's game sends its
// discovery to a group with a time-to-live of 1 from a socket bound to the group: the friend's
// game server, bound to the group too, receives it with the time-to-live unchanged and answers
// to the group, and the answer reaches the player's game the same way; the neighbour hears the
// discovery on the LAN from the player's LAN address. mDNS sent without choosing an interface
// still leaves by the LAN.
TEST(MulticastNs, GameGroupsCrossTheOverlayAndMdnsStaysOnTheLan) {
  if (!tovek::testing::HaveRoot()) GTEST_SKIP() << "needs root (network namespaces)";
  tovek::testing::NetNs player, friendNs, neighbour;
  ASSERT_TRUE(player.ok() && friendNs.ok() && neighbour.ok());
  // lan1 is moved into the neighbour's namespace here and only then configured there. The default
  // route is what marks lan0 as the LAN for the sender; no machine has to answer at
  // 192.168.77.254.
  ASSERT_NO_FATAL_FAILURE(runIn(player, {{"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
                                         {"ip", "link", "set", "lan1", "netns", std::to_string(neighbour.pid())},
                                         {"ip", "addr", "add", "192.168.77.1/24", "dev", "lan0"},
                                         {"ip", "link", "set", "lan0", "up"},
                                         {"ip", "route", "add", "default", "via", "192.168.77.254", "dev", "lan0"}}));
  // The neighbour needs a default route too: its sockets join their groups without naming an
  // interface, and the kernel then looks for one by route.
  ASSERT_NO_FATAL_FAILURE(runIn(neighbour, {{"ip", "addr", "add", "192.168.77.2/24", "dev", "lan1"},
                                            {"ip", "link", "set", "lan1", "up"},
                                            {"ip", "route", "add", "default", "via", "192.168.77.254", "dev", "lan1"}}));
  const Addr kFriend = Addr::MustParse("10.9.0.2");
  // Only the player's side has a LAN sender; the friend's side deals with the overlay alone.
  Fanout fa(kNet, kLocal, Logger(), NewLanSender(Logger()));
  Fanout fb(kNet, kFriend, Logger());
  const Addr toFriend[] = {kFriend};
  const Addr toPlayer[] = {kLocal};
  fa.SetPeers(toFriend);
  fb.SetPeers(toPlayer);

  // Builds and activates the device inside the given namespace, so that its interface and routes
  // belong there. A failure returns null, which the ASSERT on da and db catches.
  auto device = [](const tovek::testing::NetNs& ns, Fanout& f, const char* doc, const char* addr) {
    tovek::testing::NetNs::Enter in(ns);
    velmor::config::C c{Logger()};
    EXPECT_FALSE(c.LoadString(doc));
    auto d = f.Wrap({})(c, Logger(), {Prefix::MustParse(addr)}, 1);
    EXPECT_TRUE(d.ok()) << d.error().Message();
    if (!d.ok()) return std::unique_ptr<tun::Device>();
    EXPECT_FALSE((*d)->Activate());
    return std::move(*d);
  };
  auto da = device(player, fa, "tun: {dev: tvk0, mtu: 1300}", "10.9.0.1/16");
  auto db = device(friendNs, fb, "tun: {dev: tvk1, mtu: 1300}", "10.9.0.2/16");
  ASSERT_TRUE(da && db);

  // Asks the kernel itself which way it would send. The two LAN groups match no overlay route and
  // fall through to the default route on lan0.
  for (const auto& [dst, dev] : std::vector<std::pair<std::string, std::string>>{
           {"225.1.1.1", "tvk0"}, {"239.255.255.251", "tvk0"}, {"224.0.0.251", "lan0"}, {"239.255.255.250", "lan0"}}) {
    auto r = player.Run({"ip", "-o", "route", "get", dst});
    EXPECT_NE(r.out.find("dev " + dev), std::string::npos) << dst << ": " << r.out;
  }

  // A socket keeps the namespace it was opened in, so each is opened inside an Enter block and can
  // be used after the block ends. All of them join before the first send, as a datagram sent
  // earlier would be lost to them.
  int game = -1, server = -1, lanGame = -1, mdns = -1;
  {
    tovek::testing::NetNs::Enter in(neighbour);
    lanGame = groupSocket("225.1.1.1", 7777);
    mdns = groupSocket("224.0.0.251", 5353);
  }
  {
    tovek::testing::NetNs::Enter in(friendNs);
    server = groupSocket("225.1.1.1", 7777);
  }
  {
    tovek::testing::NetNs::Enter in(player);
    game = groupSocket("225.1.1.1", 7777);
  }
  ASSERT_TRUE(game >= 0 && server >= 0 && lanGame >= 0 && mdns >= 0);

  // The size is checked before byte 9 is read. The filter passes over other traffic the kernel may
  // send into the device.
  auto isCopy = [](std::span<const uint8_t> p) { return p.size() >= 20 && p[9] == kProtoIPIP; };
  ASSERT_NO_FATAL_FAILURE(sendTo(game, "225.1.1.1", 7777, "discover"));
  std::vector<Packet> copies;
  {
    // The LAN copy leaves from the reader's task, which lives in the player's namespace.
    tovek::testing::NetNs::Enter reader(player);
    copies = fanouttest::readMatching(*da, 1, isCopy);
  }
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(destinationOf(copies[0]), kFriend);
  // The test stands in for the tunnel: it carries the copy from one device to the other by hand,
  // and db unwraps it before the kernel sees it.
  ASSERT_TRUE(db->Write(copies[0]).ok());
  auto heard = receiveFromGroup(server, 5000);
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->body, "discover");
  EXPECT_EQ(heard->from, "10.9.0.1");
  EXPECT_EQ(heard->ttl, 1) << "the time-to-live crosses unchanged";
  auto onLan = receiveFromGroup(lanGame, 5000);
  ASSERT_TRUE(onLan);
  EXPECT_EQ(onLan->body, "discover");
  EXPECT_EQ(onLan->from, "192.168.77.1");
  EXPECT_EQ(fa.LanForwarded(), 1u);

  ASSERT_NO_FATAL_FAILURE(sendTo(server, "225.1.1.1", 7777, "here"));
  // No namespace is entered here, unlike for the player's read, because fb has no LAN sender that
  // would open a socket.
  auto back = fanouttest::readMatching(*db, 1, isCopy);
  ASSERT_EQ(back.size(), 1u);
  ASSERT_TRUE(da->Write(back[0]).ok());
  std::optional<GroupDatagram> answer;
  // Also ends on a timeout: answer is then empty and the check after the loop fails.
  do {
    answer = receiveFromGroup(game, 5000);  // skips the player's own discovery, looped back
  } while (answer && answer->body == "discover");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "here");
  EXPECT_EQ(answer->from, "10.9.0.2");

  // mDNS from the player, no interface chosen: on the LAN, not in the overlay.
  {
    tovek::testing::NetNs::Enter in(player);
    // This socket joins nothing and sets no outgoing interface, so the routes alone choose the way
    // and the source address.
    int q = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(q, 0);
    ASSERT_NO_FATAL_FAILURE(sendTo(q, "224.0.0.251", 5353, "mdns query"));
    ::close(q);
  }
  auto query = receiveFromGroup(mdns, 5000);
  ASSERT_TRUE(query);
  EXPECT_EQ(query->body, "mdns query");
  EXPECT_EQ(query->from, "192.168.77.1");
  for (int fd : {game, server, lanGame, mdns}) ::close(fd);
  da->Close();
  db->Close();
}

}  // namespace
}  // namespace tovek::tovekd::mesh
