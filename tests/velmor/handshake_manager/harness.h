// Engines reduced to their tunnel tables, wired to an in-memory network: each node has a fake
// lighthouse, a host map, a handshake manager and an environment that seals messages over the
// tunnels it finds. Datagrams queue on the network until the test delivers them, so a test
// decides what is dropped, duplicated or reordered. Shared by the functional and race tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "velmor/handshake_manager/handshake_manager.h"
#include "velmor/header/header.h"
#include "velmor/pki/test_identity.h"

namespace tovek::velmor::hmtest {

struct Datagram {
  AddrPort from, to;
  std::vector<uint8_t> bytes;
};

class MemNet {
 public:
  void Push(Datagram d) {
    std::lock_guard lk(mu);
    q.push_back(std::move(d));
  }
  std::vector<Datagram> TakeAll() {
    std::lock_guard lk(mu);
    std::vector<Datagram> out(q.begin(), q.end());
    q.clear();
    return out;
  }
  size_t Size() {
    std::lock_guard lk(mu);
    return q.size();
  }

 private:
  std::mutex mu;
  std::deque<Datagram> q;
};

class NetSink final : public DatagramSink {
 public:
  NetSink(MemNet& n, AddrPort self) : net(n), self(self) {}
  Error WriteTo(std::span<const uint8_t> b, const AddrPort& to) override {
    net.Push({self, to, std::vector<uint8_t>(b.begin(), b.end())});
    return {};
  }
  MemNet& net;
  AddrPort self;
};

// Remote lists by overlay address; lighthouses, queries and triggers recorded.
class FakeLighthouse final : public LighthouseHooks {
 public:
  bool AmLighthouse() const override { return false; }
  bool IsLighthouseAddr(const Addr& a) const override {
    std::lock_guard lk(mu);
    return lighthouses.count(a) != 0;
  }
  void QueryServer(const Addr& a) override {
    std::lock_guard lk(mu);
    queries.push_back(a);
  }
  std::shared_ptr<RemoteList> QueryCache(std::span<const Addr> addrs) override {
    std::lock_guard lk(mu);
    for (const auto& a : addrs) {
      if (auto it = lists.find(a); it != lists.end()) return it->second;
    }
    auto rl = std::make_shared<RemoteList>(std::vector<Addr>(addrs.begin(), addrs.end()), nullptr);
    for (const auto& a : addrs) lists[a] = rl;
    return rl;
  }
  bool InStaticHostList(const Addr& a) const override {
    std::lock_guard lk(mu);
    return staticHosts.count(a) != 0;
  }
  bool AddCalculatedRemotes(const Addr&) override { return false; }
  bool AllowUnknownVpnAddr(const Addr&) const override { return allowUnknown.load(); }
  bool AllowAll(std::span<const Addr>, const Addr&) const override { return allowAll.load(); }
  void TriggerUpdate() override { updates.fetch_add(1); }

  // What a lighthouse at `owner` reported about `peer`.
  void Report(const Addr& peer, std::vector<AddrPort> addrs, Addr owner = Addr::MustParse("10.42.0.1")) {
    auto rl = QueryCache(std::span<const Addr>(&peer, 1));
    auto lk = rl->Lock();
    for (auto it = addrs.rbegin(); it != addrs.rend(); ++it) rl->unlockedPrependReported(owner, *it);
  }
  size_t Queries() const {
    std::lock_guard lk(mu);
    return queries.size();
  }

  mutable std::mutex mu;
  std::map<Addr, std::shared_ptr<RemoteList>> lists;
  std::set<Addr> lighthouses;
  std::set<Addr> staticHosts;
  std::vector<Addr> queries;
  std::atomic<bool> allowUnknown{true}, allowAll{true};  // the remote allow list's answers
  std::atomic<int> updates{0};                           // TriggerUpdate calls
};

// Seals `payload` as (t, st) over `cs` to the peer's index.
inline std::vector<uint8_t> Seal(noise::ConnectionState& cs, uint32_t remoteIndex, header::MessageType t,
                                 header::MessageSubType st, std::span<const uint8_t> payload) {
  auto [c, ok] = cs.NextMessageCounter();
  EXPECT_TRUE(ok);
  std::vector<uint8_t> pkt(header::kLen + payload.size() + 16);
  header::EncodeFields(std::span(pkt).first<header::kLen>(), t, st, remoteIndex, c);
  std::array<uint8_t, 12> nb{};
  auto r = cs.eKey->EncryptDanger(std::span(pkt).subspan(header::kLen), std::span(pkt).first(header::kLen), c,
                                  payload, nb);
  EXPECT_TRUE(r) << r.error().Message();
  return pkt;
}

struct SentMessage {
  header::MessageType type;
  header::MessageSubType subtype;
  Addr vpnAddr;
};

class TestEnv final : public HandshakeEnv {
 public:
  TestEnv(pki::CertStatePtr cs, std::shared_ptr<const cert::CAPool> pool, HostMap& hm, NetSink& sink,
          LighthouseHooks& lh)
      : cs(std::move(cs)), pool(std::move(pool)), hm(hm), sink(sink), lh(lh) {}

  uint32_t TryPromoteEvery() const override { return tryPromoteEvery; }
  uint32_t ReQueryEvery() const override { return reQueryEvery; }
  std::chrono::nanoseconds ReQueryWait() const override { return std::chrono::seconds(60); }
  LighthouseHooks* Lighthouse() override { return &lh; }
  void SendTo(header::MessageType t, header::MessageSubType st, HostInfo& host, const AddrPort& to,
              std::span<const uint8_t> payload) override {
    auto* c = host.ConnectionState();
    if (c == nullptr) return;
    auto pkt = Seal(*c, host.remoteIndexId.load(), t, st, payload);
    sink.WriteTo(pkt, to);
  }
  void SendMessageToHostInfo(header::MessageType t, header::MessageSubType st, HostInfo& host,
                             std::span<const uint8_t> payload) override {
    {
      std::lock_guard lk(mu);
      auto a = host.CopyVpnAddrs();
      sent.push_back({t, st, a.empty() ? Addr() : a[0]});
    }
    SendTo(t, st, host, host.GetRemote(), payload);
  }
  void SendMessageToVpnAddr(header::MessageType t, header::MessageSubType st, const Addr& vpnAddr,
                            std::span<const uint8_t> payload) override {
    if (auto h = hm.QueryVpnAddr(vpnAddr)) SendMessageToHostInfo(t, st, *h, payload);
  }
  void SendVia(HostInfo& relayHost, const Relay& relay, std::span<const uint8_t>) override {
    std::lock_guard lk(mu);
    auto a = relayHost.CopyVpnAddrs();
    sentVia.push_back({a.empty() ? Addr() : a[0], relay.LocalIndex});
  }
  pki::CertStatePtr GetCertState() const override { return cs; }
  std::shared_ptr<const cert::CAPool> GetCAPool() const override { return pool; }

  std::vector<SentMessage> Sent() {
    std::lock_guard lk(mu);
    return sent;
  }
  std::vector<std::pair<Addr, uint32_t>> SentVia() {
    std::lock_guard lk(mu);
    return sentVia;
  }

  uint32_t tryPromoteEvery = 1000;
  uint32_t reQueryEvery = 5000;
  pki::CertStatePtr cs;
  std::shared_ptr<const cert::CAPool> pool;
  HostMap& hm;
  NetSink& sink;
  LighthouseHooks& lh;
  std::mutex mu;
  std::vector<SentMessage> sent;  // guarded by mu
  std::vector<std::pair<Addr, uint32_t>> sentVia;  // guarded by mu; relay host, relay index
};

using tovek::testlog::LogCapture;

// One engine reduced to its tunnel tables.
struct Node {
  // `identity`, when given, is used instead of a fresh one for `network` (a second engine with
  // the same certificate).
  Node(MemNet& net, const Clock& clock, const testid::TestCA& ca, std::shared_ptr<cert::CAPool> pool,
       const std::string& network, AddrPort underlay, HandshakeConfig cfg = {}, bool withV1 = true,
       bool withV2 = false, std::optional<testid::TestNode> identity = std::nullopt)
      : id(identity ? *identity : testid::MakeNode(ca, withV1, withV2, "aes", {network})),
        vpn(Prefix::MustParse(network).addr()),
        underlay(underlay),
        hm(logs.logger(), clock, {}, reg),
        sink(net, underlay),
        env(id.state, pool, hm, sink, lh),
        mgr(logs.logger(), hm, lh, sink, clock, cfg, reg) {
    mgr.SetInterface(env);
  }

  LogCapture logs;
  metrics::Registry reg;
  testid::TestNode id;
  Addr vpn;
  AddrPort underlay;
  FakeLighthouse lh;
  HostMap hm;
  NetSink sink;
  TestEnv env;
  HandshakeManager mgr;
  std::mutex rxMu;
  std::vector<std::vector<uint8_t>> received;  // guarded by rxMu; opened data payloads
  std::vector<header::MessageType> receivedTypes;  // guarded by rxMu
};

// Hands one datagram to the node it is addressed to: handshakes to the manager, anything else is
// opened with the tunnel its index names. Returns false when nobody took it.
inline bool Deliver(std::span<Node* const> nodes, const Datagram& d) {
  for (Node* n : nodes) {
    if (n->underlay != d.to) continue;
    header::H h;
    if (h.Parse(d.bytes)) return false;
    if (h.Type == header::kHandshake) {
      n->mgr.HandleIncoming(ViaSender{d.from, nullptr, nullptr, false}, d.bytes, h);
      return true;
    }
    auto host = n->hm.QueryIndex(h.RemoteIndex);
    if (!host || host->ConnectionState() == nullptr) return false;
    std::vector<uint8_t> out(d.bytes.size());
    std::array<uint8_t, 12> nb{};
    auto r = host->ConnectionState()->Decrypt(Logger(), h.MessageCounter, out, d.bytes, nb);
    if (!r) return false;
    std::lock_guard lk(n->rxMu);
    n->received.emplace_back(r->begin(), r->end());
    n->receivedTypes.push_back(h.Type);
    return true;
  }
  return false;
}

inline size_t DeliverAll(std::span<Node* const> nodes, MemNet& net) {
  size_t n = 0;
  for (const auto& d : net.TakeAll()) n += Deliver(nodes, d);
  return n;
}

}  // namespace tovek::velmor::hmtest
