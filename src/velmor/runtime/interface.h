// The engine object: owns every part of one overlay engine (tun device, UDP sockets, PKI,
// firewall, host map, handshake manager, lighthouse, upkeep, relays) and runs the packet path
// between the tun device and the sockets.
//
// Built by `Main` through `NewInterface`, owned by `Control`. Threads: per routine one outside
// reader (socket -> tun) and one inside reader (tun -> socket), started by `run`; the EncWriter
// operations are called from any task (lighthouse, handshake manager, upkeep, readers).
//
// Packet path rules: one packet stays on its reader's thread from read to write; the buffers are
// the reader's, made once; no lock is taken and nothing is allocated per packet on an
// established tunnel. Settings the readers use are atomics; the firewall and CA pool reach a
// reader through its own snapshot, refreshed only when `snapshotEpoch` moves (on reload).
// Lock order: `fwMu` is a leaf; no lock of this class is held across a send.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/logger.h"
#include "velmor/config/config.h"
#include "velmor/firewall/firewall.h"
#include "velmor/handshake_manager/handshake_manager.h"
#include "velmor/header/header.h"
#include "velmor/hostmap/hostmap.h"
#include "velmor/lighthouse/enc_writer.h"
#include "velmor/lighthouse/lighthouse.h"
#include "velmor/lighthouse/punchy.h"
#include "velmor/pki/pki.h"
#include "velmor/runtime/connection_manager.h"
#include "velmor/runtime/message_metrics.h"
#include "velmor/runtime/recv_error_config.h"
#include "velmor/runtime/relay_manager.h"
#include "velmor/tun/device.h"
#include "velmor/udp/conn.h"
#include "velmor/util/metrics.h"

namespace tovek::velmor {

// Room an output buffer needs beyond the payload: a relay header, the header, the tag, and the
// relay hop's tag.
inline constexpr size_t kOutSlack = 4 * header::kLen;
inline constexpr size_t kOutSize = kMaxPacket + kOutSlack;

// Writes with the first socket: handshakes and punches.
class ConnSink final : public DatagramSink {
 public:
  explicit ConnSink(udp::Conn& c) : c(c) {}
  Error WriteTo(std::span<const uint8_t> datagram, const AddrPort& to) override { return c.WriteTo(datagram, to); }

 private:
  udp::Conn& c;
};

// Everything NewInterface takes over. The owned parts move into the interface, which destroys
// them in reverse order of this list.
struct InterfaceParams {
  std::unique_ptr<tun::Device> inside;
  std::vector<std::unique_ptr<udp::Conn>> sockets;  // [0] is the outside socket
  std::unique_ptr<ConnSink> outsideSink;            // writes with sockets[0]
  std::unique_ptr<pki::PKI> pki;
  std::unique_ptr<firewall::Firewall> firewall;
  std::unique_ptr<HostMap> hostMap;
  std::unique_ptr<Punchy> punchy;
  std::unique_ptr<ConnectionManager> connectionManager;
  std::unique_ptr<Lighthouse> lightHouse;
  std::unique_ptr<MessageMetrics> messageMetrics;
  std::unique_ptr<HandshakeManager> handshakeManager;
  std::unique_ptr<RelayManager> relayManager;
  bool dropLocalBroadcast = false;
  bool dropMulticast = false;
  int routines = 1;
  std::string version;
  uint32_t tryPromoteEvery = 1000;
  uint32_t reQueryEvery = 5000;
  Duration reQueryWait = std::chrono::minutes(1);
  Duration conntrackCacheTimeout{0};
  // Above zero: one task per routine serves both the device and the socket and keeps polling them
  // for this long after its last packet before it sleeps (see listenBoth).
  Duration busyPoll{0};
  Logger l;
  metrics::Registry* reg = nullptr;  // the default registry when null
};

class Interface final : public EncWriter {
 public:
  // Fails with "no outside connection", "no inside interface (tun)", "no certificate state",
  // "no firewall rules" or "no connection manager".
  static Result<std::unique_ptr<Interface>> NewInterface(const Context& ctx, InterfaceParams p);
  ~Interface() override;
  Interface(const Interface&) = delete;
  Interface& operator=(const Interface&) = delete;

  // Logs the start, settles the number of routines, opens the extra tun queues, activates the
  // device. Once, before run.
  Error activate();
  // Starts one outside and one inside reader task per routine, or with busyPoll one task per
  // routine that serves both.
  void run();
  // Records the first fatal error and shuts the engine down through triggerShutdown (once).
  void onFatal(const Error& err);
  // First call only: closes every socket and the device (waking the readers). Any thread,
  // including a reader's. Returns the close errors joined.
  Error Close();
  // Joins the reader tasks; after Close. Not from a reader task.
  void Wait();

  // The reload hooks (configuration store thread).
  void RegisterConfigChangeCallbacks(config::C& c);
  void reloadFirewall(config::C& c, bool initial);
  void reloadSendRecvError(config::C& c, bool initial);
  void reloadAcceptRecvError(config::C& c, bool initial);
  void reloadDisconnectInvalid(config::C& c, bool initial);
  void reloadMisc(config::C& c, bool initial);

  // Statistics once now and then every `interval` until `ctx` ends (a task of its own).
  void emitStats(const Context& ctx, Duration interval);

  // EncWriter / HandshakeEnv / TunnelEnv. Scratch buffers are the calling thread's own.
  pki::CertStatePtr GetCertState() const override { return pki->GetCertState(); }
  std::shared_ptr<const cert::CAPool> GetCAPool() const override { return pki->GetCAPool(); }
  HostInfoPtr GetHostInfo(const Addr& vpnAddr) override { return hostMap->QueryVpnAddr(vpnAddr); }
  void Handshake(const Addr& vpnAddr) override;
  uint32_t TryPromoteEvery() const override { return tryPromoteEvery.load(std::memory_order_relaxed); }
  uint32_t ReQueryEvery() const override { return reQueryEvery.load(std::memory_order_relaxed); }
  std::chrono::nanoseconds ReQueryWait() const override {
    return std::chrono::nanoseconds(reQueryWait.load(std::memory_order_relaxed));
  }
  LighthouseHooks* Lighthouse() override { return lightHouse.get(); }
  void SendTo(header::MessageType t, header::MessageSubType st, HostInfo& host, const AddrPort& to,
              std::span<const uint8_t> payload) override;
  void SendMessageToHostInfo(header::MessageType t, header::MessageSubType st, HostInfo& host,
                             std::span<const uint8_t> payload) override;
  void SendMessageToVpnAddr(header::MessageType t, header::MessageSubType st, const Addr& vpnAddr,
                            std::span<const uint8_t> payload) override;
  void SendVia(HostInfo& relayHost, const Relay& relay, std::span<const uint8_t> datagram) override;
  void StartRelays(const Addr& vpnAddr, HandshakeHostInfo& hh, std::span<const uint8_t> packet) override {
    relayManager->StartRelays(*this, vpnAddr, hh, packet);
  }
  void OnTunnelAdded(uint32_t localIndex) override { connectionManager->AddTrafficWatch(localIndex); }

  // The same with the caller's buffers (`out` of kOutSize bytes).
  void SendMessageToVpnAddr(header::MessageType t, header::MessageSubType st, const Addr& vpnAddr,
                            std::span<const uint8_t> payload, std::span<uint8_t, 12> nb, std::span<uint8_t> out);
  void SendMessageToHostInfo(header::MessageType t, header::MessageSubType st, HostInfo& host,
                             std::span<const uint8_t> payload, std::span<uint8_t, 12> nb, std::span<uint8_t> out);
  // Wraps `payload` (a whole datagram) for the relay hop. With `noCopy` the payload already sits
  // at out[16..]; `out` needs room for 16 + payload + tag.
  void SendVia(HostInfo& relayHost, const Relay& relay, std::span<const uint8_t> payload, std::span<uint8_t, 12> nb,
               std::span<uint8_t> out, bool noCopy);

  // Removes the tunnel; the last tunnel to its addresses makes the lighthouse forget them.
  void closeTunnel(const HostInfoPtr& h);

  // Parts, for Control and Main.
  HostMap& GetHostMap() { return *hostMap; }
  HandshakeManager& GetHandshakeManager() { return *handshakeManager; }
  class Lighthouse& GetLighthouse() { return *lightHouse; }
  ConnectionManager& GetConnectionManager() { return *connectionManager; }
  RelayManager& GetRelayManager() { return *relayManager; }
  Punchy& GetPunchy() { return *punchy; }
  udp::Conn& Outside() { return *outside; }
  tun::Device& Inside() { return *inside; }
  std::shared_ptr<firewall::Firewall> GetFirewall() const;
  const std::vector<udp::Conn*>& Writers() const { return writers; }
  int Routines() const { return routines; }
  RecvErrorConfig SendRecvErrorConfig() const { return sendRecvErrorConfig.load(std::memory_order_relaxed); }
  RecvErrorConfig AcceptRecvErrorConfig() const { return acceptRecvErrorConfig.load(std::memory_order_relaxed); }
  bool DisconnectInvalid() const { return disconnectInvalid.load(std::memory_order_relaxed); }

  // Buffers for sends that come without the caller's (readers.h).
  struct scratch;

  // Set by Control's Start before run; called once on the first fatal error.
  std::function<void()> triggerShutdown;
  // Bumped (wrapping) by every socket rebind; tunnels that see a new value re-query the
  // lighthouse for their peer with their next packet.
  std::atomic<int8_t> rebindCount{0};

 private:
  struct readerSnapshot;
  struct insideReader;
  struct outsideReader;

  Interface(const Context& ctx, InterfaceParams& p);

  // inside.cpp
  void listenIn(tun::Queue& reader, int i);
  std::unique_ptr<insideReader> newInsideReader(int i);
  // Handles the first n packets read into r's slots and sends what they produced.
  void insideBatch(insideReader& r, size_t n);
  // A failed tun read ends the reader; fatal unless the engine is closing.
  void insideReadFailed(const Error& e, int i);
  void consumeInsidePacket(std::span<uint8_t> packet, std::span<uint8_t> slot, insideReader& r,
                           firewall::ConntrackCache* cache);
  std::pair<HostInfoPtr, bool> getOrHandshakeConsiderRouting(const firewall::Packet& fwPacket,
                                                             const CacheCallback& cacheCallback);
  void rejectInside(std::span<const uint8_t> packet, std::span<uint8_t> out, int q, const firewall::Firewall& fw);

  // outside.cpp
  // The socket routine i reads: the outside socket for routine 0, writer i otherwise.
  udp::Conn* routineSocket(int i) const { return i == 0 ? outside : writers[static_cast<size_t>(i)]; }
  void listenOut(int i);
  std::unique_ptr<outsideReader> newOutsideReader(int i);
  // The socket's callbacks: per datagram, and after each receive call.
  void outsideDatagram(outsideReader& r, const AddrPort& from, std::span<uint8_t> datagram);
  void outsideBatchEnd(outsideReader& r);
  // A socket that stopped listening ends the reader; fatal unless the engine is closing.
  void outsideReadFailed(const Error& e);

  // busy_poll.cpp
  bool canServeBoth() const;
  void listenBoth(tun::Queue& reader, int i);
  void readOutsidePackets(const ViaSender& via, std::span<uint8_t> packet, outsideReader& r,
                          firewall::ConntrackCache* cache);
  void handleOutsideMessagePacket(HostInfo& host, noise::ConnectionState& ci, std::span<uint8_t> plain,
                                  outsideReader& r, firewall::ConntrackCache* cache);
  void handleOutsideRelayPacket(const HostInfoPtr& host, const ViaSender& via, std::span<uint8_t> packet,
                                outsideReader& r, firewall::ConntrackCache* cache);
  void handleHostRoaming(HostInfo& host, const ViaSender& via);
  void rejectOutside(std::span<const uint8_t> plain, HostInfo& host, noise::ConnectionState& ci, outsideReader& r);
  void flushTun(outsideReader& r);
  // Counts an invalid datagram; true when its debug line is wanted (built only then).
  bool countInvalid();
  void logInvalid(const ViaSender& via, std::string_view msg, std::initializer_list<Attr> attrs = {});

  // send.cpp
  void send(header::MessageType t, header::MessageSubType st, noise::ConnectionState* ci, HostInfo& host,
            std::span<const uint8_t> payload, std::span<uint8_t, 12> nb, std::span<uint8_t> out);
  void sendTo(header::MessageType t, header::MessageSubType st, noise::ConnectionState* ci, HostInfo& host,
              const AddrPort& remote, std::span<const uint8_t> payload, std::span<uint8_t, 12> nb,
              std::span<uint8_t> out);
  // Seals and writes one message. `remote` null: the host's current remote, or its relays. The
  // payload may lie anywhere, also inside `out`; it is moved to its place and sealed in place.
  // `batch` non-null: a direct datagram is queued there (the caller flushes it while `out`
  // still holds the bytes) instead of written at once.
  void sendNoMetrics(header::MessageType t, header::MessageSubType st, noise::ConnectionState* ci, HostInfo& host,
                     const AddrPort* remote, std::span<const uint8_t> payload, std::span<uint8_t, 12> nb,
                     std::span<uint8_t> out, int q, udp::SendBatch* batch);
  // The next send counter; none once the tunnel's counters are used up (counted, logged once).
  std::optional<uint64_t> takeCounter(noise::ConnectionState& ci, const HostInfo& host, std::string_view exhausted);
  // Cached data packets, once their tunnel is up.
  void sendMessageNow(header::MessageType t, header::MessageSubType st, HostInfo& host, std::span<const uint8_t> p,
                      std::span<uint8_t, 12> nb, std::span<uint8_t> out);
  static scratch& threadScratch();

  // recv_error.cpp
  void handleRecvError(const AddrPort& addr, const header::H& h);
  void maybeSendRecvError(const AddrPort& addr, uint32_t index);
  void sendRecvError(const AddrPort& addr, uint32_t index);

  // The firewall and CA pool of this reload generation.
  void refresh(readerSnapshot& s) const;
  firewall::PeerView peerView(const HostInfo& h, const noise::ConnectionState& ci) const;

 public:
  // Owned parts, in dependency order (destroyed in reverse).
  std::unique_ptr<tun::Device> inside;
  std::vector<std::unique_ptr<udp::Conn>> sockets;
  std::unique_ptr<ConnSink> outsideSink;
  std::unique_ptr<pki::PKI> pki;

 private:
  mutable std::mutex fwMu;
  std::shared_ptr<firewall::Firewall> firewall_;  // guarded by fwMu; replaced whole on reload
  std::atomic<uint64_t> snapshotEpoch{1};         // bumped after firewall_ or the PKI changed

 public:
  std::unique_ptr<HostMap> hostMap;
  std::unique_ptr<Punchy> punchy;
  std::unique_ptr<ConnectionManager> connectionManager;
  std::unique_ptr<class Lighthouse> lightHouse;
  std::unique_ptr<MessageMetrics> messageMetrics;
  std::unique_ptr<HandshakeManager> handshakeManager;
  std::unique_ptr<RelayManager> relayManager;

  udp::Conn* outside = nullptr;
  std::atomic<size_t> liveSockets;  // sockets[0..liveSockets) are open and read
  const std::chrono::steady_clock::time_point createTime;
  PrefixSet myBroadcastAddrsTable;
  std::vector<Addr> myVpnAddrs;
  PrefixSet myVpnAddrsTable;
  std::vector<Prefix> myVpnNetworks;
  PrefixSet myVpnNetworksTable;
  const bool dropLocalBroadcast;
  const bool dropMulticast;
  int routines;
  std::atomic<bool> disconnectInvalid{true};
  std::atomic<bool> closed{false};
  std::atomic<uint32_t> tryPromoteEvery;
  std::atomic<uint32_t> reQueryEvery;
  std::atomic<int64_t> reQueryWait;  // nanoseconds
  std::atomic<RecvErrorConfig> sendRecvErrorConfig{RecvErrorConfig::kAlways};
  std::atomic<RecvErrorConfig> acceptRecvErrorConfig{RecvErrorConfig::kAlways};
  const std::string version;
  const Duration conntrackCacheTimeout;
  const Duration busyPoll;
  const Context ctx;
  std::vector<udp::Conn*> writers;  // writer i serves reader task i
  std::vector<tun::Queue*> readers;  // tun queue i serves reader task i

 private:
  std::mutex fatalMu;
  Error fatalErr;  // guarded by fatalMu; the first fatal error
  std::vector<std::thread> readerTasks;  // joined by Wait
  std::shared_ptr<metrics::Histogram> metricHandshakes;
  std::shared_ptr<metrics::Counter> cachedPacketsSent, cachedPacketsDropped;
  metrics::Registry& reg;
  // Sends cached data packets; made once so caching a packet copies a small function.
  CachedPacketCallback sendMessageNowCb;
  Logger l;
};

}  // namespace tovek::velmor
