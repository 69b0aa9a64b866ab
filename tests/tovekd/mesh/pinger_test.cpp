// The latency pinger over real UDP on loopback addresses (127.0.0.0/8 is all on lo): two
// pingers measure each other, silent targets stay unknown, a scripted peer checks the wire form,
// malformed datagrams and echoes from the future are ignored, and the bind retries.
#include "tovekd/mesh/pinger.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace tovek::tovekd::mesh {
namespace {

using velmor::Addr;
using namespace std::chrono_literals;

// Polls `cond` until it holds or 10 s have passed.
template <class F>
bool waitFor(F cond) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// A bound pinger that runs on its own thread from start() until the test ends.
struct Running {
  Running(Addr local, PingerConfig cfg) {
    auto p = Pinger::ListenPinger(cc.first, local, std::move(cfg));
    EXPECT_TRUE(p) << p.error().Message();
    if (p) pinger = std::move(*p);
  }
  void start(Targets targets) {
    thread = std::jthread([this, targets = std::move(targets)] { pinger->Run(cc.first, targets); });
  }
  ~Running() { stop(); }
  void stop() {
    cc.second();
    if (thread.joinable()) thread.join();
  }
  std::pair<Context, CancelFunc> cc = Context::WithCancel(Context::Background());
  std::unique_ptr<Pinger> pinger;
  std::jthread thread;
};

// A plain UDP socket standing in for a peer's pinger.
struct RawPeer {
  explicit RawPeer(Addr a) {
    fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len = velmor::AddrPort(a, 0).ToSockaddr(ss);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&ss), len), 0);
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawPeer() { ::close(fd); }
  void sendTo(velmor::AddrPort to, std::vector<uint8_t> b) const {
    sockaddr_storage ss{};
    socklen_t len = to.ToSockaddr(ss);
    ASSERT_EQ(::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss), len), ssize_t(b.size()));
  }
  // The next datagram (up to 64 bytes), or empty after the 10 s receive timeout.
  std::vector<uint8_t> receive() const {
    std::vector<uint8_t> b(64);
    ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    b.resize(n > 0 ? size_t(n) : 0);
    return b;
  }
  uint16_t port() const {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    return ntohs(sin.sin_port);
  }
  int fd = -1;
};

std::vector<uint8_t> bytes(const Probe& p) {
  auto a = p.Encode();
  return {a.begin(), a.end()};
}

const WallClock::time_point kFixedNow = WallClock::time_point(std::chrono::seconds(1'800'000'000));

TEST(PingerProbe, WireForm) {
  Probe p{kProbeKind, 0x0102030405060708};
  EXPECT_EQ(bytes(p), (std::vector<uint8_t>{'Q', 1, 2, 3, 4, 5, 6, 7, 8}));
  auto back = Probe::Parse(bytes(Probe{kEchoKind, -2}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, kEchoKind);
  EXPECT_EQ(back->sentNanos, -2);
  EXPECT_FALSE(Probe::Parse(std::vector<uint8_t>(8, 'Q')));
  EXPECT_FALSE(Probe::Parse(std::vector<uint8_t>(10, 'Q')));
}

TEST(Pinger, TwoPingersMeasureEachOtherFromTheFirstProbe) {
  // The first pinger picks the port; the second binds the same port on its own address.
  PingerConfig cfg;
  cfg.port = 0;
  cfg.interval = 1h;  // only the probes sent right at the start can be answered in time
  const Addr a = Addr::MustParse("127.0.0.2"), b = Addr::MustParse("127.0.0.3"), silent = Addr::MustParse("127.0.0.4");
  Running pa(a, cfg);
  ASSERT_TRUE(pa.pinger);
  cfg.port = pa.pinger->LocalAddr().port();
  Running pb(b, cfg);
  ASSERT_TRUE(pb.pinger);
  // Both are bound before either probes, so the very first probes are answered.
  pa.start([&] { return std::vector<Addr>{b, silent}; });
  pb.start([&] { return std::vector<Addr>{a}; });

  ASSERT_TRUE(waitFor([&] { return pa.pinger->Stats(b).seen != WallClock::time_point{}; }));
  ASSERT_TRUE(waitFor([&] { return pb.pinger->Stats(a).seen != WallClock::time_point{}; }));
  EXPECT_GE(pa.pinger->Stats(b).rtt, 0ns);
  EXPECT_GE(pb.pinger->Stats(a).rtt, 0ns);
  // A target with no pinger never answers: no round-trip time, never seen.
  EXPECT_EQ(pa.pinger->Stats(silent).rtt, 0ns);
  EXPECT_EQ(pa.pinger->Stats(silent).seen, WallClock::time_point{});

  // A peer that stops answering keeps its last values.
  const auto before = pa.pinger->Stats(b);
  pb.stop();
  const auto after = pa.pinger->Stats(b);
  EXPECT_EQ(after.rtt, before.rtt);
  EXPECT_EQ(after.seen, before.seen);
}

TEST(Pinger, AnswersProbesRecordsEchoesIgnoresTheRest) {
  PingerConfig cfg;
  cfg.port = 0;
  cfg.interval = 1h;
  cfg.now = [] { return kFixedNow; };
  Running p(Addr::MustParse("127.0.0.5"), cfg);
  ASSERT_TRUE(p.pinger);
  p.start([] { return std::vector<Addr>{}; });
  const velmor::AddrPort at = p.pinger->LocalAddr();
  const Addr peerAddr = Addr::MustParse("127.0.0.6");
  RawPeer peer(peerAddr);

  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(kFixedNow.time_since_epoch()).count();
  const int64_t ms25 = 25'000'000;
  // Ignored: wrong lengths, an unknown kind, and an echo stamped in the future.
  std::vector<uint8_t> shortProbe = bytes(Probe{kProbeKind, 1});
  shortProbe.pop_back();
  std::vector<uint8_t> longProbe = bytes(Probe{kProbeKind, 1});
  longProbe.push_back(0);
  std::vector<uint8_t> longEcho = bytes(Probe{kEchoKind, now - ms25});
  longEcho.resize(100, 0);
  for (const auto& d : {shortProbe, longProbe, longEcho, bytes(Probe{'X', 1}), bytes(Probe{kEchoKind, now + ms25}),
                        std::vector<uint8_t>{}}) {
    peer.sendTo(at, d);
  }
  // A probe is echoed with kind R and the same time bytes, to the sender's port. The pinger
  // reads in order, so when the echo arrives every datagram above has been handled.
  const auto probe = Probe{kProbeKind, 0x1122334455667788};
  peer.sendTo(at, bytes(probe));
  EXPECT_EQ(peer.receive(), bytes(Probe{kEchoKind, probe.sentNanos}));
  EXPECT_EQ(p.pinger->Stats(peerAddr).seen, WallClock::time_point{});

  // An echo of a probe sent 25 ms ago by the pinger's clock.
  peer.sendTo(at, bytes(Probe{kEchoKind, now - ms25}));
  ASSERT_TRUE(waitFor([&] { return p.pinger->Stats(peerAddr).seen == kFixedNow; }));
  EXPECT_EQ(p.pinger->Stats(peerAddr).rtt, 25ms);
}

TEST(Pinger, ProbesEveryTargetAndRepeats) {
  RawPeer peer(Addr::MustParse("127.0.0.7"));
  PingerConfig cfg;
  cfg.port = peer.port();  // targets are probed on the pinger's own port
  cfg.interval = 1ms;
  cfg.now = [] { return kFixedNow; };
  std::atomic<int> asked{0};
  Running p(Addr::MustParse("127.0.0.8"), cfg);
  ASSERT_TRUE(p.pinger);
  p.start([&] {
    ++asked;
    return std::vector<Addr>{Addr::MustParse("127.0.0.7"), Addr::MustParse("::ffff:127.0.0.7")};
  });
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(kFixedNow.time_since_epoch()).count();
  // Two targets (one in IPv4-mapped form) per round, several rounds.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(peer.receive(), bytes(Probe{kProbeKind, now})) << i;
  EXPECT_TRUE(waitFor([&] { return asked.load() >= 2; }));
}

TEST(Pinger, BindRetriesUntilTheAddressIsFree) {
  // A socket holding the address stands in for the overlay address not being up yet.
  const Addr local = Addr::MustParse("127.0.0.9");
  auto blocker = std::make_unique<RawPeer>(local);
  PingerConfig cfg;
  cfg.port = blocker->port();
  cfg.bindRetry = 1ms;
  int failures = 0;
  cfg.onBindFailure = [&](int attempt, const Error& e) {
    failures = attempt;
    EXPECT_NE(e.Message().find("address already in use"), std::string::npos) << e.Message();
    if (attempt == 3) blocker.reset();
  };
  auto p = Pinger::ListenPinger(Context::Background(), local, cfg);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(failures, 3);
  EXPECT_EQ((*p)->LocalAddr(), velmor::AddrPort(local, cfg.port));
}

TEST(Pinger, BindGivesUpAfterTheLastAttemptOrWhenCancelled) {
  const Addr local = Addr::MustParse("127.0.0.10");
  RawPeer blocker(local);
  PingerConfig cfg;
  cfg.port = blocker.port();
  cfg.bindRetry = 1ms;
  cfg.bindAttempts = 3;
  int failures = 0;
  cfg.onBindFailure = [&](int attempt, const Error&) { failures = attempt; };
  auto p = Pinger::ListenPinger(Context::Background(), local, cfg);
  ASSERT_FALSE(p);
  EXPECT_EQ(failures, 3);
  EXPECT_TRUE(p.error().Message().starts_with("bind ping socket: ")) << p.error().Message();
  EXPECT_NE(p.error().Message().find("address already in use"), std::string::npos) << p.error().Message();

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cfg.bindAttempts = 25;
  cfg.bindRetry = 1h;
  cfg.onBindFailure = [cancel = cancel](int, const Error&) { cancel(); };
  auto c = Pinger::ListenPinger(ctx, local, cfg);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(Canceled()));

  auto v6 = Pinger::ListenPinger(Context::Background(), Addr::MustParse("::1"), cfg);
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Message(), "bind ping socket: ::1 is not an IPv4 address");
}

}  // namespace
}  // namespace tovek::tovekd::mesh
