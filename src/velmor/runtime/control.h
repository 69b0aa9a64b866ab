// The handle through which the service drives one engine: start, stop, re-bind the sockets,
// report one peer's tunnel, close every tunnel.
//
// Built by `Main` in the ready state; an engine runs at most once (ready -> running -> stopping
// -> stopped). `stateLock` serialises Start, Stop and RebindUDPServer; Stop releases it while it
// cancels the engine and closes tunnels, so a second Stop (the fatal-error path) sees
// "stopping" and returns. Other operations may be called from any thread at any time.
// Destroying the Control stops the engine and joins every task it started; the configuration
// store given to `Main` must outlive it (its reload hooks point into the engine).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/logger.h"
#include "velmor/cert/cert.h"
#include "velmor/runtime/interface.h"
#include "velmor/util/netip.h"

namespace tovek::velmor {

// A detached copy of one tunnel.
struct ControlHostInfo {
  std::vector<Addr> VpnAddrs;
  uint32_t LocalIndex = 0;
  uint32_t RemoteIndex = 0;
  std::vector<AddrPort> RemoteAddrs;
  std::shared_ptr<const cert::Certificate> Cert;  // null without a peer certificate
  uint64_t MessageCounter = 0;
  AddrPort CurrentRemote;  // invalid when the tunnel has no direct path
  std::vector<Addr> CurrentRelaysToMe;
  std::vector<Addr> CurrentRelaysThroughMe;

  // {"vpnAddrs":[..],"localIndex":..,"remoteIndex":..,"remoteAddrs":[..],"cert":..,
  //  "messageCounter":..,"currentRemote":"..","currentRelaysToMe":[..],"currentRelaysThroughMe":[..]}
  std::string MarshalJSON() const;
};

ControlHostInfo copyHostInfo(const HostInfo& h, const std::vector<Prefix>& preferredRanges);

// Errors of Start, compared by identity.
extern const Error ErrAlreadyStarted;  // "velmor is already started"
extern const Error ErrCannotRestart;   // "velmor cannot be restarted"
extern const Error ErrStateInvalid;    // "velmor state is invalid"

class Control {
 public:
  enum State : int { kReady = 1, kRunning = 2, kStopping = 3, kStopped = 4 };

  // What Main hands over; the tasks already running (handshake manager, statistics) are joined
  // when the Control goes.
  struct Parts {
    std::unique_ptr<Interface> f;
    Logger l;
    Context ctx = Context::Background();
    CancelFunc cancel;
    std::function<void()> sshStart;  // empty unless sshd.enabled
    std::function<void()> statsStart;
    std::function<void()> dnsStart;
    std::function<void()> lighthouseStart;
    std::function<void(std::function<void()>)> networkChangeStart;
    std::function<void(const Context&)> connectionManagerStart;
    std::vector<std::thread> tasks;
  };
  explicit Control(Parts p);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // Activates the interface, starts the engine's tasks and the readers. Errors: ErrAlreadyStarted,
  // ErrCannotRestart, ErrStateInvalid, or the activation error (the engine is then stopped).
  Error Start();
  // Returns once the interface is closed; close errors are logged. Any thread.
  void Stop();
  // Running engines only: re-binds the socket, sends a lighthouse update now, and makes every
  // tunnel re-query its peer with its next packet.
  void RebindUDPServer();
  // The tunnel (pending: the handshaking one) to `vpnAddr`, without promoting its remote.
  std::optional<ControlHostInfo> GetHostInfoByVpnAddr(const Addr& vpnAddr, bool pending);
  // Sends a close-tunnel message over every tunnel (lighthouses' kept when excluded) and tears
  // them down, relaying tunnels last. Returns how many were closed.
  int CloseAllTunnels(bool excludeLighthouses);
  // A copy per primary tunnel (by address) or per tunnel (by index); for diagnostics.
  std::vector<ControlHostInfo> listHostMapHosts(bool pending) { return listHosts(pending, false); }
  std::vector<ControlHostInfo> listHostMapIndexes(bool pending) { return listHosts(pending, true); }

  int state() const;
  Interface& GetInterface() { return *f; }

 private:
  void spawn(std::function<void()> fn);
  std::vector<ControlHostInfo> listHosts(bool pending, bool byIndex);

  mutable std::mutex stateLock;
  int state_ = kReady;  // guarded by stateLock
  std::unique_ptr<Interface> f;
  Logger l;
  Context ctx;
  CancelFunc cancel;
  std::function<void()> sshStart;
  std::function<void()> statsStart;
  std::function<void()> dnsStart;
  std::function<void()> lighthouseStart;
  std::function<void(std::function<void()>)> networkChangeStart;
  std::function<void(const Context&)> connectionManagerStart;
  std::mutex tasksMu;
  std::vector<std::thread> tasks;  // guarded by tasksMu; joined by the destructor
};

}  // namespace tovek::velmor
