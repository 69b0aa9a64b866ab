// Per-packet costs of the firewall: parsing an IP packet, and Drop for a packet of an
// established flow through the reader's cache and through the conntrack lock.
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstring>

#include "velmor/cert/ca_pool.h"
#include "velmor/cert/sign.h"
#include "velmor/firewall/firewall.h"
#include "velmor/firewall/packet.h"
#include "velmor/firewall/reject.h"

using namespace tovek;
using namespace tovek::velmor;
using namespace tovek::velmor::firewall;

namespace {

// A 48-byte IPv4 packet: 0x45 means version 4 with a header of five 32-bit words (20 bytes),
// leaving 28 for UDP. The addresses are those in Setup's two certificates. Fields not set here,
// the checksums among them, stay zero.
std::array<uint8_t, 48> UDP4() {
  std::array<uint8_t, 48> p{};
  p[0] = 0x45;
  p[3] = 48;
  p[8] = 64;
  p[9] = kProtoUDP;
  const uint8_t src[] = {10, 42, 0, 7}, dst[] = {10, 42, 0, 9};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  p[20] = 0x02, p[21] = 0xbc;  // 700
  p[22] = 0x03, p[23] = 0x20;  // 800
  return p;
}

// A 40-byte IPv6 header and 28 bytes of TCP, from fd00::7 port 40000 (0x9c40) to fd00::9 port 22.
// At offset 52, 0x50 gives a 20-byte TCP header, so 8 bytes of payload follow; 0x02 after it is
// the SYN flag.
std::array<uint8_t, 68> TCP6() {
  std::array<uint8_t, 68> p{};
  p[0] = 0x60;
  p[5] = 28;
  p[6] = kProtoTCP;
  p[7] = 64;
  p[8] = 0xfd, p[23] = 7;
  p[24] = 0xfd, p[39] = 9;
  p[40] = 0x9c, p[41] = 0x40;
  p[43] = 22;
  p[52] = 0x50;
  p[53] = 0x02;
  return p;
}

void BM_NewPacketIPv4(benchmark::State& st) {
  auto pkt = UDP4();
  // One Packet is refilled by each iteration, and passing it to DoNotOptimize keeps the compiler
  // from dropping the parsed fields.
  Packet fp;
  for (auto _ : st) {
    benchmark::DoNotOptimize(newPacket(pkt, true, fp));
    benchmark::DoNotOptimize(fp);
  }
}
BENCHMARK(BM_NewPacketIPv4);

void BM_NewPacketIPv6(benchmark::State& st) {
  auto pkt = TCP6();
  Packet fp;
  for (auto _ : st) {
    benchmark::DoNotOptimize(newPacket(pkt, false, fp));
    benchmark::DoNotOptimize(fp);
  }
}
BENCHMARK(BM_NewPacketIPv6);

void BM_CreateRejectTCP(benchmark::State& st) {
  auto pkt = TCP6();
  // Sized for the largest reject and reused, so the loop needs no buffer of its own per reply.
  std::array<uint8_t, kMaxRejectSize> out;
  for (auto _ : st) benchmark::DoNotOptimize(CreateRejectPacket(pkt, out).size());
}
BENCHMARK(BM_CreateRejectTCP);

// A firewall with two rules, plus the pool and peer that Drop is called with. `fw` is declared
// last and so destroyed first, while the registry it was given a pointer to still exists.
struct Setup {
  cert::CAPool pool;
  std::shared_ptr<const cert::Certificate> own;
  cert::CachedCertificate peer;
  metrics::Registry reg;
  std::unique_ptr<Firewall> fw;

  Setup() {
    auto caKey = cert::NewSigningKeyPair(cert::Curve::CURVE25519).value();
    cert::Details ca;
    ca.name = "ca";
    ca.isCA = true;
    ca.notBefore = cert::Time(std::chrono::seconds(0));
    // From 1970 to 2096, so the certificates are valid on whatever day this runs.
    ca.notAfter = cert::Time(std::chrono::seconds(4'000'000'000));
    ca.publicKey = caKey.publicKey;
    std::shared_ptr<const cert::Certificate> caCert(cert::Sign(cert::Version::k1, ca, caKey.privateKey).value());
    (void)pool.AddCA(caCert);
    // Signs a node certificate with the CA's key and the CA's own validity period. Both nodes
    // carry the same room group.
    auto mk = [&](const char* name, const char* net) {
      cert::Details d;
      d.name = name;
      d.networks = {Prefix::MustParse(net)};
      d.groups = {"room-K7QM-X2PA"};
      d.notBefore = ca.notBefore;
      d.notAfter = ca.notAfter;
      d.publicKey = cert::NewKeyPair(cert::Curve::CURVE25519).value().publicKey;
      d.issuer = caCert->Fingerprint().value();
      return std::shared_ptr<const cert::Certificate>(cert::Sign(cert::Version::k1, d, caKey.privateKey).value());
    };
    own = mk("me", "10.42.0.7/16");
    peer.Certificate = mk("peer", "10.42.0.9/16");
    // Filled in by hand because this peer does not come out of the pool's verification; it must
    // match the group given in `mk`.
    peer.InvertedGroups = {"room-K7QM-X2PA"};
    fw = NewFirewall(Logger(), std::chrono::minutes(12), std::chrono::minutes(3), std::chrono::minutes(10), *own, &reg);
    (void)fw->AddRule(false, kProtoAny, 0, 0, {}, "any", "", "", "", "");
    (void)fw->AddRule(true, kProtoAny, 0, 0, {"room-K7QM-X2PA"}, "", "", "", "", "");
  }
};

// An established flow (the reply of an incoming packet) through the reader's cache: no lock.
void BM_DropEstablishedCached(benchmark::State& st) {
  // Static, because the library may call this function several times while it settles on an
  // iteration count; keys and signatures are then made only once. Each benchmark has its own
  // Setup, so none sees conntrack state left by another.
  static Setup s;
  PeerView view{&s.peer, Addr::MustParse("10.42.0.9"), nullptr};
  auto pkt = UDP4();
  Packet fp;
  (void)newPacket(pkt, true, fp);
  ConntrackCache cache;
  // A fixed time: the loop reads no clock, and no time passes between calls. The calls before the
  // loop do the first-packet work untimed.
  auto now = TimePoint{} + std::chrono::hours(1);
  (void)s.fw->Drop(fp, true, view, s.pool, &cache, now);
  (void)s.fw->Drop(fp, true, view, s.pool, &cache, now);
  for (auto _ : st) benchmark::DoNotOptimize(s.fw->Drop(fp, true, view, s.pool, &cache, now));
}
BENCHMARK(BM_DropEstablishedCached);

// The same flow without a cache: each packet takes the conntrack lock and moves the expiry.
void BM_DropEstablishedLocked(benchmark::State& st) {
  static Setup s;
  PeerView view{&s.peer, Addr::MustParse("10.42.0.9"), nullptr};
  auto pkt = UDP4();
  Packet fp;
  (void)newPacket(pkt, true, fp);
  auto now = TimePoint{} + std::chrono::hours(1);
  (void)s.fw->Drop(fp, true, view, s.pool, nullptr, now);
  // The null pointer in place of a cache is the only difference from the timed call in the cached
  // benchmark.
  for (auto _ : st) benchmark::DoNotOptimize(s.fw->Drop(fp, true, view, s.pool, nullptr, now));
}
BENCHMARK(BM_DropEstablishedLocked);

// Parse and judge together, as the outside reader does for every packet.
void BM_ParseAndDropCached(benchmark::State& st) {
  static Setup s;
  PeerView view{&s.peer, Addr::MustParse("10.42.0.9"), nullptr};
  auto pkt = UDP4();
  Packet fp;
  // Starts empty on each run and is not warmed up, so the first iteration's extra work is part of
  // the average.
  ConntrackCache cache;
  auto now = TimePoint{} + std::chrono::hours(1);
  for (auto _ : st) {
    (void)newPacket(pkt, true, fp);
    benchmark::DoNotOptimize(s.fw->Drop(fp, true, view, s.pool, &cache, now));
  }
}
BENCHMARK(BM_ParseAndDropCached);

}  // namespace

BENCHMARK_MAIN();
