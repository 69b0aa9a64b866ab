// Path MTU toward the players: whether the underlay path to a player carries, unfragmented, the
// biggest overlay packets that may be sent to them. A sealed packet that is too big for the path
// leaves as IP fragments (or is dropped until the kernel learns the smaller MTU), and fragments
// are what NATs and firewalls lose first, so the status warns about such a player.
//
// What may be sent to a player is the overlay device's MTU (every program on this computer may
// send packets that big to them: a TCP flow sizes its segments from it) or, when bigger, the
// biggest copy the broadcast fan-out made for them recently (a multicast copy carries an extra
// header). The path's MTU is the kernel's view for the player's current underlay address, minus
// what a tunnel adds to every packet.
//
// Owner: the session (one PathMtuWatch); its methods are called by the status builder on any
// thread, never on the packet path.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <utility>

#include "common/error.h"
#include "common/ipc.h"
#include "velmor/header/header.h"
#include "velmor/hostmap/clock.h"
#include "velmor/noise/aead.h"
#include "velmor/util/netip.h"

namespace tovek::tovekd::mesh {

// What one tunnel adds to an overlay packet on the underlay: the outer IP header, the UDP header,
// the engine's header and the AEAD tag.
inline constexpr int kUDPHeader = 8;
inline constexpr int kTunnelOverheadV4 = 20 + kUDPHeader + int{velmor::header::kLen} + int{velmor::noise::kTagSize};
inline constexpr int kTunnelOverheadV6 = 40 + kUDPHeader + int{velmor::header::kLen} + int{velmor::noise::kTagSize};

// How long after the last fan-out copy bigger than the device's MTU the biggest of them counts.
inline constexpr std::chrono::seconds kSentMemory{60};

// The biggest overlay packet that crosses, unfragmented, an underlay path of MTU `pathMTU` toward
// `remote` (an IPv4-mapped address counts as IPv4, as the kernel sends it); 0 when none fits.
int OverlayMTU(int pathMTU, const velmor::Addr& remote);

// The kernel's MTU for the path to `remote`: the route's MTU, lowered by what the kernel learned
// from "fragmentation needed" answers. Sends nothing. Errors: "path mtu: <call>: <reason>".
Result<int> QueryPathMTU(const velmor::AddrPort& remote);

// The warning for one player, or none: the path carries `overlayMTU` and `largest` may be sent.
std::optional<ipc::MTUWarning> mtuWarning(int overlayMTU, int largest);

class PathMtuWatch {
 public:
  using Prober = std::function<Result<int>(const velmor::AddrPort&)>;

  // `tunMTU`: the overlay device's MTU. `probe` defaults to QueryPathMTU.
  explicit PathMtuWatch(int tunMTU, Prober probe = {}, const velmor::Clock& clock = velmor::SystemClock());

  // Remembers the biggest fan-out copies per player (as Fanout::TakeLargest hands them over);
  // zero sizes are ignored.
  void NoteSent(std::span<const std::pair<velmor::Addr, uint32_t>> largest);

  // The warning for the player at `peer`, reached directly at `remote`; none when the path is big
  // enough or its MTU cannot be read. Queries the kernel on every call.
  std::optional<ipc::MTUWarning> Check(const velmor::Addr& peer, const velmor::AddrPort& remote);

 private:
  struct Sent {
    uint32_t size = 0;
    std::chrono::steady_clock::time_point at;
  };

  const int tunMTU_;
  const Prober probe_;
  const velmor::Clock& clock_;
  std::mutex mu_;
  std::map<velmor::Addr, Sent> sent_;  // guarded by mu_; only copies bigger than tunMTU_
};

}  // namespace tovek::tovekd::mesh
