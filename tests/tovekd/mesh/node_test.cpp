// The engine node built from the adapter's options: two nodes of one room started through Start
// (in-memory tun devices wrapped by the fan-out, real UDP sockets on loopback) carry a packet,
// report their tunnel as direct, keep working after a reload that fails, apply one that works,
// close their tunnels and stop; and each start failure reads as the session records it.
#include "tovekd/mesh/node.h"

#include <gtest/gtest.h>

#include "tovekd/mesh/fanout_packets.h"
#include "tovekd/mesh/node_test_room.h"
#include "velmor/runtime/harness.h"

namespace tovek::tovekd::mesh {
namespace {

using namespace std::chrono_literals;
using velmor::Addr;
using velmor::AddrPort;
using velmor::rttest::FakeTun;
using nodetest::freePort;
using nodetest::Member;
using nodetest::Room;

TEST(Node, TwoMembersOfARoomReachEachOtherDirectly) {
  nodetest::Pair pair;
  ASSERT_NO_FATAL_FAILURE(pair.start());
  Member &na = pair.na, &nb = pair.nb;
  const Options& b = pair.b;
  EXPECT_TRUE(na.tun->activated_) << "Start brings the device up";
  EXPECT_FALSE(nb.node->Tunnel(Addr::MustParse("10.42.0.1"))) << "no tunnel before the first packet";

  auto send = [&](const std::string& payload) {
    nb.tun->Inject(velmor::rttest::IPv4("10.42.0.2", "10.42.0.1", 17, 4000, 4000, payload));
    auto got = na.tun->Next();
    return got ? velmor::rttest::PayloadOf(*got) : std::string();
  };
  ASSERT_EQ(send("first"), "first");
  auto t = nb.node->Tunnel(Addr::MustParse("10.42.0.1"));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->remote, AddrPort::MustParse("127.0.0.1:" + std::to_string(pair.portA)));
  EXPECT_EQ(t->relays, 0u);
  auto back = na.node->Tunnel(Addr::MustParse("10.42.0.2"));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->remote.IsValid());

  // A document that does not render changes nothing: the engine carries on as it was.
  Options broken = b;
  broken.Listen = "nowhere";
  Error err = nb.node->Reload(broken);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "listen \"nowhere\": address nowhere: missing port in address");
  ASSERT_EQ(send("after a failed reload"), "after a failed reload");

  // The same options again, and a new room's group: both reload.
  EXPECT_FALSE(nb.node->Reload(b));
  Options other = b;
  other.Group = "room-OTHR-ROOM";
  EXPECT_FALSE(nb.node->Reload(other));

  nb.node->CloseAllTunnels(false);
  EXPECT_FALSE(nb.node->Tunnel(Addr::MustParse("10.42.0.1")));

  nb.node->Stop();
  EXPECT_TRUE(nb.tun->Closed()) << "stopping closes the device";
  nb.node.reset();
}

// A game's discovery to a group crosses two real engines (their firewalls admit room members
// only) and comes out of the other member's device as the very packet the game sent.
TEST(Node, MulticastDiscoveryArrivesAsTheGameSentIt) {
  nodetest::Pair pair;
  Member &na = pair.na, &nb = pair.nb;
  const Addr kA = Addr::MustParse("10.42.0.1"), kB = Addr::MustParse("10.42.0.2");
  na.fanout.SetPeers(std::span(&kB, 1));
  nb.fanout.SetPeers(std::span(&kA, 1));
  ASSERT_NO_FATAL_FAILURE(pair.start());

  for (auto [from, to, src] : {std::tuple{&nb, &na, "10.42.0.2"}, std::tuple{&na, &nb, "10.42.0.1"}}) {
    auto discovery = fanouttest::udp(src, "225.1.1.1", 7777, std::string("who plays? ") + src);
    discovery[8] = 1;  // time-to-live 1, as games send it
    discovery[10] = discovery[11] = 0;
    velmor::tun::StoreBE16(&discovery[10], checksum(std::span(discovery).first(20)));
    from->tun->Inject(discovery);
    auto got = to->tun->Next();
    ASSERT_TRUE(got) << "from " << src;
    EXPECT_EQ(*got, discovery);
  }
  EXPECT_EQ(na.fanout.Forwarded(), 1u);
  EXPECT_EQ(nb.fanout.Forwarded(), 1u);
}

TEST(Node, StartFailuresReadAsTheSessionRecordsThem) {
  Room room;
  struct Case {
    const char* what;
    std::function<void(Options&)> change;
    velmor::tun::DeviceFactory factory;  // empty: an in-memory device
    std::string want;
  };
  const Case kCases[] = {
      {"listen without a port", [](Options& o) { o.Listen = "127.0.0.1"; }, nullptr,
       "listen \"127.0.0.1\": address 127.0.0.1: missing port in address"},
      {"listen port not a number", [](Options& o) { o.Listen = "127.0.0.1:http"; }, nullptr,
       "listen port \"http\": parsing \"http\": invalid syntax"},
      {"no certificate", [](Options& o) { o.Cert.clear(); }, nullptr,
       "start velmor: Could not load client cert (map[]): no pki.cert path or PEM data provided"},
      {"no key", [](Options& o) { o.Key = SecretBytes(std::span<const uint8_t>()); }, nullptr,
       "start velmor: Could not load client cert (map[]): no pki.key path or PEM data provided"},
      {"the device cannot be made", nullptr,
       [](velmor::config::C&, Logger, std::vector<velmor::Prefix>,
          int) -> Result<std::unique_ptr<velmor::tun::Device>> {
         return Error::New("could not set tun device name: tovek0 because device or resource busy");
       },
       "start velmor: Failed to get a tun/tap device (map[]): could not set tun device name: tovek0 because device "
       "or resource busy"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Options o = room.member("10.42.0.1", 0);
    if (c.change) c.change(o);
    Member m("10.42.0.1");
    auto n = Start(Logger(), c.factory ? m.fanout.Wrap(c.factory) : m.fanout.Wrap(m.fakeTun()), o);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace tovek::tovekd::mesh
