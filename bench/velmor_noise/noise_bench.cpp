// Seal and open of 1400-byte packets through ConnectionState on one core, and full IX handshakes
// with certificate verification. Counts heap allocations per operation, both operator new and
// OpenSSL's allocator, so a regression on the packet path shows up as a non-zero count.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "velmor/cert/ca_pool.h"
#include "velmor/cert/sign.h"
#include "velmor/handshake/machine.h"
#include "velmor/header/header.h"
#include "velmor/tunnel/connection_state.h"

namespace {

std::atomic<uint64_t> allocations{0};

void* countingMalloc(size_t n, const char*, int) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* countingRealloc(void* p, size_t n, const char*, int) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void countingFree(void* p, const char*, int) { std::free(p); }

}  // namespace

// The replacements below pair malloc with free; GCC cannot see that the pairing is ours and
// warns at the call sites it inlines.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace tovek::velmor {
namespace {

constexpr size_t kPayload = 1400;

const noise::CipherFunc& cipherOf(int64_t which) {
  return which == 0 ? noise::CipherAESGCM() : noise::CipherChaChaPoly();
}

std::unique_ptr<noise::ConnectionState> connection(const noise::CipherFunc& f, uint8_t eByte, uint8_t dByte) {
  std::array<uint8_t, 32> ek, dk;
  ek.fill(eByte);
  dk.fill(dByte);
  noise::NoiseCipherState e(f, ek), d(f, dk);
  return std::make_unique<noise::ConnectionState>(noise::NewCipherState(e, f), noise::NewCipherState(d, f), nullptr,
                                                  nullptr, true, 2);
}

// Header, then the payload sealed in place behind it.
size_t sealPacket(noise::ConnectionState& cs, std::span<uint8_t> buf, std::span<uint8_t, 12> nb) {
  auto [c, ok] = cs.NextMessageCounter();
  header::EncodeFields(buf.first<header::kLen>(), header::kMessage, header::kMessageNone, 42, c);
  auto r = cs.eKey->EncryptDanger(buf.subspan(header::kLen), buf.first(header::kLen), c,
                                  buf.subspan(header::kLen, kPayload), nb);
  return ok && r ? header::kLen + r->size() : 0;
}

void BM_Seal(benchmark::State& state) {
  auto cs = connection(cipherOf(state.range(0)), 1, 2);
  std::vector<uint8_t> buf(header::kLen + kPayload + 16, 0xAB);
  std::array<uint8_t, 12> nb;
  sealPacket(*cs, buf, nb);  // warm the thread's cipher context
  uint64_t before = allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(sealPacket(*cs, buf, nb));
  }
  state.counters["allocs_per_op"] =
      benchmark::Counter(double(allocations.load() - before) / double(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
  state.SetLabel(std::string(cipherOf(state.range(0)).Name()));
}

void BM_Open(benchmark::State& state) {
  const auto& f = cipherOf(state.range(0));
  auto sender = connection(f, 1, 2);
  auto receiver = connection(f, 2, 1);
  // A large batch of sealed packets with rising counters, opened one per iteration; the batch is
  // re-sealed with fresh counters (timing paused) only when it runs out, so the pause cost is
  // spread over thousands of opens.
  constexpr size_t kBatch = 4096;
  std::vector<uint8_t> packets(kBatch * (header::kLen + kPayload + 16), 0xCD);
  std::vector<uint64_t> counters(kBatch);
  std::array<uint8_t, 12> nb;
  auto packet = [&](size_t i) {
    const size_t n = header::kLen + kPayload + 16;
    return std::span<uint8_t>(packets).subspan(i * n, n);
  };
  auto refill = [&] {
    for (size_t i = 0; i < kBatch; ++i) {
      auto p = packet(i);
      std::fill(p.begin() + header::kLen, p.end(), 0xCD);
      sealPacket(*sender, p, nb);
      header::H h;
      (void)h.Parse(p);
      counters[i] = h.MessageCounter;
    }
  };
  refill();
  std::vector<uint8_t> out(kPayload + 16);
  Logger quiet;
  uint64_t allocs = 0;
  size_t i = 0;
  for (auto _ : state) {
    if (i == kBatch) {
      state.PauseTiming();
      refill();
      i = 0;
      state.ResumeTiming();
    }
    uint64_t before = allocations.load(std::memory_order_relaxed);
    auto r = receiver->Decrypt(quiet, counters[i], out, packet(i), nb);
    allocs += allocations.load(std::memory_order_relaxed) - before;
    if (!r) state.SkipWithError("open failed");
    ++i;
  }
  state.counters["allocs_per_op"] = benchmark::Counter(double(allocs) / double(state.iterations()));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
  state.SetLabel(std::string(f.Name()));
}

// The floor for per-packet sealing: a bare OpenSSL loop doing exactly the work of one sealed
// packet (new nonce, 16 bytes of associated data, 1400 bytes, tag) with nothing of ours around it.
// `openssl speed -evp` times a streaming update for ChaCha20-Poly1305 (no per-packet nonce or
// tag), which no per-packet AEAD reaches, so this is the fairer yardstick beside it.
void BM_RawEvpSeal(benchmark::State& state) {
  EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, state.range(0) == 0 ? "AES-256-GCM" : "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
  std::array<uint8_t, 32> key{};
  key.fill(1);
  std::array<uint8_t, 12> iv{};
  std::vector<uint8_t> buf(header::kLen + kPayload + 16, 0xAB);
  EVP_CipherInit_ex2(x, c, key.data(), iv.data(), 1, nullptr);
  uint64_t n = 0;
  int l = 0;
  for (auto _ : state) {
    ++n;
    std::memcpy(iv.data() + 4, &n, 8);
    EVP_CipherInit_ex2(x, nullptr, nullptr, iv.data(), 1, nullptr);
    EVP_CipherUpdate(x, nullptr, &l, buf.data(), header::kLen);
    EVP_CipherUpdate(x, buf.data() + header::kLen, &l, buf.data() + header::kLen, kPayload);
    EVP_CipherFinal_ex(x, buf.data() + header::kLen + kPayload, &l);
    EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + header::kLen + kPayload);
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(x);
  EVP_CIPHER_free(c);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
  state.SetLabel(state.range(0) == 0 ? "AESGCM" : "ChaChaPoly");
}

// Full IX handshakes between two identities, each side verifying the other's certificate.
void BM_Handshake(benchmark::State& state) {
  const auto curve = state.range(0) == 0 ? cert::Curve::CURVE25519 : cert::Curve::P256;
  using namespace std::chrono;
  const auto now = floor<seconds>(system_clock::now());
  auto caKey = *cert::NewSigningKeyPair(curve);
  cert::Details cd;
  cd.name = "bench ca";
  cd.notBefore = now - hours(1);
  cd.notAfter = now + hours(24);
  cd.publicKey = caKey.publicKey;
  cd.isCA = true;
  cd.curve = curve;
  std::shared_ptr<const cert::Certificate> ca = *cert::Sign(cert::Version::k1, cd, caKey.privateKey);
  auto pool = std::make_shared<cert::CAPool>();
  (void)pool->AddCA(ca);
  auto node = [&](const char* net) {
    auto k = *cert::NewKeyPair(curve);
    cert::Details d;
    d.name = net;
    d.networks = {Prefix::MustParse(net)};
    d.notBefore = now - hours(1);
    d.notAfter = now + hours(12);
    d.publicKey = k.publicKey;
    d.issuer = *ca->Fingerprint();
    d.curve = curve;
    std::shared_ptr<const cert::Certificate> c = *cert::Sign(cert::Version::k2, d, caKey.privateKey);
    return *pki::newCertState(cert::Version::k2, nullptr, c, false, curve, "aes", k.privateKey);
  };
  auto a = node("10.42.0.1/16"), b = node("10.42.0.2/16");
  auto mk = [&](const pki::CertStatePtr& st, bool initiator) {
    return std::move(*handshake::Machine::NewMachine(
        cert::Version::k2, [st](cert::Version v) { return st->GetCredential(v); },
        [pool](std::shared_ptr<const cert::Certificate> c) {
          return pool->VerifyCertificate(std::chrono::system_clock::now(), std::move(c));
        },
        [] { return tovek::Result<uint32_t>(7u); }, initiator, 0));
  };
  for (auto _ : state) {
    auto ia = mk(a, true);
    auto rb = mk(b, false);
    std::vector<uint8_t> m0, m1, none;
    std::unique_ptr<handshake::Result> ra, rr;
    if (ia->Initiate(m0) || rb->ProcessPacket(m1, m0, rr) || ia->ProcessPacket(none, m1, ra) || !ra || !rr) {
      state.SkipWithError("handshake failed");
      break;
    }
    benchmark::DoNotOptimize(handshake::newConnectionStateFromResult(*ra));
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
  state.SetLabel(curve == cert::Curve::CURVE25519 ? "CURVE25519" : "P256");
}

BENCHMARK(BM_Seal)->Arg(0)->Arg(1);
BENCHMARK(BM_Open)->Arg(0)->Arg(1);
BENCHMARK(BM_RawEvpSeal)->Arg(0)->Arg(1);
BENCHMARK(BM_Handshake)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tovek::velmor

int main(int argc, char** argv) {
  // Before OpenSSL allocates anything, so its allocations are counted too.
  CRYPTO_set_mem_functions(countingMalloc, countingRealloc, countingFree);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
