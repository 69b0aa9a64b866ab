// A TCP transfer between two namespaces whose only link is this code: each side's tun device is
// read in batches (large segments split here) and the packets are written to the other side's
// device in batches (segment trains merged here). The receiving kernels check every checksum.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <sstream>
#include <thread>

#include "support/netns/netns.h"
#include "support/netns/tun_pump.h"
#include "velmor/tun/tun.h"

namespace tovek::velmor::tun {
namespace {

using tovek::testing::NetNs;

void pump(Tun& from, Tun& to) { tovek::testing::PumpTun(from, to, ErrFileAlreadyClosed()); }

// Absolute counters from nstat in a namespace.
uint64_t counter(const NetNs& ns, const std::string& name) {
  auto o = ns.Run({"nstat", "-asz", name});
  std::istringstream in(o.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string k;
    uint64_t v = 0;
    if (f >> k >> v && k == name) return v;
  }
  return ~uint64_t{0};
}

uint64_t fnv(uint64_t h, const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ULL;
  return h;
}

// Both device modes; a tap's queues also answer each side's ARP for the other.
class TunOffload : public ::testing::TestWithParam<const char*> {};

TEST_P(TunOffload, TcpTransferThroughSplitAndMergeArrivesIntact) {
  if (!tovek::testing::HaveRoot()) GTEST_SKIP() << "needs root (network namespaces)";
  NetNs a, b;
  ASSERT_TRUE(a.ok() && b.ok());
  config::C ca{Logger()}, cb{Logger()};
  const std::string mode = GetParam();
  ASSERT_FALSE(ca.LoadString("tun: {dev: tvka, mtu: 1400, mode: " + mode + "}"));
  ASSERT_FALSE(cb.LoadString("tun: {dev: tvkb, mtu: 1400, mode: " + mode + "}"));
  std::unique_ptr<Tun> ta, tb;
  int server = -1, client = -1;
  {
    NetNs::Enter in(b);
    auto t = Tun::New(cb, Logger(), {Prefix::MustParse("10.7.0.2/24")}, false);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    tb = std::move(*t);
    ASSERT_FALSE(tb->Activate());
    server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5001);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(server, 1), 0);
  }
  {
    NetNs::Enter in(a);
    auto t = Tun::New(ca, Logger(), {Prefix::MustParse("10.7.0.1/24")}, false);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    ta = std::move(*t);
    ASSERT_FALSE(ta->Activate());
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (!ta->Offloads() || !tb->Offloads()) GTEST_SKIP() << "kernel refuses tun offloads";
  std::thread ab([&] { pump(*ta, *tb); });
  std::thread ba([&] { pump(*tb, *ta); });

  constexpr size_t kTotal = 16 << 20;
  std::atomic<uint64_t> gotHash{0};
  std::atomic<size_t> gotBytes{0};
  std::thread rx([&] {
    int c = ::accept(server, nullptr, nullptr);
    if (c < 0) return;
    std::vector<uint8_t> buf(1 << 16);
    uint64_t h = 1469598103934665603ULL;
    size_t total = 0;
    for (;;) {
      ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      h = fnv(h, buf.data(), static_cast<size_t>(n));
      total += static_cast<size_t>(n);
    }
    ::close(c);
    gotHash = h;
    gotBytes = total;
  });

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(5001);
  inet_pton(AF_INET, "10.7.0.2", &to.sin_addr);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0) << strerror(errno);
  std::vector<uint8_t> data(kTotal);
  for (size_t i = 0; i < kTotal; ++i) data[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  size_t sent = 0;
  while (sent < kTotal) {
    ssize_t n = ::send(client, data.data() + sent, kTotal - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0) << strerror(errno);
    sent += static_cast<size_t>(n);
  }
  ::shutdown(client, SHUT_WR);
  rx.join();
  ::close(client);
  ::close(server);
  ta->Close();
  tb->Close();
  ab.join();
  ba.join();

  EXPECT_EQ(gotBytes.load(), kTotal);
  EXPECT_EQ(gotHash.load(), fnv(1469598103934665603ULL, data.data(), kTotal));
  // The offloads were really used in both directions of the data.
  EXPECT_GT(ta->FirstQueue().RxSplit(), 0u);
  EXPECT_GT(tb->FirstQueue().TxMerged(), 0u);
  EXPECT_EQ(ta->FirstQueue().RxDropped() + tb->FirstQueue().RxDropped(), 0u);
  for (const NetNs* ns : {&a, &b}) {
    EXPECT_EQ(counter(*ns, "TcpInCsumErrors"), 0u);
  }
  // A queue can overflow now and then on a busy machine; a packet this code mangled would be
  // dropped every time and show as a stream of retransmissions instead.
  EXPECT_LT(counter(a, "TcpRetransSegs") * 100, counter(a, "TcpOutSegs"));
  if (mode == "tap") {
    EXPECT_GE(ta->FirstQueue().LinkAnswered(), 1u);
    EXPECT_GE(tb->FirstQueue().LinkAnswered(), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, TunOffload, ::testing::Values("tun", "tap"),
                         [](const auto& info) { return std::string(info.param) == "tap" ? "Tap" : "Tun"; });

}  // namespace
}  // namespace tovek::velmor::tun
