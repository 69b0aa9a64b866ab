// Datagrams per second through a pair of loopback UDP sockets, sending and receiving.
//
// Send side: 64 datagrams of 1200 bytes per iteration, one system call each (WriteTo), in
// sendmmsg batches of 8, 32 or 64, or as UDP GSO trains; a receiver drains the other socket.
// Receive side: a sender floods with GSO trains; the receiver reads one datagram per call, in
// batches of 8, 32 or 64, or with UDP GRO; items are datagrams delivered to the callback.
// Times are CPU time of the thread doing the work (sender or receiver), not wall time.
#include <benchmark/benchmark.h>

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <thread>
#include <vector>

#include "velmor/udp/conn.h"

namespace tovek::velmor::udp {
namespace {

constexpr size_t kSize = 1200;

std::unique_ptr<StdConn> open(int batch, Features f) {
  auto c = NewListener(Logger(), Addr::MustParse("127.0.0.1"), 0, false, batch, f);
  return c.ok() ? std::move(*c) : nullptr;
}

struct receiver {
  std::unique_ptr<StdConn> c;
  std::atomic<uint64_t> got{0};
  std::thread t;
  receiver(int batch, Features f) : c(open(batch, f)) {
    t = std::thread([this] {
      c->ListenOut([this](const AddrPort&, std::span<uint8_t>) { got.fetch_add(1, std::memory_order_relaxed); },
                   {});
    });
  }
  ~receiver() {
    c->Close();
    t.join();
  }
  AddrPort addr() const { return AddrPort(Addr::MustParse("127.0.0.1"), c->LocalAddr()->port()); }
};

// Arg: 1 = one sendto per datagram; 8/32/64 = sendmmsg batch; 0 = GSO trains of 64.
void BM_UdpSend(benchmark::State& state) {
  int mode = static_cast<int>(state.range(0));
  receiver rx(64, Features{true, true});
  auto tx = open(64, Features{mode == 0, false});
  std::vector<uint8_t> payload(kSize * 64, 0x5a);
  AddrPort to = rx.addr();
  SendBatch batch(64);
  for (auto _ : state) {
    if (mode == 1) {
      for (size_t i = 0; i < 64; ++i) (void)tx->WriteTo(std::span(payload.data() + i * kSize, kSize), to);
      continue;
    }
    size_t per = mode == 0 ? 64 : static_cast<size_t>(mode);
    for (size_t off = 0; off < 64; off += per) {
      batch.Clear();
      for (size_t i = off; i < off + per; ++i) batch.Add(std::span(payload.data() + i * kSize, kSize), to);
      (void)tx->WriteBatch(batch);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 64);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 64 * kSize);
  state.counters["delivered"] = static_cast<double>(rx.got.load()) / (static_cast<double>(state.iterations()) * 64);
}
// CPU time of the sending thread: the machine is shared, wall time mostly measures waiting.
BENCHMARK(BM_UdpSend)->ArgName("batch")->Arg(1)->Arg(8)->Arg(32)->Arg(64)->Arg(0);

// Arg: receive batch 1/8/32/64; 0 = batch 64 with GRO.
void BM_UdpReceive(benchmark::State& state) {
  int mode = static_cast<int>(state.range(0));
  receiver rx(mode == 0 ? 64 : mode, Features{false, mode == 0});
  auto tx = open(64, Features{true, false});
  std::atomic<bool> stop{false};
  std::vector<uint8_t> payload(kSize * 64, 0x5a);
  AddrPort to = rx.addr();
  std::thread flood([&] {
    SendBatch b(64);
    for (size_t i = 0; i < 64; ++i) b.Add(std::span(payload.data() + i * kSize, kSize), to);
    while (!stop.load(std::memory_order_relaxed)) (void)tx->WriteBatch(b);
  });
  // The receiving thread's own CPU time per 1024 datagrams, so waiting for the sender (or for a
  // core on a shared machine) does not count.
  clockid_t clk;
  pthread_getcpuclockid(rx.t.native_handle(), &clk);
  auto cpu = [&] {
    timespec ts{};
    clock_gettime(clk, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
  };
  constexpr uint64_t kPer = 1024;
  uint64_t target = rx.got.load();
  for (auto _ : state) {
    target += kPer;
    double t0 = cpu();
    while (rx.got.load(std::memory_order_relaxed) < target) std::this_thread::yield();
    state.SetIterationTime(cpu() - t0);
  }
  stop = true;
  flood.join();
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPer));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPer * kSize));
}
BENCHMARK(BM_UdpReceive)->ArgName("batch")->Arg(1)->Arg(8)->Arg(32)->Arg(64)->Arg(0)->UseManualTime();

}  // namespace
}  // namespace tovek::velmor::udp

BENCHMARK_MAIN();
