// The tun device against the real kernel, inside network namespaces made for each test.
#include "velmor/tun/tun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "support/log_capture.h"
#include "support/netns/netns.h"
#include "velmor/tun/checksum.h"

namespace tovek::velmor::tun {
namespace {

using tovek::testing::NetNs;
using namespace std::chrono_literals;

// Every test runs in a network namespace of its own, which the test thread enters (`ns`);
// skipped without root.
template <class Base>
class inOwnNamespace : public Base {
 protected:
  void SetUp() override {
    if (!tovek::testing::HaveRoot()) GTEST_SKIP() << "needs root (network namespaces)";
    ns.emplace();
    ASSERT_TRUE(ns->ok());
    in_.emplace(*ns);
    ASSERT_TRUE(in_->ok());
  }
  void TearDown() override {
    in_.reset();  // leave before the namespace goes
    ns.reset();
  }
  std::optional<NetNs> ns;

 private:
  std::optional<NetNs::Enter> in_;
};
using TunDevice = inOwnNamespace<::testing::Test>;

struct device {
  std::unique_ptr<config::C> c;
  std::unique_ptr<Tun> t;
};

Result<device> open(const std::string& doc, const std::vector<Prefix>& nets, Logger l = Logger()) {
  device d;
  d.c = std::make_unique<config::C>(Logger());
  if (Error e = d.c->LoadString(doc)) return e;
  auto t = Tun::New(*d.c, std::move(l), nets, false);
  if (!t) return t.error();
  d.t = std::move(*t);
  return d;
}

// A UDP socket bound in the calling thread's namespace; returns fd and port.
int udpSocket(const char* ip, uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = 0;
  inet_pton(AF_INET, ip, &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return -1;
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  return fd;
}

// Sends "ping" from socket `s` to 10.9.0.77:9999, an address the kernel routes into the device.
bool sendPing(int s) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(9999);
  inet_pton(AF_INET, "10.9.0.77", &to.sin_addr);
  return ::sendto(s, "ping", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 4;
}

// A UDP packet with valid checksums, IPv6 when `src` is an IPv6 address.
std::vector<uint8_t> udpPacket(const char* src, uint16_t sport, const char* dst, uint16_t dport, std::string_view body) {
  const bool v6 = std::string_view(src).find(':') != std::string_view::npos;
  const size_t hl = v6 ? 40 : 20, alen = v6 ? 16 : 4, at = v6 ? 8 : 12;
  const auto udpLen = static_cast<uint16_t>(8 + body.size());
  std::vector<uint8_t> p(hl + udpLen);
  if (v6) {
    p[0] = 0x60;
    StoreBE16(&p[4], udpLen);
    p[6] = 17;
    p[7] = 64;
  } else {
    p[0] = 0x45;
    StoreBE16(&p[2], static_cast<uint16_t>(p.size()));
    p[8] = 64;
    p[9] = 17;
  }
  inet_pton(v6 ? AF_INET6 : AF_INET, src, &p[at]);
  inet_pton(v6 ? AF_INET6 : AF_INET, dst, &p[at + alen]);
  if (!v6) StoreBE16(&p[10], Checksum({p.data(), 20}));
  uint8_t* u = &p[hl];
  StoreBE16(u, sport);
  StoreBE16(u + 2, dport);
  StoreBE16(u + 4, udpLen);
  std::memcpy(u + 8, body.data(), body.size());
  uint64_t sum = PseudoHeaderSum({&p[at], alen}, {&p[at + alen], alen}, 17, udpLen);
  StoreBE16(u + 6, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd({u, udpLen}, sum))));
  return p;
}

bool readable(int fd, std::chrono::milliseconds d) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(d.count())) == 1;
}

// Writes `pkt` to the device and expects the socket `s` to receive `want`.
void writeAndReceive(Tun& t, const std::vector<uint8_t>& pkt, int s, std::string_view want) {
  auto w = t.Write(pkt);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  ASSERT_TRUE(readable(s, std::chrono::seconds(5)));
  char got[64];
  ssize_t n = ::recv(s, got, sizeof got, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string_view(got, static_cast<size_t>(n)), want);
}

// Closes the device if the test is still reading after 10 s, so a packet that never comes fails
// the test (the read returns "file already closed") instead of hanging it.
class watchdog {
 public:
  explicit watchdog(Tun& t)
      : th_([this, &t] {
          std::unique_lock lk(mu_);
          if (!cv_.wait_for(lk, std::chrono::seconds(10), [this] { return done_; })) t.Close();
        }) {}
  ~watchdog() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    th_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread th_;
};

// Reads packets until one is a UDP datagram to `dport` (other traffic, such as multicast listener
// reports, is skipped); returns it, or nothing when the device was closed first.
std::optional<std::vector<uint8_t>> readUdpTo(Tun& t, uint16_t dport) {
  std::vector<uint8_t> buf(2000);
  for (;;) {
    auto n = t.Read(buf);
    if (!n) return std::nullopt;
    bool v6 = (buf[0] >> 4) == 6;
    size_t ipLen = v6 ? 40 : 20;
    if (*n < ipLen + 8 || buf[v6 ? 6 : 9] != 17 || LoadBE16(&buf[ipLen + 2]) != dport) continue;
    return std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Both device modes, each with and without offloads.
struct mode {
  bool offload;
  bool tap;
};

class TunNs : public inOwnNamespace<::testing::TestWithParam<mode>> {
 protected:
  std::string tunDoc(const std::string& rest) const {
    return std::string("tun: {mode: ") + (GetParam().tap ? "tap" : "tun") +
           ", offload: " + (GetParam().offload ? "true" : "false") + ", " + rest + "}";
  }
};

TEST_P(TunNs, ComesUpWithAddressMTUAndRoutesAndCarriesPackets) {
  std::string doc = tunDoc(
      "dev: tvk0, mtu: 1300, routes: [{mtu: 1400, route: 10.9.5.0/24}], unsafe_routes: [{route: 192.168.77.0/24, "
      "via: 10.9.0.5}, {route: 192.168.78.0/24, via: 10.9.0.6, install: false}]");
  auto d = open(doc, {Prefix::MustParse("10.9.0.1/16")});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  Tun& t = *d->t;
  EXPECT_EQ(t.Name(), "tvk0");
  EXPECT_EQ(t.Offloads(), GetParam().offload);
  EXPECT_EQ(t.IsTap(), GetParam().tap);
  ASSERT_FALSE(t.Activate()) << "activate";

  auto link = ns->Run({"ip", "-d", "-o", "link", "show", "tvk0"});
  EXPECT_NE(link.out.find("mtu 1400"), std::string::npos) << link.out;
  EXPECT_NE(link.out.find(",UP,"), std::string::npos) << link.out;
  if (GetParam().tap) {
    EXPECT_NE(link.out.find("<BROADCAST,MULTICAST,"), std::string::npos) << link.out;
    EXPECT_EQ(link.out.find("POINTOPOINT"), std::string::npos) << link.out;
    EXPECT_EQ(link.out.find("NOARP"), std::string::npos) << link.out;
    EXPECT_NE(link.out.find("tun type tap"), std::string::npos) << link.out;
    // The system's random address, pinned (3: set, not 1: random) so udev leaves it alone.
    auto assign = ns->Run({"unshare", "-m", "sh", "-c",
                          "mount -t sysfs none /sys && cat /sys/class/net/tvk0/addr_assign_type"});
    EXPECT_EQ(assign.out, "3\n");
  } else {
    EXPECT_NE(link.out.find("POINTOPOINT"), std::string::npos) << link.out;
  }
  auto addr = ns->Run({"ip", "-o", "addr", "show", "dev", "tvk0"});
  EXPECT_NE(addr.out.find("inet 10.9.0.1/16"), std::string::npos) << addr.out;
  EXPECT_EQ(addr.out.find("inet6"), std::string::npos) << addr.out;  // no link-local address
  auto routes = ns->Run({"ip", "route", "show", "dev", "tvk0"});
  EXPECT_NE(routes.out.find("10.9.0.0/16 proto kernel scope link src 10.9.0.1 mtu 1300 advmss 1260"), std::string::npos)
      << routes.out;
  EXPECT_NE(routes.out.find("10.9.5.0/24 proto unspec scope link mtu 1400"), std::string::npos) << routes.out;
  EXPECT_NE(routes.out.find("192.168.77.0/24 proto unspec scope link mtu 1300 advmss 1260"), std::string::npos) << routes.out;
  EXPECT_EQ(routes.out.find("192.168.78.0/24"), std::string::npos) << routes.out;
  EXPECT_EQ(GatewaysString(t.RoutesFor(Addr::MustParse("192.168.77.9"))), "{addr: 10.9.0.5, weight: 1}");
  EXPECT_TRUE(t.RoutesFor(Addr::MustParse("192.168.79.1")).empty());

  // Into the device: a datagram the kernel routes to an overlay address (a tap first asks for the
  // address's link-layer address, and the device answers that itself).
  uint16_t port = 0;
  int s = udpSocket("10.9.0.1", port);
  ASSERT_GE(s, 0);
  ASSERT_TRUE(sendPing(s));
  std::vector<uint8_t> buf(2000);
  for (;;) {
    auto n = t.Read(buf);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    if ((buf[0] >> 4) != 4 || buf[9] != 17) continue;  // unrelated traffic (none expected)
    ASSERT_EQ(*n, 32u);
    EXPECT_EQ(Addr::From4({buf[16], buf[17], buf[18], buf[19]}), Addr::MustParse("10.9.0.77"));
    EXPECT_EQ(LoadBE16(&buf[22]), 9999);
    EXPECT_EQ(0, std::memcmp(&buf[28], "ping", 4));
    // The checksum is complete even where the kernel left it to the device.
    uint64_t sum = PseudoHeaderSum({&buf[12], 4}, {&buf[16], 4}, 17, 12);
    EXPECT_EQ(ChecksumFold(ChecksumAdd({&buf[20], 12}, sum)), 0xffff);
    break;
  }
  if (GetParam().tap) {
    EXPECT_GE(t.FirstQueue().LinkAnswered(), 1u);
    auto neigh = ns->Run({"ip", "neigh", "show", "dev", "tvk0"});
    EXPECT_NE(neigh.out.find("10.9.0.77 lladdr 02:76:6c:6d:72:01"), std::string::npos) << neigh.out;
  }

  // Out of the device: a packet written to it reaches the socket.
  writeAndReceive(t, udpPacket("10.9.0.77", 9999, "10.9.0.1", port, "pong"), s, "pong");
  ::close(s);

  // Close wakes a blocked reader.
  std::atomic<bool> started{false};
  Error readErr;
  std::thread reader([&] {
    started = true;
    std::vector<uint8_t> b(2000);
    auto n = t.Read(b);
    readErr = n.error();
  });
  while (!started) std::this_thread::yield();
  ASSERT_FALSE(t.Close());
  reader.join();
  EXPECT_EQ(readErr, ErrFileAlreadyClosed());
}

// A game that looks for its players on every broadcast-capable interface: it walks the
// interface list, and sends a probe to the broadcast address of each interface flagged
// IFF_BROADCAST (loopback aside). Prints each address it sent to.
constexpr const char* kGameProbe = R"(
import array, fcntl, socket, struct
SIOCGIFCONF, SIOCGIFFLAGS, SIOCGIFBRDADDR = 0x8912, 0x8913, 0x8919
IFF_BROADCAST, IFF_LOOPBACK = 0x2, 0x8
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST, 1)
buf = array.array('B', bytes(40 * 32))
n = struct.unpack('iL', fcntl.ioctl(s, SIOCGIFCONF, struct.pack('iL', len(buf), buf.buffer_info()[0])))[0]
for i in range(0, n, 40):
    name = buf[i:i + 16].tobytes().split(b'\0', 1)[0]
    flags = struct.unpack('H', fcntl.ioctl(s, SIOCGIFFLAGS, struct.pack('16sH', name, 0))[16:18])[0]
    if not flags & IFF_BROADCAST or flags & IFF_LOOPBACK:
        continue
    brd = socket.inet_ntoa(fcntl.ioctl(s, SIOCGIFBRDADDR, struct.pack('16s16x', name))[20:24])
    s.sendto(b'anyone there?', (brd, 47624))
    print(brd)
)";

// The form for a task that waits on the device and a socket at once: a read that never waits,
// and descriptors that wake a poll for a packet and for Close.
TEST_P(TunNs, TryReadBatchNeverWaitsAndItsDescriptorsWakeForPacketsAndClose) {
  auto d = open(tunDoc("dev: tvk0, mtu: 1300"), {Prefix::MustParse("10.9.0.1/16")});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  Tun& t = *d->t;
  ASSERT_FALSE(t.Activate());
  std::array<int, 2> fds = t.PollFds();
  ASSERT_GE(fds[0], 0);
  ASSERT_GE(fds[1], 0);
  std::vector<std::vector<uint8_t>> slots(4, std::vector<uint8_t>(16 + 1400));
  std::vector<std::span<uint8_t>> bufs(slots.begin(), slots.end());
  std::array<size_t, 4> sizes{};
  // Whatever the system sent on its own is read; then the queue is empty and the call returns 0.
  size_t n = 1;
  for (int i = 0; i < 100 && n != 0; ++i) {
    auto r = t.TryReadBatch(bufs, 16, sizes);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    n = *r;
  }
  ASSERT_EQ(n, 0u);

  uint16_t port = 0;
  int s = udpSocket("10.9.0.1", port);
  ASSERT_GE(s, 0);
  ASSERT_TRUE(sendPing(s));
  ::close(s);
  bool found = false;
  for (int i = 0; i < 100 && !found; ++i) {
    ASSERT_TRUE(readable(fds[0], 5s));
    auto r = t.TryReadBatch(bufs, 16, sizes);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    for (size_t k = 0; k < *r; ++k) {
      const uint8_t* p = slots[k].data() + 16;
      found = found || (sizes[k] == 32 && (p[0] >> 4) == 4 && p[9] == 17 && LoadBE16(p + 22) == 9999);
    }
  }
  EXPECT_TRUE(found);

  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    t.Close();
  });
  pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
  EXPECT_GE(::poll(p, 2, 10000), 1);
  closer.join();
  auto r = t.TryReadBatch(bufs, 16, sizes);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrFileAlreadyClosed());
}

TEST_P(TunNs, GamesFindATapAndItsNeighboursAnswer) {
  auto d = open(tunDoc("dev: tvk0"), {Prefix::MustParse("10.9.0.1/16"), Prefix::MustParse("fd00::1/64")});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  Tun& t = *d->t;
  ASSERT_FALSE(t.Activate()) << "activate";
  watchdog wd(t);

  // The game's probe reaches the device only when it is a tap, as a broadcast for the fan-out.
  auto game = ns->Run({"python3", "-c", kGameProbe});
  ASSERT_EQ(game.status, 0) << game.out;
  if (GetParam().tap) {
    EXPECT_EQ(game.out, "10.9.255.255\n");
    auto p = readUdpTo(t, 47624);
    ASSERT_TRUE(p);
    EXPECT_EQ(Addr::From4({(*p)[16], (*p)[17], (*p)[18], (*p)[19]}), Addr::MustParse("10.9.255.255"));
    EXPECT_EQ(std::string(p->begin() + 28, p->end()), "anyone there?");
  } else {
    EXPECT_EQ(game.out, "");  // a point-to-point device is invisible to it
  }
  // A peer's broadcast, as the fan-out writes it, reaches the game's socket in both modes.
  int g = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(g, 0);
  int on = 1;
  ASSERT_EQ(::setsockopt(g, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(47624);
  ASSERT_EQ(::bind(g, reinterpret_cast<sockaddr*>(&any), sizeof any), 0) << strerror(errno);
  for (const char* dst : {"10.9.255.255", "255.255.255.255"}) {
    SCOPED_TRACE(dst);
    writeAndReceive(t, udpPacket("10.9.0.77", 47624, dst, 47624, "here!"), g, "here!");
  }
  ::close(g);

  // IPv6 both ways: a tap answers the neighbour solicitation first; the system checks the
  // advertisement's checksum and would never send the datagram if it were wrong.
  int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(s, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "fd00::1", &sa.sin6_addr);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << strerror(errno);  // usable at once
  socklen_t len = sizeof sa;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len);
  const uint16_t port = ntohs(sa.sin6_port);
  sockaddr_in6 to{};
  to.sin6_family = AF_INET6;
  to.sin6_port = htons(9998);
  inet_pton(AF_INET6, "fd00::77", &to.sin6_addr);
  ASSERT_EQ(::sendto(s, "ping6", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to), 5);
  auto p = readUdpTo(t, 9998);
  ASSERT_TRUE(p);
  EXPECT_EQ(std::string(p->begin() + 48, p->end()), "ping6");
  if (GetParam().tap) {
    EXPECT_GE(t.FirstQueue().LinkAnswered(), 1u);
    auto neigh = ns->Run({"ip", "-6", "neigh", "show", "dev", "tvk0"});
    EXPECT_NE(neigh.out.find("fd00::77 lladdr 02:76:6c:6d:72:01"), std::string::npos) << neigh.out;
  }
  writeAndReceive(t, udpPacket("fd00::77", 9998, "fd00::1", port, "pong6"), s, "pong6");
  ::close(s);
}

INSTANTIATE_TEST_SUITE_P(Modes, TunNs,
                         ::testing::Values(mode{false, false}, mode{true, false}, mode{false, true}, mode{true, true}),
                         [](const auto& info) {
                           return std::string(info.param.tap ? "Tap" : "Tun") +
                                  (info.param.offload ? "WithOffloads" : "Plain");
                         });

TEST_F(TunDevice, ReportsSystemFailuresWithTheirTexts) {
  auto bad = open("tun: {dev: a/b}", {Prefix::MustParse("10.9.0.1/16")});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "could not set tun device name: a/b because invalid argument");
  ASSERT_NE(bad.error().As<NameError>(), nullptr);
  auto badMode = open("tun: {dev: tvk9, mode: bridge}", {Prefix::MustParse("10.9.0.1/16")});
  ASSERT_FALSE(badMode.ok());
  EXPECT_EQ(badMode.error().Message(), "tun.mode must be \"tun\" or \"tap\", not \"bridge\"");
  EXPECT_NE(ns->Run({"ip", "link", "show", "tvk9"}).status, 0);  // refused before a device was made

  // With IPv6 off in the namespace the kernel refuses IPv6 addresses and routes.
  ASSERT_EQ(ns->Run({"sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1"}).status, 0);
  ASSERT_EQ(ns->Run({"sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1"}).status, 0);
  struct Case {
    const char* doc;
    std::vector<Prefix> nets;
    std::vector<std::string> before;  // a command run between opening and Activate
    const char* prefix;
  };
  const Case kCases[] = {
      {"tun: {dev: tvk1}", {Prefix::MustParse("10.9.0.1/16"), Prefix::MustParse("fd00::1/64")}, {},
       "failed to set tun address: "},
      {"tun: {dev: tvk2, unsafe_routes: [{route: 'fd99::/48', via: 10.9.0.5}]}", {Prefix::MustParse("10.9.0.1/16")},
       {}, "Failed to add route (map[route:fd99::/48]): "},
      {"tun: {dev: tvk3}", {Prefix::MustParse("10.9.0.1/16")}, {"ip", "link", "del", "tvk3"},
       "failed to set tun device name: no such device"},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1);
    auto d = open(kCases[i].doc, kCases[i].nets);
    ASSERT_TRUE(d.ok()) << d.error().Message();
    if (!kCases[i].before.empty()) {
      ASSERT_EQ(ns->Run(kCases[i].before).status, 0);
    }
    Error e = d->t->Activate();
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Message().rfind(kCases[i].prefix, 0), 0u) << e.Message();
  }
}

TEST_F(TunDevice, KernelNamesTheDeviceAndStrayAddressesAreRemoved) {
  testlog::LogCapture log;
  auto d = open("tun: {}", {Prefix::MustParse("10.9.0.1/16")}, log.logger());
  ASSERT_TRUE(d.ok()) << d.error().Message();
  const std::string name = d->t->Name();
  EXPECT_EQ(name.rfind("tun", 0), 0u) << name;  // the kernel's choice, reported as given
  // An address left on the link from before: not one of the node's, so Activate takes it away.
  ASSERT_EQ(ns->Run({"ip", "addr", "add", "10.99.0.1/24", "dev", name}).status, 0);
  ASSERT_FALSE(d->t->Activate());
  auto addr = ns->Run({"ip", "-o", "-4", "addr", "show", "dev", name});
  EXPECT_NE(addr.out.find("inet 10.9.0.1/16"), std::string::npos) << addr.out;
  EXPECT_EQ(addr.out.find("10.99.0.1"), std::string::npos) << addr.out;
  auto removed = log.Matching("removed address not listed in cert(s)");
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_NE(removed[0].find("10.99.0.1/24"), std::string::npos) << removed[0];
}

TEST_F(TunDevice, LearnsRoutesFromTheSystemTable) {
  auto d = open("tun: {dev: tvk0, use_system_route_table: true}", {Prefix::MustParse("10.9.0.1/16")});
  ASSERT_TRUE(d.ok()) << d.error().Message();
  ASSERT_FALSE(d->t->Activate());
  Addr probe = Addr::MustParse("172.16.9.1");
  auto waitFor = [&](bool present) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (d->t->RoutesFor(probe).empty() == present && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(5ms);
    }
    return d->t->RoutesFor(probe).empty() != present;
  };
  ASSERT_EQ(ns->Run({"ip", "route", "add", "172.16.9.0/24", "via", "10.9.0.9", "dev", "tvk0"}).status, 0);
  ASSERT_TRUE(waitFor(true));
  EXPECT_EQ(GatewaysString(d->t->RoutesFor(probe)), "{addr: 10.9.0.9, weight: 1}");
  ASSERT_EQ(ns->Run({"ip", "route", "del", "172.16.9.0/24", "via", "10.9.0.9", "dev", "tvk0"}).status, 0);
  ASSERT_TRUE(waitFor(false));

  // An ECMP route: each next hop through the device is a gateway weighted by its weight.
  ASSERT_EQ(ns->Run({"ip", "route", "add", "172.16.9.0/24", "nexthop", "via", "10.9.0.9", "dev", "tvk0", "weight", "1",
                    "nexthop", "via", "10.9.0.10", "dev", "tvk0", "weight", "3"})
                .status,
            0);
  ASSERT_TRUE(waitFor(true));
  EXPECT_EQ(GatewaysString(d->t->RoutesFor(probe)), "{addr: 10.9.0.9, weight: 1}, {addr: 10.9.0.10, weight: 3}");
}

TEST_F(TunDevice, ReloadAppliesNewMTUAndRoutes) {
  testlog::LogCapture log;
  auto d = open("tun: {dev: tvk0, mtu: 1300, unsafe_routes: [{route: 192.168.77.0/24, via: 10.9.0.5}]}",
                {Prefix::MustParse("10.9.0.1/16")}, log.logger());
  ASSERT_TRUE(d.ok()) << d.error().Message();
  ASSERT_FALSE(d->t->Activate());
  // The mode is not one of them: the device stays what it was opened as, and says so.
  ASSERT_FALSE(d->c->ReloadConfigString(
      "tun: {dev: tvk0, mode: tap, mtu: 1350, unsafe_routes: [{route: 192.168.88.0/24, via: 10.9.0.6, metric: 7}]}"));
  EXPECT_FALSE(d->t->IsTap());
  auto warned = log.Matching("tun.mode cannot change while the device is open, keeping it");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("mode=tun"), std::string::npos) << warned[0];
  EXPECT_EQ(d->t->MaxMTU(), 1350);
  auto link = ns->Run({"ip", "-o", "link", "show", "tvk0"});
  EXPECT_NE(link.out.find("mtu 1350"), std::string::npos) << link.out;
  auto routes = ns->Run({"ip", "route", "show", "dev", "tvk0"});
  EXPECT_NE(routes.out.find("10.9.0.0/16 proto kernel scope link src 10.9.0.1 mtu 1350"), std::string::npos)
      << routes.out;
  EXPECT_EQ(routes.out.find("192.168.77.0/24"), std::string::npos) << routes.out;
  EXPECT_NE(routes.out.find("192.168.88.0/24 proto unspec scope link metric 7 mtu 1350"), std::string::npos)
      << routes.out;
  EXPECT_TRUE(d->t->RoutesFor(Addr::MustParse("192.168.77.1")).empty());
  EXPECT_EQ(GatewaysString(d->t->RoutesFor(Addr::MustParse("192.168.88.1"))), "{addr: 10.9.0.6, weight: 1}");

  // Only tun.mtu changes: a route without an MTU of its own follows the new default.
  ASSERT_FALSE(d->c->ReloadConfigString(
      "tun: {dev: tvk0, mode: tap, mtu: 1400, unsafe_routes: [{route: 192.168.88.0/24, via: 10.9.0.6, metric: 7}]}"));
  EXPECT_EQ(d->t->MaxMTU(), 1400);
  routes = ns->Run({"ip", "route", "show", "dev", "tvk0"});
  EXPECT_NE(routes.out.find("10.9.0.0/16 proto kernel scope link src 10.9.0.1 mtu 1400"), std::string::npos)
      << routes.out;
  EXPECT_NE(routes.out.find("192.168.88.0/24 proto unspec scope link metric 7 mtu 1400"), std::string::npos)
      << routes.out;
  EXPECT_EQ(routes.out.find("advmss"), std::string::npos) << routes.out;  // every MTU is the largest
}

class TunModes : public inOwnNamespace<::testing::TestWithParam<const char*>> {};

TEST_P(TunModes, MultiQueueReadersCloseTogether) {
  config::C c{Logger()};
  ASSERT_FALSE(c.LoadString(std::string("tun: {dev: tvk0, mode: ") + GetParam() + "}"));
  auto d = NewDeviceFromConfig(c, Logger(), {Prefix::MustParse("10.9.0.1/16")}, 2);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  ASSERT_TRUE((*d)->SupportsMultiqueue());
  auto q = (*d)->NewMultiQueueReader();
  ASSERT_TRUE(q.ok()) << q.error().Message();
  ASSERT_FALSE((*d)->Activate());
  Error readErr;
  std::thread reader([&] {
    std::vector<uint8_t> b(2000);
    readErr = (*q)->Read(b).error();
  });
  ASSERT_FALSE((*d)->Close());
  reader.join();
  EXPECT_EQ(readErr, ErrFileAlreadyClosed());
}

INSTANTIATE_TEST_SUITE_P(Modes, TunModes, ::testing::Values("tun", "tap"),
                         [](const auto& info) { return std::string(info.param) == "tap" ? "Tap" : "Tun"; });

}  // namespace
}  // namespace tovek::velmor::tun
