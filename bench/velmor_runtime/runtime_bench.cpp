// Per-packet cost of the packet path: two engines built through Main on loopback sockets, each
// with an in-memory tun device that allocates nothing. One iteration pushes a batch of packets
// into A's tun device and waits until all of them came out of B's, so it measures the inside
// path of A, the kernel's loopback, and the outside path of B together. `allocs_per_packet`
// counts every operator new in the process during the timed loop, divided by the packets; the
// packet path's share of it should be zero (background tasks add a few per second).
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>

#include "velmor/cert/sign.h"
#include "velmor/runtime/main.h"

namespace {

std::atomic<int64_t> gAllocs{0};

}  // namespace

// Replacing the global operators: GCC takes free() in the replacement delete for a mismatch with
// the replacement new below, which is what it pairs with.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  gAllocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace tovek::velmor {
namespace {

constexpr size_t kRing = 1024;
constexpr size_t kSlot = 2048;

// Fixed rings of packet slots, so the device itself never allocates.
class RingTun final : public tun::Device {
 public:
  explicit RingTun(std::vector<Prefix> nets) : nets_(std::move(nets)), in_(kRing), out_(kRing) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || inHead_ != inTail_; });
    if (closed_) return tun::ErrFileAlreadyClosed();
    auto& s = in_[inHead_++ % kRing];
    size_t n = std::min(s.n, buf.size());
    std::copy_n(s.b.begin(), n, buf.begin());
    cv_.notify_all();
    return n;
  }
  Result<size_t> Write(std::span<const uint8_t> pkt) override {
    std::lock_guard lk(mu_);
    if (closed_) return tun::ErrFileAlreadyClosed();
    ++written_;
    cv_.notify_all();
    return pkt.size();
  }
  Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }
  Error Activate() override { return {}; }
  const std::vector<Prefix>& Networks() const override { return nets_; }
  std::string Name() const override { return "ring0"; }
  tun::Gateways RoutesFor(const Addr&) const override { return {}; }
  bool SupportsMultiqueue() const override { return false; }
  Result<tun::Queue*> NewMultiQueueReader() override { return Error::New("no multiqueue"); }

  void Inject(std::span<const uint8_t> p) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return inTail_ - inHead_ < kRing; });
    auto& s = in_[inTail_++ % kRing];
    std::copy(p.begin(), p.end(), s.b.begin());
    s.n = p.size();
    cv_.notify_all();
  }
  // Waits until `n` packets in all were written; false after a second.
  bool WaitWritten(uint64_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(1), [&] { return written_ >= n; });
  }
  uint64_t Written() {
    std::lock_guard lk(mu_);
    return written_;
  }

 private:
  struct slot {
    std::array<uint8_t, kSlot> b{};
    size_t n = 0;
  };
  std::vector<Prefix> nets_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  std::vector<slot> in_;
  std::vector<slot> out_;
  uint64_t inHead_ = 0, inTail_ = 0, written_ = 0;
};

std::string indent(const std::string& pem) {
  std::string out;
  size_t i = 0;
  while (i < pem.size()) {
    size_t j = pem.find('\n', i);
    if (j == std::string::npos) j = pem.size();
    out += "    " + pem.substr(i, j - i) + "\n";
    i = j + 1;
  }
  return out;
}

struct node {
  std::unique_ptr<config::C> cfg;
  RingTun* tun = nullptr;
  std::unique_ptr<Control> ctl;
};

std::unique_ptr<node> makeNode(const cert::KeyPair& caKey, const cert::Certificate& ca, const std::string& vpn,
                               const std::string& staticHosts) {
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto key = *cert::NewKeyPair(cert::Curve::CURVE25519);
  cert::Details d;
  d.name = vpn;
  d.networks = {Prefix::MustParse(vpn + "/16")};
  d.notBefore = now - std::chrono::hours(1);
  d.notAfter = now + std::chrono::hours(1);
  d.publicKey = key.publicKey;
  d.issuer = *ca.Fingerprint();
  auto crt = *cert::Sign(cert::Version::k1, d, caKey.privateKey);
  std::string yaml = "pki:\n  ca: |\n" + indent(*ca.MarshalPEM()) + "  cert: |\n" + indent(*crt->MarshalPEM()) +
                     "  key: |\n" + indent(cert::MarshalPrivateKeyToPEM(cert::Curve::CURVE25519, key.privateKey)) +
                     "listen:\n  host: 127.0.0.1\n  port: 0\nroutines: 1\n"
                     "firewall:\n  outbound:\n    - {port: any, proto: any, host: any}\n"
                     "  inbound:\n    - {port: any, proto: any, host: any}\n" +
                     staticHosts;
  auto n = std::make_unique<node>();
  n->cfg = std::make_unique<config::C>(Logger());
  if (n->cfg->LoadString(yaml)) return nullptr;
  RingTun** slot = &n->tun;
  auto ctl = Main(*n->cfg, false, "bench", Logger(),
                  [slot](config::C&, Logger, std::vector<Prefix> nets, int) -> Result<std::unique_ptr<tun::Device>> {
                    auto t = std::make_unique<RingTun>(std::move(nets));
                    *slot = t.get();
                    return std::unique_ptr<tun::Device>(std::move(t));
                  });
  if (!ctl) return nullptr;
  n->ctl = std::move(*ctl);
  if (n->ctl->Start()) return nullptr;
  return n;
}

std::vector<uint8_t> udpPacket(size_t payload) {
  std::vector<uint8_t> p(28 + payload, 0x42);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = 17;
  const uint8_t src[4] = {10, 42, 0, 1}, dst[4] = {10, 42, 0, 2};
  std::copy(src, src + 4, p.begin() + 12);
  std::copy(dst, dst + 4, p.begin() + 16);
  p[20] = 0x13;
  p[21] = 0x88;
  p[22] = 0x17;
  p[23] = 0x70;
  p[24] = static_cast<uint8_t>((8 + payload) >> 8);
  p[25] = static_cast<uint8_t>(8 + payload);
  return p;
}

void BM_TunToTun(benchmark::State& state) {
  auto caKey = *cert::NewSigningKeyPair(cert::Curve::CURVE25519);
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  cert::Details d;
  d.name = "bench ca";
  d.notBefore = now - std::chrono::hours(1);
  d.notAfter = now + std::chrono::hours(2);
  d.publicKey = caKey.publicKey;
  d.isCA = true;
  auto ca = *cert::Sign(cert::Version::k1, d, caKey.privateKey);

  auto b = makeNode(caKey, *ca, "10.42.0.2", "");
  if (!b) return state.SkipWithError("node B");
  auto bAddr = *b->ctl->GetInterface().Outside().LocalAddr();
  auto a = makeNode(caKey, *ca, "10.42.0.1", "static_host_map:\n  \"10.42.0.2\": [\"" + bAddr.String() + "\"]\n");
  if (!a) return state.SkipWithError("node A");

  const auto pkt = udpPacket(static_cast<size_t>(state.range(0)));
  const uint64_t batch = 64;
  // Warm up: the tunnel and every reader's buffers exist before timing starts.
  a->tun->Inject(pkt);
  if (!b->tun->WaitWritten(1)) return state.SkipWithError("no tunnel");
  uint64_t expect = b->tun->Written();

  int64_t allocs0 = gAllocs.load();
  uint64_t packets = 0, lost = 0;
  for (auto _ : state) {
    for (uint64_t i = 0; i < batch; ++i) a->tun->Inject(pkt);
    expect += batch;
    if (!b->tun->WaitWritten(expect)) {
      // Loopback may drop under pressure; carry on from what arrived.
      uint64_t got = b->tun->Written();
      lost += expect - got;
      expect = got;
    }
    packets += batch;
  }
  int64_t allocs = gAllocs.load() - allocs0;
  state.SetItemsProcessed(static_cast<int64_t>(packets));
  state.counters["allocs_per_packet"] = packets ? static_cast<double>(allocs) / static_cast<double>(packets) : 0;
  state.counters["lost"] = static_cast<double>(lost);
}
BENCHMARK(BM_TunToTun)->Arg(64)->Arg(1200)->UseRealTime();

}  // namespace
}  // namespace tovek::velmor

BENCHMARK_MAIN();
