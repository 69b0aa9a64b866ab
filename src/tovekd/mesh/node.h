// One running overlay engine as the service sees it: started from an `Options` document with the
// fan-out device factory, reloaded in place when the certificate, room or name changes, asked
// about the tunnel to a peer for the status, and stopped with its session.
//
// `Node` is the seam between the session code and the engine: the daemon starts nodes through a
// `NodeStarter` (the engine's `Start` in the service, a fake in tests). Owner: the session. Reload,
// CloseAllTunnels and Stop run with the daemon's operation mutex held (one at a time); Tunnel is
// called by the status builder on any thread, concurrently with them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include "common/error.h"
#include "common/logger.h"
#include "tovekd/mesh/velmor_options.h"
#include "velmor/tun/tun.h"
#include "velmor/util/netip.h"

namespace tovek::tovekd::mesh {

// The build version the engine is started with.
inline constexpr std::string_view kBuildVersion = "tovek2-dev";

// A detached view of one established tunnel.
struct TunnelRoute {
  velmor::AddrPort remote;  // the current underlay address; invalid when none
  size_t relays = 0;        // relays the tunnel runs through
};

class Node {
 public:
  virtual ~Node() = default;

  // Renders `o` and pushes it into the running engine. Render errors come back unchanged, and so
  // do the store's reload errors; on failure the engine keeps its previous settings.
  virtual Error Reload(const Options& o) = 0;
  // The established tunnel to `vpnAddr` (pending handshakes do not count); nullopt when none.
  virtual std::optional<TunnelRoute> Tunnel(velmor::Addr vpnAddr) const = 0;
  // Closes every tunnel, or every one except those to lighthouses.
  virtual void CloseAllTunnels(bool excludeLighthouses) = 0;
  // Stops the engine: tunnels, sockets and the tun device close. Once; nothing else is called
  // afterwards.
  virtual void Stop() = 0;
};

// Starts an engine with the logger (already carrying component=velmor), the device factory and the
// options. Errors: the render error unchanged, "load velmor config: %w", "start velmor: %w".
using NodeStarter =
    std::function<Result<std::unique_ptr<Node>>(Logger, velmor::tun::DeviceFactory, const Options&)>;

// The engine's node: renders the document, loads it into a configuration store, builds the engine
// with `Main` and starts it. Blocks until the device is up and the engine's tasks run.
Result<std::unique_ptr<Node>> Start(Logger l, velmor::tun::DeviceFactory f, const Options& o);

}  // namespace tovek::tovekd::mesh
