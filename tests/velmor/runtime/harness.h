// Whole engines built through Main, each with an in-memory tun device and real UDP sockets on
// 127.0.0.1 (port 0), so a test writes IP packets into one node's tun device and reads what
// comes out of another's. Certificates come from one test CA; peers are found through the
// static host map. Every wait has a deadline; nothing sleeps.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velmor/cert/cert.h"
#include "velmor/handshake_manager/harness.h"
#include "velmor/pki/test_identity.h"
#include "velmor/runtime/main.h"
#include "velmor/util/metrics.h"

namespace tovek::velmor::rttest {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

inline constexpr auto kWait = 10s;

// A tun device in memory: Inject queues a packet for the inside reader; what the engine writes
// is kept for Written/Next.
class FakeTun final : public tun::Device {
 public:
  explicit FakeTun(std::vector<Prefix> nets) : nets_(std::move(nets)) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !in_.empty(); });
    if (closed_) return tun::ErrFileAlreadyClosed();
    Bytes p = std::move(in_.front());
    in_.pop_front();
    size_t n = std::min(p.size(), buf.size());
    std::copy_n(p.begin(), n, buf.begin());
    return n;
  }
  Result<size_t> Write(std::span<const uint8_t> pkt) override {
    std::lock_guard lk(mu_);
    if (closed_) return tun::ErrFileAlreadyClosed();
    out_.emplace_back(pkt.begin(), pkt.end());
    cv_.notify_all();
    return pkt.size();
  }
  Error Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    if (closedFlag) *closedFlag = true;
    cv_.notify_all();
    return {};
  }
  Error Activate() override {
    activated_ = true;
    return {};
  }
  const std::vector<Prefix>& Networks() const override { return nets_; }
  std::string Name() const override { return "fake0"; }
  tun::Gateways RoutesFor(const Addr&) const override { return {}; }
  bool SupportsMultiqueue() const override { return false; }
  Result<tun::Queue*> NewMultiQueueReader() override { return Error::New("no multiqueue"); }

  void Inject(Bytes p) {
    std::lock_guard lk(mu_);
    in_.push_back(std::move(p));
    cv_.notify_all();
  }
  // The next packet the engine wrote, waiting up to `d`.
  std::optional<Bytes> Next(std::chrono::milliseconds d = kWait) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, d, [&] { return !out_.empty(); })) return std::nullopt;
    Bytes p = std::move(out_.front());
    out_.pop_front();
    return p;
  }
  size_t Pending() {
    std::lock_guard lk(mu_);
    return out_.size();
  }
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  bool activated_ = false;
  // Set by Close; outlives the device (for tests where the engine destroys it).
  std::shared_ptr<std::atomic<bool>> closedFlag;

 private:
  std::vector<Prefix> nets_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;    // guarded by mu_
  std::deque<Bytes> in_;   // guarded by mu_
  std::deque<Bytes> out_;  // guarded by mu_
};

// An IPv4 packet with a UDP (17) or TCP (6, SYN set) header and a payload. No checksums: the
// engine never checks them.
inline Bytes IPv4(const std::string& src, const std::string& dst, uint8_t proto, uint16_t sport, uint16_t dport,
                  const std::string& payload = "hello") {
  size_t l4 = proto == 6 ? 20 : 8;
  Bytes p(20 + l4 + payload.size());
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;
  p[9] = proto;
  auto s = Addr::MustParse(src).As4(), d = Addr::MustParse(dst).As4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  p[20] = static_cast<uint8_t>(sport >> 8);
  p[21] = static_cast<uint8_t>(sport);
  p[22] = static_cast<uint8_t>(dport >> 8);
  p[23] = static_cast<uint8_t>(dport);
  if (proto == 6) {
    p[32] = 0x50;  // data offset 5
    p[33] = 0x02;  // SYN
  } else {
    p[24] = static_cast<uint8_t>((8 + payload.size()) >> 8);
    p[25] = static_cast<uint8_t>(8 + payload.size());
  }
  std::copy(payload.begin(), payload.end(), p.begin() + 20 + static_cast<long>(l4));
  return p;
}

inline std::string PayloadOf(const Bytes& ipv4) {
  size_t l4 = ipv4[9] == 6 ? 20 : 8;
  return std::string(ipv4.begin() + 20 + static_cast<long>(l4), ipv4.end());
}

inline int64_t CounterValue(const std::string& name) {
  auto c = metrics::DefaultRegistry().GetCounter(name);
  return c ? c->Count() : 0;
}

// Waits until `pred` holds, polling briefly; false at the deadline.
template <class F>
bool Eventually(F&& pred, std::chrono::milliseconds d = kWait) {
  auto end = std::chrono::steady_clock::now() + d;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

using hmtest::LogCapture;

struct Options {
  std::string firewall = "  outbound:\n    - {port: any, proto: any, host: any}\n"
                         "  inbound:\n    - {port: any, proto: any, host: any}\n";
  std::map<std::string, AddrPort> staticHosts;  // overlay address -> underlay
  std::vector<std::string> lighthouses;
  std::string lighthouseExtra;  // more keys under lighthouse: (two-space indent), with lighthouses
  std::string listenHost = "127.0.0.1";  // any 127/8 address: several nodes tell apart by address
  uint16_t listenPort = 0;                // 0: any free port (a lighthouse needs a fixed one)
  std::string extra;  // more top-level YAML
  Logger log;         // defaults to a discarding logger
  const Clock* clock = nullptr;  // the system clock when null; must outlive the node
};

class Net;

// One engine: its configuration store (outliving the Control), fake tun and Control.
struct Node {
  std::string vpn;
  std::string yaml;  // the configuration it was built from
  std::unique_ptr<config::C> cfg;
  FakeTun* tun = nullptr;
  std::unique_ptr<Control> ctl;
  AddrPort udp;

  Interface& f() { return ctl->GetInterface(); }
  // Sends `p` into the overlay as if the system routed it to the tun device.
  void Inject(Bytes p) { tun->Inject(std::move(p)); }
};

// A CA and the nodes it certifies, on 10.42.0.0/16.
class Net {
 public:
  Net() : ca_(testid::MakeCA(cert::Curve::CURVE25519)) {}

  // The configuration document of a node at `vpn` (/16).
  std::string Yaml(const std::string& vpn, const Options& o = {}) {
    auto key = *cert::NewKeyPair(ca_.curve);
    auto crt = testid::MakeNodeCert(ca_, cert::Version::k1, key.publicKey, {vpn + "/16"});
    std::string yaml = "pki:\n  ca: |\n" + indent(*ca_.cert->MarshalPEM()) + "  cert: |\n" + indent(*crt->MarshalPEM()) +
                       "  key: |\n" + indent(cert::MarshalPrivateKeyToPEM(ca_.curve, key.privateKey)) +
                       "listen:\n  host: " + o.listenHost + "\n  port: " + std::to_string(o.listenPort) + "\n"
                       "routines: 1\n"
                       "handshakes:\n  try_interval: 20ms\n"
                       "stats:\n  message_metrics: true\n"
                       "firewall:\n" +
                       o.firewall;
    if (!o.staticHosts.empty()) {
      yaml += "static_host_map:\n";
      for (const auto& [a, u] : o.staticHosts) yaml += "  \"" + a + "\": [\"" + u.String() + "\"]\n";
    }
    if (!o.lighthouses.empty()) {
      yaml += "lighthouse:\n  hosts:\n";
      for (const auto& a : o.lighthouses) yaml += "    - \"" + a + "\"\n";
      yaml += o.lighthouseExtra;
    }
    return yaml + o.extra;
  }

  // Builds a node through Main (not started unless `start`).
  std::unique_ptr<Node> Make(const std::string& vpn, const Options& o = {}, bool start = true) {
    auto n = std::make_unique<Node>();
    n->vpn = vpn;
    std::string yaml = Yaml(vpn, o);
    n->yaml = yaml;
    n->cfg = std::make_unique<config::C>(Logger());
    if (Error e = n->cfg->LoadString(yaml)) {
      ADD_FAILURE() << e.Message() << "\n" << yaml;
      return nullptr;
    }
    FakeTun** slot = &n->tun;
    auto factory = [slot](config::C&, Logger, std::vector<Prefix> nets,
                          int) -> Result<std::unique_ptr<tun::Device>> {
      auto t = std::make_unique<FakeTun>(std::move(nets));
      *slot = t.get();
      return std::unique_ptr<tun::Device>(std::move(t));
    };
    auto ctl = Main(*n->cfg, false, "test", o.log, factory, o.clock ? *o.clock : SystemClock());
    if (!ctl) {
      ADD_FAILURE() << ctl.error().Message();
      return nullptr;
    }
    n->ctl = std::move(*ctl);
    n->udp = *n->f().Outside().LocalAddr();
    if (start) {
      if (Error e = n->ctl->Start()) ADD_FAILURE() << e.Message();
    }
    return n;
  }

 private:
  static std::string indent(const std::string& pem) {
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
  testid::TestCA ca_;
};

inline const std::string kA = "10.42.0.1";
inline const std::string kB = "10.42.0.2";

// The node's primary tunnel to `to`, waiting for it to be up.
inline HostInfoPtr tunnelTo(Node& from, const std::string& to) {
  HostInfoPtr h;
  Eventually([&] { return (h = from.f().GetHostMap().QueryVpnAddr(Addr::MustParse(to))) != nullptr; });
  return h;
}

struct Pair {
  std::unique_ptr<Node> a, b;
};

// B, and A that finds B through its static host map; with `up`, a first packet from A has built
// the tunnel and reached B.
inline Pair makePair(Net& net, bool up, Options oa = {}, const Options& ob = {}) {
  Pair p;
  p.b = net.Make(kB, ob);
  if (!p.b) return p;
  oa.staticHosts[kB] = p.b->udp;
  p.a = net.Make(kA, oa);
  if (!p.a || !up) return p;
  p.a->Inject(IPv4(kA, kB, 17, 5000, 6000, "up"));
  EXPECT_TRUE(p.b->tun->Next());
  return p;
}

// A UDP port on 127.0.0.1 that was free a moment ago (for a node that needs a fixed port).
inline uint16_t FreePort() {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A plain UDP socket on 127.0.0.1 for hand-made datagrams.
class RawSocket {
 public:
  RawSocket() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    timeval tv{0, 200000};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = AddrPort(Addr::V4(127, 0, 0, 1), ntohs(a.sin_port));
  }
  ~RawSocket() { close(fd_); }
  AddrPort Addr_() const { return addr_; }
  void SendTo(std::span<const uint8_t> b, const AddrPort& to) {
    sockaddr_storage ss{};
    socklen_t n = to.ToSockaddr(ss);
    ASSERT_EQ(sendto(fd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss), n), static_cast<ssize_t>(b.size()));
  }
  // The next datagram within `d`, or none.
  std::optional<Bytes> Recv(std::chrono::milliseconds d = 2s) {
    auto end = std::chrono::steady_clock::now() + d;
    Bytes b(9100);
    while (std::chrono::steady_clock::now() < end) {
      ssize_t n = recv(fd_, b.data(), b.size(), 0);
      if (n >= 0) {
        b.resize(static_cast<size_t>(n));
        return b;
      }
    }
    return std::nullopt;
  }

 private:
  int fd_ = -1;
  AddrPort addr_;
};

}  // namespace tovek::velmor::rttest
