/*
 * Runs whole lighthouse objects against each other without a network. Each Node wraps one engine's
 * lighthouse with fakes that record what it sends, and a test carries a recorded payload to
 * another node by passing it to Receive with the overlay address it should seem to come from.
 * Updates are sent on the calling thread and can be checked at once, whereas queries leave through
 * a worker, so tests wait on the recorder first. The remaining tests cover start-up errors, the
 * two protocol versions, logging and configuration reload.
 */
#include "velmor/lighthouse/lighthouse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "velmor/lighthouse/fakes.h"
#include "velmor/pki/test_identity.h"
#include "velmor/util/contextual_error.h"

namespace tovek::velmor {
namespace {

using namespace std::chrono_literals;
using lhtest::FakeConn;
using lhtest::FakePunchScheduler;
using lhtest::FakeWriter;
using lhtest::LogCapture;
using lhtest::PunchCall;
using lhtest::Recorder;
using lhtest::SentMessage;
using messages::VelmorMeta;
using messages::VelmorMetaDetails;

const Addr kLighthouse = Addr::MustParse("10.42.0.1");
const Addr kNodeA = Addr::MustParse("10.42.0.7");
const Addr kNodeB = Addr::MustParse("10.42.0.9");

// The configuration of an ordinary node that knows the one lighthouse, plus `extra` (more
// lighthouse keys, indented).
std::string nodeYAML(const std::string& extra = "") {
  // The host under lighthouse.hosts needs its static_host_map entry, or Lighthouse::New refuses
  // the configuration. The text ends inside the lighthouse block, so a line of `extra` must be
  // indented by two spaces to land there.
  return R"(
listen: {port: 4242}
static_host_map:
  "10.42.0.1": ["192.0.2.1:4242"]
lighthouse:
  hosts: ["10.42.0.1"]
  interval: 60
)" + extra;
}

// The port is required: am_lighthouse without one is a start-up error. The text ends at the top
// level, so tests append further top-level sections to it.
const char* const kLighthouseYAML = R"(
listen: {port: 4242}
lighthouse: {am_lighthouse: true}
)";

// One engine reduced to its lighthouse, with fakes for everything around it.
struct Node {
  // When Lighthouse::New fails, the constructor keeps the error in `err` and returns with `lh` and
  // `handler` null. A test must therefore check `lh` before it calls anything else on the node.
  Node(const testid::TestCA& ca, const std::string& network, const std::string& yaml, bool withV1 = false,
       bool withV2 = true)
      : id(testid::MakeNode(ca, withV1, withV2, "aes", {network})), c(logs.logger()), conn(4242), w(id.state) {
    EXPECT_FALSE(c.LoadString(yaml));
    auto r = Lighthouse::New(Context::Background(), logs.logger(), c, id.state, conn, punchy, reg);
    if (!r) {
      err = r.error();
      return;
    }
    lh = std::move(*r);
    lh->SetSender(w);
    // With no local addresses by default, an update carries just the advertised ones until a test
    // installs its own function, which also keeps the machine's real interfaces out of the
    // results.
    lh->SetLocalAddrsFn([] { return Result<std::vector<Addr>>(std::vector<Addr>{}); });
    lh->SetHandshakeTrigger([this](const Addr& a) {
      triggered.Add(a);
      return true;
    });
    handler = std::make_unique<Lighthouse::Handler>(*lh);
  }

  // Hands a lighthouse message to this node as if it arrived over the tunnel from `fromVpn`.
  void Receive(std::span<const uint8_t> payload, const Addr& fromVpn,
               AddrPort udp = AddrPort::MustParse("198.51.100.200:4242")) {
    // The span covers the caller's single address and is valid just for the duration of this call.
    handler->HandleRequest(udp, std::span<const Addr>(&fromVpn, 1), payload, w);
  }
  // Marshals the message first, so it takes the same path as a payload recorded from another node.
  // The assertion leaves this helper alone; the calling test carries on after a failure.
  void Receive(const VelmorMeta& m, const Addr& fromVpn, AddrPort udp = AddrPort::MustParse("198.51.100.200:4242")) {
    auto b = m.Marshal();
    ASSERT_TRUE(b);
    Receive(*b, fromVpn, udp);
  }

  // The order of the members matters. They are initialised from top to bottom, so `logs` exists
  // before `c` takes its logger and `id` before `w` takes its certificate state. They are
  // destroyed from bottom to top, so the handler and the lighthouse go before the fakes and the
  // configuration they were given.
  LogCapture logs;
  metrics::Registry reg;
  testid::TestNode id;
  config::C c;
  FakeConn conn;
  FakeWriter w;
  FakePunchScheduler punchy;
  // Addresses for which the lighthouse asked for a handshake, in order.
  Recorder<Addr> triggered;
  Error err;
  std::unique_ptr<Lighthouse> lh;
  std::unique_ptr<Lighthouse::Handler> handler;
};

class LighthouseTest : public testing::Test {
 protected:
  // Nodes of one test get their certificates from the same authority. GoogleTest builds a new
  // fixture for each test, so the authority is not shared between tests.
  testid::TestCA ca = testid::MakeCA(cert::Curve::CURVE25519);
};

// Keeps the order of the message, IPv4 entries before IPv6 ones, so a comparison also checks the
// order in which the addresses were sent.
std::vector<std::string> addrsOf(const VelmorMetaDetails& d) {
  std::vector<std::string> out;
  for (const auto& e : d.V4AddrPorts) out.push_back(messages::protoV4AddrPortToNetAddrPort(e).String());
  for (const auto& e : d.V6AddrPorts) out.push_back(messages::protoV6AddrPortToNetAddrPort(e).String());
  return out;
}

// Sorts as text, so a comparison does not depend on the order of the candidates. An IPv6 address
// starts with a bracket, which sorts after the digits, and so comes last in the expected lists.
std::vector<std::string> strings(const std::vector<AddrPort>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.String());
  std::sort(out.begin(), out.end());
  return out;
}

// Builds the update a node would send about itself. A nonzero `oldVpnAddr` gives it the version-1
// form; zero leaves the sender to be taken from the tunnel. Some tests change the type afterwards
// and set VpnAddr, since punch notifications and query replies carry their addresses in the same
// fields.
VelmorMeta update(std::vector<std::string> addrs, uint32_t oldVpnAddr = 0) {
  VelmorMeta m;
  m.Type = VelmorMeta::HostUpdateNotification;
  auto& d = m.Details.emplace();
  d.OldVpnAddr = oldVpnAddr;
  for (const auto& s : addrs) {
    auto ap = AddrPort::MustParse(s);
    // The two families travel in separate lists, so the relative order of an IPv4 and an IPv6
    // address in `addrs` is lost.
    if (ap.addr().Is4()) {
      d.V4AddrPorts.push_back(messages::netAddrToProtoV4AddrPort(ap.addr(), ap.port()));
    } else {
      d.V6AddrPorts.push_back(messages::netAddrToProtoV6AddrPort(ap.addr(), ap.port()));
    }
  }
  return m;
}

// Uses the version-2 field, even in the test that also sends version-1 updates.
VelmorMeta query(const Addr& a) {
  VelmorMeta m;
  m.Type = VelmorMeta::HostQuery;
  m.Details.emplace().VpnAddr = messages::netAddrToProtoAddr(a);
  return m;
}

TEST_F(LighthouseTest, QueryReplyRoundTripThroughTheLighthouse) {
  Node light(ca, "10.42.0.1/16", kLighthouseYAML);
  Node a(ca, "10.42.0.7/16", nodeYAML("  advertise_addrs: [\"203.0.113.7:0\"]\n"));
  Node b(ca, "10.42.0.9/16", nodeYAML());
  ASSERT_TRUE(light.lh && a.lh && b.lh) << light.err.Message() << a.err.Message() << b.err.Message();
  a.lh->SetLocalAddrsFn([] {
    // An overlay address among the local ones is never reported.
    return Result<std::vector<Addr>>(std::vector<Addr>{Addr::MustParse("198.51.100.7"), Addr::MustParse("10.42.0.7"),
                                                       Addr::MustParse("2001:db8::7")});
  });

  // A reports itself; the lighthouse stores it and acknowledges.
  a.lh->SendUpdate();
  auto sentByA = a.w.sent.All();
  ASSERT_EQ(sentByA.size(), 1u);
  EXPECT_EQ(sentByA[0].type, header::kLightHouse);
  EXPECT_EQ(sentByA[0].vpnAddr, kLighthouse);
  EXPECT_EQ(sentByA[0].meta.Type, VelmorMeta::HostUpdateNotification);
  EXPECT_FALSE(sentByA[0].meta.GetDetails().VpnAddr);  // version 2: the lighthouse takes it from the tunnel
  EXPECT_EQ(addrsOf(sentByA[0].meta.GetDetails()),
            (std::vector<std::string>{"203.0.113.7:4242", "198.51.100.7:4242", "[2001:db8::7]:4242"}));
  light.Receive(sentByA[0].payload, kNodeA);
  auto ack = light.w.sent.All();
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].meta.Type, VelmorMeta::HostUpdateNotificationAck);
  EXPECT_EQ(ack[0].vpnAddr, kNodeA);
  light.w.sent.Clear();

  // B asks about A through its query worker and gets A's addresses back; B is unknown to the
  // lighthouse, so A is not told to punch.
  b.lh->QueryServer(kNodeA);
  // QueryServer leaves the sending to a worker thread, so the query may not be there yet when the
  // call returns.
  ASSERT_TRUE(b.w.sent.WaitFor(1));
  auto q = b.w.sent.All()[0];
  EXPECT_EQ(q.vpnAddr, kLighthouse);
  EXPECT_EQ(q.meta.Type, VelmorMeta::HostQuery);
  light.Receive(q.payload, kNodeB);
  auto replies = light.w.sent.All();
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].vpnAddr, kNodeB);
  EXPECT_EQ(replies[0].meta.Type, VelmorMeta::HostQueryReply);

  b.Receive(replies[0].payload, kLighthouse);
  EXPECT_EQ(strings(b.lh->QueryCache(std::span<const Addr>(&kNodeA, 1))->CopyAddrs({})),
            (std::vector<std::string>{"198.51.100.7:4242", "203.0.113.7:4242", "[2001:db8::7]:4242"}));
  // Taking in the reply also starts a handshake with the node that was asked about, now that there
  // are addresses to try.
  ASSERT_EQ(b.triggered.Size(), 1u);
  EXPECT_EQ(b.triggered.All()[0], kNodeA);

  // Once B has reported itself too, the next query also makes the lighthouse tell A to punch
  // towards B, and A schedules a punch to each of B's addresses and a punch back.
  b.lh->SetLocalAddrsFn([] { return Result<std::vector<Addr>>(std::vector<Addr>{Addr::MustParse("198.51.100.9")}); });
  b.lh->SendUpdate();
  // This recorder was never cleared, so index 0 is still the earlier query and index 1 is the new
  // update.
  ASSERT_EQ(b.w.sent.Size(), 2u);
  light.w.sent.Clear();
  light.Receive(b.w.sent.All()[1].payload, kNodeB);
  // Drops the acknowledgement of B's update, so that `out` holds just what the repeated query
  // causes.
  light.w.sent.Clear();
  light.Receive(q.payload, kNodeB);
  auto out = light.w.sent.All();
  // The reply to the asker comes first and the punch notification to the queried node second; the
  // indexes below rely on this order.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].meta.Type, VelmorMeta::HostPunchNotification);
  EXPECT_EQ(out[1].vpnAddr, kNodeA);
  a.Receive(out[1].payload, kLighthouse);
  EXPECT_EQ(a.punchy.calls.All(),
            (std::vector<PunchCall>{{AddrPort::MustParse("198.51.100.9:4242"), kNodeB}, {AddrPort(), kNodeB}}));
}

// The asker reports itself first, so the silence has to come from the queried node being unknown
// and not from the asker being so.
TEST_F(LighthouseTest, QueryForAnUnknownNodeGetsNoReplyAndNoPunch) {
  Node light(ca, "10.42.0.1/16", kLighthouseYAML);
  ASSERT_TRUE(light.lh) << light.err.Message();
  light.Receive(update({"198.51.100.9:4242"}), kNodeB);  // the asker is known...
  light.w.sent.Clear();
  light.Receive(query(Addr::MustParse("10.42.0.99")), kNodeB);  // ...the queried node is not
  EXPECT_EQ(light.w.sent.Size(), 0u);
}

// Sends 12 addresses of each family and expects 10 of each back, starting with the first one sent:
// the surplus is cut from the end, and each family has its own limit. The same lighthouse serves
// both rounds, which the counters at the end depend on.
TEST_F(LighthouseTest, UpdatesKeepTenAddressesPerFamilyAndAreAcknowledged) {
  Node light(ca, "10.42.0.1/16", std::string(kLighthouseYAML) + "stats: {lighthouse_metrics: true}\n");
  ASSERT_TRUE(light.lh) << light.err.Message();
  std::vector<std::string> many;
  for (int i = 1; i <= 12; ++i) {
    many.push_back(fmt::format("198.51.100.{}:4242", i));
    many.push_back(fmt::format("[2001:db8::{}]:4242", i));
  }
  struct Case {
    uint32_t oldVpnAddr;  // version-1 form of the update when set
    uint32_t wantAckOld;
  };
  // The second round names the sender by its IPv4 address in the version-1 field, and the
  // acknowledgement must then carry the same value back. After a version-2 update the field stays
  // zero.
  const Case kCases[] = {{0, 0}, {kNodeA.V4Uint32(), kNodeA.V4Uint32()}};
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    light.w.sent.Clear();
    light.Receive(update(many, kCases[i].oldVpnAddr), kNodeA);
    auto acks = light.w.sent.All();
    ASSERT_EQ(acks.size(), 1u);
    EXPECT_EQ(acks[0].meta.Type, VelmorMeta::HostUpdateNotificationAck);
    EXPECT_EQ(acks[0].meta.GetDetails().OldVpnAddr, kCases[i].wantAckOld);

    light.w.sent.Clear();
    light.Receive(query(kNodeA), kNodeB);
    auto reply = light.w.sent.All();
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply[0].meta.GetDetails().V4AddrPorts.size(), 10u);
    EXPECT_EQ(reply[0].meta.GetDetails().V6AddrPorts.size(), 10u);
    EXPECT_EQ(messages::protoV4AddrPortToNetAddrPort(reply[0].meta.GetDetails().V4AddrPorts[0]).String(),
              "198.51.100.1:4242");
  }
  // Each of the two rounds causes one update, one acknowledgement, one query and one reply, hence
  // 2 for every counter.
  for (const char* name : {"lighthouse.rx.HostUpdateNotification", "lighthouse.tx.HostUpdateNotificationAck",
                           "lighthouse.rx.HostQuery", "lighthouse.tx.HostQueryReply"}) {
    EXPECT_EQ(light.reg.GetCounter(name)->Count(), 2) << name;
  }
}

// The update arrives over node A's tunnel but claims to be about 10.42.0.8. Accepting it would let
// one node overwrite the addresses of another.
TEST_F(LighthouseTest, UpdateNamingAnotherNodeIsDropped) {
  Node light(ca, "10.42.0.1/16", kLighthouseYAML);
  ASSERT_TRUE(light.lh) << light.err.Message();
  light.Receive(update({"198.51.100.8:4242"}, Addr::MustParse("10.42.0.8").V4Uint32()), kNodeA);
  EXPECT_EQ(light.w.sent.Size(), 0u);  // no acknowledgement
  EXPECT_EQ(light.logs.Count("Host sent invalid update"), 1u);
  // Asks about both the claimed node and the sender, because the addresses must not be stored
  // under either of them.
  for (const Addr& asked : {kNodeA, Addr::MustParse("10.42.0.8")}) {
    light.Receive(query(asked), kNodeB);
    EXPECT_EQ(light.w.sent.Size(), 0u) << asked.String();
  }
}

TEST_F(LighthouseTest, PunchNotificationsScheduleAllowedPunches) {
  Node a(ca, "10.42.0.7/16", nodeYAML("  remote_allow_list: {10.0.0.0/8: false}\n"));
  ASSERT_TRUE(a.lh) << a.err.Message();
  VelmorMeta m = update({"10.1.1.1:4242", "198.51.100.9:4242", "[2001:db8::9]:4242"});
  m.Type = VelmorMeta::HostPunchNotification;
  // In a punch notification VpnAddr names the peer to punch towards, not the receiver, and it
  // becomes the overlay address of each scheduled call.
  m.Details->VpnAddr = messages::netAddrToProtoAddr(kNodeB);

  a.Receive(m, Addr::MustParse("10.42.0.5"));  // not from a lighthouse: ignored
  EXPECT_EQ(a.punchy.calls.Size(), 0u);

  // Two permitted addresses give two punches, followed by one punch back for the whole message,
  // which the fake records with an invalid target.
  a.Receive(m, kLighthouse);
  EXPECT_EQ(a.punchy.calls.All(), (std::vector<PunchCall>{{AddrPort::MustParse("198.51.100.9:4242"), kNodeB},
                                                          {AddrPort::MustParse("[2001:db8::9]:4242"), kNodeB},
                                                          {AddrPort(), kNodeB}}));
}

// Sends the same reply twice, first from an ordinary node and then from the lighthouse. The first
// must have no effect, so one handshake trigger is expected over both.
TEST_F(LighthouseTest, RepliesAreTakenOnlyFromLighthousesAndFiltered) {
  Node b(ca, "10.42.0.9/16", nodeYAML("  remote_allow_list: {192.0.2.0/24: false}\n"));
  ASSERT_TRUE(b.lh) << b.err.Message();
  VelmorMeta m = update({"192.0.2.7:4242", "198.51.100.7:4242", "10.42.5.5:4242"});
  m.Type = VelmorMeta::HostQueryReply;
  m.Details->VpnAddr = messages::netAddrToProtoAddr(kNodeA);

  b.Receive(m, Addr::MustParse("10.42.0.5"));
  EXPECT_EQ(b.triggered.Size(), 0u);
  b.Receive(m, kLighthouse);
  // The denied address and the one inside the overlay network are left out.
  EXPECT_EQ(strings(b.lh->QueryCache(std::span<const Addr>(&kNodeA, 1))->CopyAddrs({})),
            (std::vector<std::string>{"198.51.100.7:4242"}));
  EXPECT_EQ(b.triggered.Size(), 1u);
}

TEST_F(LighthouseTest, StartUpConfigurationErrors) {
  struct Case {
    std::string yaml;
    std::string err;  // the message starts with this
  };
  // The entry number in a message counts from 1, so the second advertised address is reported as
  // entry:2. The cases without a listen section fail for the reason under test, except the
  // am_lighthouse one, where the absent port is itself the reason.
  const Case kCases[] = {
      {"lighthouse: {hosts: [\"10.42.0.1\"]}", "lighthouse 10.42.0.1 does not have a static_host_map entry"},
      {"lighthouse: {am_lighthouse: true}",
       "lighthouse.am_lighthouse enabled on node but no port number is set in config"},
      {"lighthouse: {hosts: [nonsense]}", "Unable to parse lighthouse host entry (map[entry:1 host:nonsense]): "},
      {"static_host_map: {bogus: [\"192.0.2.1:4242\"]}",
       "Unable to parse static_host_map entry (map[entry:1 host:bogus]): "},
      {"static_host_map: {10.42.0.1: [\"192.0.2.1\"]}",
       "Static host address could not be parsed (map[entry:1 vpnAddr:10.42.0.1]): "},
      {"static_map: {network: tcp}", "static_map.network must be one of ip, ip4, or ip6"},
      {"static_map: {cadence: soon}", "time: invalid duration \"soon\""},
      {"lighthouse: {remote_allow_list: {10.0.0.0/8: false, 192.168.0.0/16: true}}",
       "Invalid lighthouse.remote_allow_list (map[]): config `lighthouse.remote_allow_list` contains both true and "
       "false rules, but no default set for 0.0.0.0/0"},
      {"lighthouse: {local_allow_list: {interfaces: 5}}", "Invalid lighthouse.local_allow_list (map[]): "},
      {"lighthouse: {calculated_remotes: {x: []}}", "Invalid lighthouse.calculated_remotes (map[]): "},
      {"lighthouse: {advertise_addrs: [\"1.2.3.4\"]}",
       "Unable to parse lighthouse.advertise_addrs entry (map[addr:1.2.3.4 entry:1]): "},
      {"lighthouse: {advertise_addrs: [\"1.2.3.4:4242\", \"1.2.3.4:x\"]}",
       "Unable to parse port in lighthouse.advertise_addrs entry (map[addr:1.2.3.4:x entry:2]): "},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    Node n(ca, "10.42.0.7/16", kCases[i].yaml);
    ASSERT_FALSE(n.lh);
    // rfind with position 0 can match just at the start, which makes this a prefix test. Several
    // expected texts stop before the wording of the underlying parser.
    EXPECT_EQ(n.err.Message().rfind(kCases[i].err, 0), 0u) << n.err.Message();
  }
}

TEST_F(LighthouseTest, NoPeriodicUpdatesAtIntervalZeroAndNoneFromALighthouse) {
  Node idle(ca, "10.42.0.7/16",
            "listen: {port: 4242}\nlighthouse: {hosts: [\"10.42.0.1\"], interval: 0}\n"
            "static_host_map: {\"10.42.0.1\": [\"192.0.2.1:4242\"]}\n");
  Node light(ca, "10.42.0.1/16", std::string(kLighthouseYAML) + "static_host_map: {\"10.42.0.2\": [\"192.0.2.2:1\"]}\n");
  // This node is the control: it shows that an enabled worker does send within the recorder's time
  // limit, which gives the silence of the other two its meaning.
  Node ticking(ca, "10.42.0.8/16", nodeYAML());
  ASSERT_TRUE(idle.lh && light.lh && ticking.lh);

  ticking.lh->StartUpdateWorker();
  ASSERT_TRUE(ticking.w.sent.WaitFor(1));  // the first update goes out at once
  EXPECT_EQ(ticking.w.sent.All()[0].meta.Type, VelmorMeta::HostUpdateNotification);

  idle.lh->StartUpdateWorker();
  idle.lh->TriggerUpdate();
  light.lh->StartUpdateWorker();
  light.lh->TriggerUpdate();
  light.lh->QueryServer(kNodeA);
  // Neither node has a task that could send; a short grace period catches one that would.
  EXPECT_FALSE(idle.w.sent.WaitFor(1, 50ms)) << "interval 0 runs no update worker";
  // Needs no wait of its own, because the calls on this node were made before the 50 ms wait
  // above.
  EXPECT_EQ(light.w.sent.Size(), 0u) << "a lighthouse neither updates nor queries";
  EXPECT_EQ(idle.lh->GetUpdateInterval(), 0);
}

// Version 1 names the queried node in a 32-bit field, which cannot hold an IPv6 address, so a node
// with just a version-1 certificate logs that query and drops it. Version 2 sends both queries, in
// the order they were made.
TEST_F(LighthouseTest, QueriesTakeTheFormOfTheProtocolVersion) {
  Node v1(ca, "10.42.0.7/16", nodeYAML(), /*withV1=*/true, /*withV2=*/false);
  Node v2(ca, "10.42.0.7/16", nodeYAML());
  ASSERT_TRUE(v1.lh && v2.lh);
  const Addr v6 = Addr::MustParse("fd00::5"), v4 = Addr::MustParse("10.42.0.8");
  for (Node* n : {&v1, &v2}) {
    n->lh->QueryServer(v6);
    n->lh->QueryServer(v4);
  }
  // Queries go out in order, so once the IPv4 one is out the IPv6 one has been handled.
  ASSERT_TRUE(v1.w.sent.WaitFor(1));
  ASSERT_TRUE(v2.w.sent.WaitFor(2));
  auto s1 = v1.w.sent.All();
  ASSERT_EQ(s1.size(), 1u);
  EXPECT_EQ(s1[0].meta.GetDetails().OldVpnAddr, v4.V4Uint32());
  EXPECT_EQ(v1.logs.Count("Can't query lighthouse for v6 address using a v1 protocol"), 1u);

  auto s2 = v2.w.sent.All();
  ASSERT_EQ(s2.size(), 2u);
  EXPECT_EQ(messages::protoAddrToNetAddr(s2[0].meta.GetDetails().GetVpnAddr()), v6);
  EXPECT_EQ(messages::protoAddrToNetAddr(s2[1].meta.GetDetails().GetVpnAddr()), v4);
  EXPECT_EQ(s2[1].meta.GetDetails().OldVpnAddr, 0u);
}

// Starts without a tunnel to the lighthouse, when the node's own default gives the version-1 form.
// Once a tunnel with a version-2 certificate is registered, the same query must switch to the
// version-2 form.
TEST_F(LighthouseTest, TheTunnelsCertificateVersionDecidesTheForm) {
  // Both certificates, initiating with version 1; the tunnel to the lighthouse runs on version 2.
  Node n(ca, "10.42.0.7/16", nodeYAML(), /*withV1=*/true, /*withV2=*/true);
  ASSERT_TRUE(n.lh) << n.err.Message();
  const Addr target = Addr::MustParse("10.42.0.8");
  n.lh->QueryServer(target);
  ASSERT_TRUE(n.w.sent.WaitFor(1));
  EXPECT_EQ(n.w.sent.All()[0].meta.GetDetails().OldVpnAddr, target.V4Uint32());

  auto tunnel = std::make_shared<HostInfo>();
  tunnel->SetVpnAddrs({kLighthouse});
  tunnel->SetConnectionState(
      std::make_unique<noise::ConnectionState>(nullptr, nullptr, n.id.state->v2Cert, nullptr, true, 2));
  {
    // The query worker may read this map through GetHostInfo on its own thread, so the change
    // needs the lock.
    std::lock_guard lk(n.w.mu);
    n.w.hosts[kLighthouse] = tunnel;
  }
  n.lh->QueryServer(target);
  ASSERT_TRUE(n.w.sent.WaitFor(2));
  // Recorder::All returns a copy; it is kept in a variable because `d` may refer into it.
  const auto sent = n.w.sent.All();
  const auto& d = sent[1].meta.GetDetails();
  EXPECT_EQ(d.OldVpnAddr, 0u);
  EXPECT_EQ(messages::protoAddrToNetAddr(d.GetVpnAddr()), target);
}

TEST_F(LighthouseTest, LocalAddressFailuresWarnOncePerText) {
  Node a(ca, "10.42.0.7/16", nodeYAML());
  ASSERT_TRUE(a.lh) << a.err.Message();
  int calls = 0;
  a.lh->SetLocalAddrsFn([&calls]() -> Result<std::vector<Addr>> {
    // Success on the third call resets what was remembered. The four updates thus log a warning, a
    // debug line, nothing and a warning again, which gives the counts 2 and 1 below.
    if (++calls == 3) return std::vector<Addr>{};
    return Error::New("failed to enumerate local interfaces: no luck");
  });
  for (int i = 0; i < 4; ++i) a.lh->SendUpdate();
  // Fails, fails again (quietly), succeeds (forgets), fails (loudly again).
  EXPECT_EQ(a.logs.Count("level=WARN msg=\"Failed to collect local addresses to advertise\""), 2u);
  EXPECT_EQ(a.logs.Count("level=DEBUG msg=\"Failed to collect local addresses to advertise\""), 1u);
  EXPECT_EQ(a.w.sent.Size(), 4u);  // the update still goes out
}

TEST_F(LighthouseTest, CalculatedRemotesBecomeCandidates) {
  Node n(ca, "10.0.10.5/24",
         "lighthouse:\n  calculated_remotes:\n    10.0.10.0/24: [{mask: 192.168.1.0/24, port: 4242}]\n");
  ASSERT_TRUE(n.lh) << n.err.Message();
  const Addr peer = Addr::MustParse("10.0.10.182");
  EXPECT_TRUE(n.lh->AddCalculatedRemotes(peer));
  EXPECT_EQ(strings(n.lh->QueryCache(std::span<const Addr>(&peer, 1))->CopyAddrs({})),
            (std::vector<std::string>{"192.168.1.182:4242"}));
  EXPECT_FALSE(n.lh->AddCalculatedRemotes(Addr::MustParse("10.0.11.1")));
}

TEST_F(LighthouseTest, StaticEntriesSurviveDeletionAndReloadKeepsOldValuesOnError) {
  Node a(ca, "10.42.0.7/16", nodeYAML("  advertise_addrs: [\"203.0.113.7:4242\"]\n"));
  ASSERT_TRUE(a.lh) << a.err.Message();
  EXPECT_TRUE(a.lh->InStaticHostList(kLighthouse));
  EXPECT_TRUE(a.lh->IsLighthouseAddr(kLighthouse));
  // The list is kept to compare identity later: after a deletion QueryCache must return this same
  // object for a static entry.
  auto rl = a.lh->QueryCache(std::span<const Addr>(&kLighthouse, 1));
  EXPECT_EQ(strings(rl->CopyAddrs({})), (std::vector<std::string>{"192.0.2.1:4242"}));

  a.lh->DeleteVpnAddrs(std::span<const Addr>(&kLighthouse, 1));
  EXPECT_EQ(a.lh->QueryCache(std::span<const Addr>(&kLighthouse, 1)), rl);
  auto peer = a.lh->QueryCache(std::span<const Addr>(&kNodeB, 1));
  a.lh->DeleteVpnAddrs(std::span<const Addr>(&kNodeB, 1));
  // An ordinary entry is forgotten, so the cache creates a new list. Holding `peer` keeps the old
  // list alive, so the new one cannot end up at the same memory address and compare equal.
  EXPECT_NE(a.lh->QueryCache(std::span<const Addr>(&kNodeB, 1)), peer);

  // A reload that changes the advertised addresses applies them; one with a broken allow list is
  // logged and leaves the earlier settings in place.
  ASSERT_FALSE(a.c.ReloadConfigString(nodeYAML("  advertise_addrs: [\"203.0.113.8:4242\"]\n")));
  EXPECT_EQ(a.logs.Count("lighthouse.advertise_addrs has changed"), 1u);
  ASSERT_EQ(a.lh->GetAdvertiseAddrs().size(), 1u);
  EXPECT_EQ(a.lh->GetAdvertiseAddrs()[0].String(), "203.0.113.8:4242");
  // The reload itself still succeeds; the lighthouse reports the bad list through the log. The
  // list mixes true and false rules without a default, which is also refused at start-up.
  ASSERT_FALSE(a.c.ReloadConfigString(
      nodeYAML("  advertise_addrs: [\"203.0.113.8:4242\"]\n  remote_allow_list: {10.0.0.0/8: false, 1.0.0.0/8: true}\n")));
  EXPECT_EQ(a.logs.Count("Invalid lighthouse.remote_allow_list"), 1u);
  EXPECT_TRUE(a.lh->AllowUnknownVpnAddr(Addr::MustParse("10.1.1.1")));
}

}  // namespace
}  // namespace tovek::velmor
