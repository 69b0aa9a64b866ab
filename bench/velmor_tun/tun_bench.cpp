// Tun read and write through this code, with and without offloads: a TCP transfer between two
// network namespaces whose only link is a pump that reads batches from one tun device and writes
// them to the other. With offloads, reads split large segments and writes merge them back; the
// plain path moves one MTU-sized packet per system call. Needs root (namespaces, tun).
//
// Reports bytes/s of TCP payload and "pkts/s": packets the pump moved per second (wire-sized
// segments, so the two modes count the same units). The second argument runs both devices in tap
// mode (Ethernet frames, ARP answered by the device), to compare with the tun mode.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <thread>

#include "support/netns/netns.h"
#include "support/netns/tun_pump.h"
#include "velmor/tun/tun.h"

namespace tovek::velmor::tun {
namespace {

using tovek::testing::NetNs;

std::atomic<uint64_t> gMoved{0};

void pump(Tun& from, Tun& to) { tovek::testing::PumpTun(from, to, ErrFileAlreadyClosed(), &gMoved); }

void BM_TunTcpTransfer(benchmark::State& state) {
  if (!tovek::testing::HaveRoot()) {
    state.SkipWithError("needs root");
    return;
  }
  bool offload = state.range(0) != 0;
  NetNs a, b;
  std::string opts = std::string("mtu: 1400, offload: ") + (offload ? "true" : "false") +
                     ", mode: " + (state.range(1) != 0 ? "tap" : "tun");
  config::C ca{Logger()}, cb{Logger()};
  (void)ca.LoadString("tun: {dev: tvka, " + opts + "}");
  (void)cb.LoadString("tun: {dev: tvkb, " + opts + "}");
  std::unique_ptr<Tun> ta, tb;
  int server = -1;
  {
    NetNs::Enter in(b);
    tb = std::move(*Tun::New(cb, Logger(), {Prefix::MustParse("10.7.0.2/24")}, false));
    (void)tb->Activate();
    server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(5001);
    ::bind(server, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(server, 8);
  }
  {
    NetNs::Enter in(a);
    ta = std::move(*Tun::New(ca, Logger(), {Prefix::MustParse("10.7.0.1/24")}, false));
    (void)ta->Activate();
  }
  std::thread ab([&] { pump(*ta, *tb); });
  std::thread ba([&] { pump(*tb, *ta); });
  std::atomic<uint64_t> received{0};
  std::thread rx([&] {
    std::vector<uint8_t> buf(1 << 18);
    for (;;) {
      int c = ::accept(server, nullptr, nullptr);
      if (c < 0) return;
      for (;;) {
        ssize_t n = ::recv(c, buf.data(), buf.size(), 0);
        if (n <= 0) break;
        received.fetch_add(static_cast<uint64_t>(n));
      }
      ::close(c);
    }
  });
  constexpr size_t kTotal = 64 << 20;
  std::vector<uint8_t> data(1 << 20, 0x33);
  gMoved = 0;
  uint64_t doneBefore = 0;
  for (auto _ : state) {
    int client;
    {
      NetNs::Enter in(a);
      client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(5001);
    inet_pton(AF_INET, "10.7.0.2", &to.sin_addr);
    if (::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      state.SkipWithError("connect failed");
      break;
    }
    size_t sent = 0;
    while (sent < kTotal) {
      ssize_t n = ::send(client, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    // The transfer ends when the receiver has it all, not when the last byte is queued.
    while (received.load() < static_cast<uint64_t>(sent) + doneBefore) {
      std::this_thread::yield();
    }
    doneBefore += sent;
    ::close(client);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
  state.counters["pkts/s"] = benchmark::Counter(static_cast<double>(gMoved.load()), benchmark::Counter::kIsRate);
  state.counters["split"] = static_cast<double>(ta->FirstQueue().RxSplit());
  state.counters["merged"] = static_cast<double>(tb->FirstQueue().TxMerged());
  ::shutdown(server, SHUT_RDWR);
  ::close(server);
  rx.join();
  ta->Close();
  tb->Close();
  ab.join();
  ba.join();
}
BENCHMARK(BM_TunTcpTransfer)
    ->ArgNames({"offload", "tap"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tovek::velmor::tun

BENCHMARK_MAIN();
