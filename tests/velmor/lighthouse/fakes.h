// In-memory stand-ins for what the lighthouse and punchy are given: the engine as an EncWriter
// that records every message (lighthouse payloads decoded), a punch scheduler that records its
// calls, a UDP socket that only knows its port, a datagram sink that records writes, and log
// capture. Each records under its own mutex and wakes waiters, so tests wait on a condition
// with a deadline instead of sleeping.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/log_capture.h"
#include "velmor/header/header.h"
#include "velmor/hostmap/datagram_sink.h"
#include "velmor/lighthouse/enc_writer.h"
#include "velmor/lighthouse/punch_scheduler.h"
#include "velmor/messages/messages.h"
#include "velmor/udp/conn.h"

namespace tovek::velmor::lhtest {

using namespace std::chrono_literals;

// A configuration store holding `yaml`.
inline std::unique_ptr<config::C> LoadConfig(std::string_view yaml) {
  auto c = std::make_unique<config::C>(Logger());
  EXPECT_FALSE(c->LoadString(yaml));
  return c;
}

// Records items and lets a test wait until there are enough of them.
template <class T>
class Recorder {
 public:
  void Add(T v) {
    {
      std::lock_guard lk(mu);
      items.push_back(std::move(v));
    }
    cv.notify_all();
  }
  // True once at least n items were recorded within `limit`.
  bool WaitFor(size_t n, std::chrono::milliseconds limit = 5s) {
    return WaitUntil([n](const std::vector<T>& v) { return v.size() >= n; }, limit);
  }
  // True once `pred` holds for the recorded items within `limit`.
  bool WaitUntil(const std::function<bool(const std::vector<T>&)>& pred, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return pred(items); });
  }
  std::vector<T> All() const {
    std::lock_guard lk(mu);
    return items;
  }
  size_t Size() const {
    std::lock_guard lk(mu);
    return items.size();
  }
  void Clear() {
    std::lock_guard lk(mu);
    items.clear();
  }

 private:
  mutable std::mutex mu;
  std::condition_variable cv;
  std::vector<T> items;  // guarded by mu
};

struct SentMessage {
  header::MessageType type;
  header::MessageSubType subtype;
  Addr vpnAddr;
  std::vector<uint8_t> payload;
  messages::VelmorMeta meta;  // decoded when type is kLightHouse
};

class FakeWriter final : public EncWriter {
 public:
  explicit FakeWriter(pki::CertStatePtr cs) : cs(std::move(cs)) {}

  uint32_t TryPromoteEvery() const override { return 0; }
  uint32_t ReQueryEvery() const override { return 0; }
  std::chrono::nanoseconds ReQueryWait() const override { return 60s; }
  LighthouseHooks* Lighthouse() override { return nullptr; }
  void SendTo(header::MessageType, header::MessageSubType, HostInfo&, const AddrPort&,
              std::span<const uint8_t>) override {}
  void SendMessageToHostInfo(header::MessageType, header::MessageSubType, HostInfo&,
                             std::span<const uint8_t>) override {}
  void SendMessageToVpnAddr(header::MessageType t, header::MessageSubType st, const Addr& vpnAddr,
                            std::span<const uint8_t> payload) override {
    SentMessage m{t, st, vpnAddr, std::vector<uint8_t>(payload.begin(), payload.end()), {}};
    if (t == header::kLightHouse) {
      EXPECT_FALSE(m.meta.Unmarshal(payload)) << "undecodable lighthouse message";
    }
    sent.Add(std::move(m));
  }
  void SendVia(HostInfo&, const Relay&, std::span<const uint8_t>) override {}
  pki::CertStatePtr GetCertState() const override { return cs; }
  std::shared_ptr<const cert::CAPool> GetCAPool() const override { return nullptr; }
  HostInfoPtr GetHostInfo(const Addr& vpnAddr) override {
    std::lock_guard lk(mu);
    auto it = hosts.find(vpnAddr);
    return it == hosts.end() ? nullptr : it->second;
  }
  void Handshake(const Addr& vpnAddr) override { handshakes.Add(vpnAddr); }

  pki::CertStatePtr cs;
  std::mutex mu;
  std::map<Addr, HostInfoPtr> hosts;  // guarded by mu
  Recorder<SentMessage> sent;
  Recorder<Addr> handshakes;
};

struct PunchCall {
  AddrPort target;  // invalid for a punch back
  Addr vpnAddr;
  friend bool operator==(const PunchCall&, const PunchCall&) = default;
};

class FakePunchScheduler final : public PunchScheduler {
 public:
  void Schedule(const AddrPort& target, const Addr& vpnAddr) override { calls.Add({target, vpnAddr}); }
  void ScheduleRespond(const Addr& vpnAddr) override { calls.Add({AddrPort(), vpnAddr}); }
  Recorder<PunchCall> calls;
};

class FakeConn final : public udp::Conn {
 public:
  explicit FakeConn(uint16_t port) : port(port) {}
  Error ListenOut(const ReadCallback&, const std::function<void()>&) override { return {}; }
  Error WriteTo(std::span<const uint8_t>, const AddrPort&) override { return {}; }
  Error WriteBatch(udp::SendBatch&) override { return {}; }
  Result<AddrPort> LocalAddr() const override { return AddrPort(Addr::V4(0, 0, 0, 0), port); }
  void ReloadConfig(const config::C&) override {}
  Error Rebind() override { return {}; }
  bool SupportsMultipleReaders() const override { return true; }
  Error Close() override { return {}; }
  uint16_t port;
};

struct Datagram {
  std::vector<uint8_t> bytes;
  AddrPort to;
  friend bool operator==(const Datagram&, const Datagram&) = default;
};

class RecordingSink final : public DatagramSink {
 public:
  Error WriteTo(std::span<const uint8_t> d, const AddrPort& to) override {
    written.Add({std::vector<uint8_t>(d.begin(), d.end()), to});
    return {};
  }
  Recorder<Datagram> written;
};

using tovek::testlog::LogCapture;

}  // namespace tovek::velmor::lhtest
