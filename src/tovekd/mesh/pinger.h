// The latency pinger: its own small UDP protocol on port 4243 inside the overlay. Every 3 s it
// sends a timestamped probe to each room member, every member's pinger echoes probes back, and
// the time from sending to receiving the echo is the member's round-trip time. Probes travel
// through the engine like any other traffic, so an echo also proves the tunnel works.
//
// Probe datagram, exactly 9 bytes: kind (0x51 'Q' probe, 0x52 'R' echo), then the prober's send
// time as signed 64-bit big-endian nanoseconds since 1970-01-01 UTC. An echo is the probe with
// the kind changed, so only the prober's clock is ever used.
//
// Threads: Run is the reader and blocks until its context ends; it starts the sender thread
// and stops and joins it before returning. Stats may be called from any thread. Lock order:
// `mu` is a leaf; the target source is called with no lock of the pinger held (it takes the
// session's mutex).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/duration.h"
#include "common/error.h"
#include "velmor/util/netip.h"

namespace tovek::tovekd::mesh {

inline constexpr uint16_t kPingPort = 4243;
inline constexpr size_t kProbeSize = 9;
inline constexpr uint8_t kProbeKind = 'Q';
inline constexpr uint8_t kEchoKind = 'R';
inline constexpr std::chrono::seconds kProbeInterval{3};
inline constexpr int kBindAttempts = 25;
inline constexpr std::chrono::milliseconds kBindRetry{200};
// Distinct answering addresses remembered; a room is far smaller. Echoes from further addresses
// are ignored, so forged sources cannot grow the tables without bound.
inline constexpr size_t kMaxPeers = 1024;

using WallClock = std::chrono::system_clock;
using Targets = std::function<std::vector<velmor::Addr>()>;

// Settings with the production values as defaults; tests bind other ports and shorten waits.
struct PingerConfig {
  uint16_t port = kPingPort;
  int bindAttempts = kBindAttempts;
  Duration bindRetry = kBindRetry;
  Duration interval = kProbeInterval;
  // The clock probes are stamped with and echoes measured against.
  std::function<WallClock::time_point()> now = [] { return WallClock::now(); };
  // Called after each failed bind attempt (1-based), before the wait.
  std::function<void(int attempt, const Error&)> onBindFailure;
};

// The 9-byte wire form; one parser. nullopt for any other length.
struct Probe {
  uint8_t kind = 0;
  int64_t sentNanos = 0;  // since 1970-01-01 UTC
  static std::optional<Probe> Parse(std::span<const uint8_t> b);
  std::array<uint8_t, kProbeSize> Encode() const;
};

class Pinger {
 public:
  struct Stat {
    Duration rtt{0};           // 0 for an address never heard from
    WallClock::time_point seen;  // the zero time for an address never heard from
  };

  // Binds a UDP IPv4 socket to `local`, port config.port: up to bindAttempts times,
  // bindRetry apart, because the overlay address may not be on the interface yet right after
  // the engine started. Fails with the context's error when it ends while waiting, and with
  // "bind ping socket: %w" (the last bind error) after the last attempt.
  static Result<std::unique_ptr<Pinger>> ListenPinger(const Context& ctx, velmor::Addr local,
                                                      PingerConfig config = {});
  ~Pinger();
  Pinger(const Pinger&) = delete;
  Pinger& operator=(const Pinger&) = delete;

  // Answers probes and records echoes until `ctx` ends; meanwhile a sender thread probes the
  // addresses `targets` returns, at once and then every interval. Closes the socket before it
  // returns. Call once.
  void Run(const Context& ctx, Targets targets);

  // The latest round-trip time and echo arrival for `a`. Takes mu.
  Stat Stats(velmor::Addr a) const;
  // The bound address and port.
  velmor::AddrPort LocalAddr() const { return local_; }

 private:
  Pinger(int fd, int wakeFd, velmor::AddrPort local, PingerConfig config);

  void send(const Context& ctx, const Targets& targets);
  void handle(std::span<uint8_t> datagram, const sockaddr_in& from);
  void closeSocket();

  const PingerConfig config_;
  const velmor::AddrPort local_;
  int fd_;      // the UDP socket; closed by Run on its way out, or by the destructor
  int wakeFd_;  // eventfd: raised when the context ends, wakes the reader

  mutable std::mutex mu;
  std::unordered_map<velmor::Addr, Duration> rtt;               // guarded by mu
  std::unordered_map<velmor::Addr, WallClock::time_point> seen;  // guarded by mu
};

}  // namespace tovek::tovekd::mesh
