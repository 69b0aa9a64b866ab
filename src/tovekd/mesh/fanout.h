// The broadcast fan-out: LAN games find each other with UDP broadcasts, which the overlay cannot
// carry, so every broadcast datagram this computer sends into the overlay interface is copied
// once per room member, each copy addressed to that member, and handed to the engine as ordinary
// unicast traffic. Multicast copies keep their group and travel wrapped (multicast.h); the
// device unwraps those it receives.
//
// 1. engine reads the wrapped device  2. Expand: pass, swallow or copies (fragments of a broadcast
// are held until their datagram is whole, then every fragment is copied; a limited broadcast or a
// game multicast also goes to the LAN sender once)  3. copies queue in `pending` and come out one
// per read.
// Owner: the session (one Fanout); the fanoutDevice belongs to the engine. Threads:
// Read/ReadBatch/Expand run only on the engine's single tun reader task (the device refuses
// multi-queue), so `pending`, the fragment collector and the LAN state have no lock; SetPeers and
// SetTunnelLookup run on the session's tasks and publish their values whole; Forwarded and
// LanForwarded are read by the status builder.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/logger.h"
#include "tovekd/mesh/fragment_collector.h"
#include "tovekd/mesh/lan_broadcast.h"
#include "tovekd/mesh/multicast.h"
#include "tovekd/mesh/udp_datagram.h"
#include "velmor/hostmap/clock.h"
#include "velmor/tun/tun.h"
#include "velmor/util/netip.h"
#include "velmor/util/published_ptr.h"

namespace tovek::tovekd::mesh {

using velmor::Addr;
using velmor::Prefix;

// 255.255.255.255
inline const Addr kLimitedBroadcast = Addr::V4(255, 255, 255, 255);

// The prefix's network address with every host bit set (10.1.2.0/24 -> 10.1.2.255; a /32 gives
// the address itself). IPv4 only: an invalid address for anything else.
Addr Broadcast(const Prefix& p);

// The outcome of Expand for one packet.
enum class Expansion {
  Pass,    // not a broadcast for the fan-out: hand the packet on unchanged
  Copies,  // hand on the copies instead (none: the packet is swallowed)
};

class Fanout {
 public:
  // NewFanout: `network` and `local` must be IPv4. No targets, counters 0. `lan` (may be null:
  // no LAN copies) receives every limited broadcast that is fanned out; `clock` times the
  // fragments held for a whole datagram.
  Fanout(const Prefix& network, Addr local, Logger log, std::unique_ptr<LanSender> lan = nullptr,
         const velmor::Clock& clock = velmor::SystemClock());

  // Replaces the targets with `peers` minus the local address, order kept.
  void SetPeers(std::span<const Addr> peers);
  // How to find a target's current underlay address (invalid: no direct tunnel). A target whose
  // tunnel runs inside the LAN network hears a limited broadcast's LAN copy, so it gets no
  // overlay copy of it as well (a game would list the sender twice). Looked up on the tun
  // reader task at most every kLanRefresh while limited broadcasts flow; none set: every
  // target gets its overlay copy.
  using TunnelLookup = std::function<velmor::AddrPort(Addr)>;
  void SetTunnelLookup(TunnelLookup f);
  // Broadcasts fanned out to at least one target.
  uint64_t Forwarded() const { return forwarded_.load(std::memory_order_relaxed); }
  // Limited broadcasts also sent on the LAN interface.
  uint64_t LanForwarded() const { return lanForwarded_.load(std::memory_order_relaxed); }
  // The biggest copy handed on for each target since the last call (0: none), in target order;
  // resets them. For the path MTU check; any thread.
  std::vector<std::pair<Addr, uint32_t>> TakeLargest();

  // The fan-out decision for one outgoing packet. On Copies, `out` is resized to one copy per
  // target (its vectors are reused while the number of targets stays the same). Packets that do
  // not qualify pass, malformed ones included. A fragment of a broadcast is swallowed while its
  // datagram is incomplete (and for good when it expires or a fragment is bad); the fragment
  // that completes it yields every fragment once per target, target by target in offset order.
  // Thread: the engine's tun reader task only.
  Expansion Expand(std::span<const uint8_t> pkt, std::vector<std::vector<uint8_t>>& out);

  // What the device does with a packet the engine writes: multicast copies from room members come
  // out of their wrapping. Any thread.
  Unwrapped Unwrap(std::span<const uint8_t> pkt, std::span<const uint8_t>& inner) const;

  // A factory that calls `f` (the engine's own tun factory when empty) and wraps what it returns
  // into the fan-out device; `f`'s error passes unchanged. The Fanout must outlive the device.
  velmor::tun::DeviceFactory Wrap(velmor::tun::DeviceFactory f);

  Addr local() const { return local_; }
  Addr broadcast() const { return broadcast_; }
  const Logger& log() const { return log_; }
  LanSender* lan() const { return lan_.get(); }

 private:
  // Copies of the datagram `frags` (offset order) to every target, and its LAN copy.
  Expansion expandDatagram(std::span<const std::span<const uint8_t>> frags, std::vector<std::vector<uint8_t>>& out);
  // Copies of a multicast datagram: every packet as sent, wrapped, to every target; a game group
  // also goes to the LAN.
  Expansion expandMulticast(std::span<const std::span<const uint8_t>> frags, std::vector<std::vector<uint8_t>>& out);
  // Sends a limited broadcast to the LAN; the targets that heard it there (none when it was
  // not sent).
  std::span<const Addr> sendToLan(const UdpDatagram& d, const std::vector<Addr>& peers);

  // The targets, and per target the biggest copy since the last TakeLargest: raised by the tun
  // reader (relaxed, one update per target and datagram), taken by the status builder.
  struct Targets {
    std::vector<Addr> addrs;
    std::unique_ptr<std::atomic<uint32_t>[]> largest;  // addrs.size() entries
    void noteSent(size_t i, size_t size) const;
  };

  const Addr local_;
  const Addr broadcast_;
  const std::set<uint16_t> ignore_;
  std::mutex peersMu_;  // one SetPeers at a time (roster loop, room switch)
  velmor::PublishedPtr<Targets> peers_;            // stored with peersMu_ held
  velmor::PublishedPtr<TunnelLookup> lookup_;      // stored with peersMu_ held
  std::atomic<uint64_t> forwarded_{0};
  std::atomic<uint64_t> lanForwarded_{0};
  const Logger log_;
  const std::unique_ptr<LanSender> lan_;
  const velmor::Clock& clock_;
  // The tun reader task's.
  FragmentCollector fragments_;
  std::vector<Addr> lanNeighbours_;  // targets whose tunnel runs inside neighboursNet_
  Prefix neighboursNet_;
  std::chrono::steady_clock::time_point neighboursAt_;
};

// Rewrites the IPv4 destination of a UDP packet with header length `hl` to `target`, fixing the
// header checksum and (unless the sender used none) the UDP checksum. Nothing else changes.
// `pkt` must hold at least hl + 8 bytes.
void rewriteDst(std::span<uint8_t> pkt, size_t hl, Addr target);

// RFC 1071 checksum; the pseudo-header sum of an IPv4 UDP packet (addresses, protocol 17, UDP
// length as packet length minus header length).
uint16_t checksum(std::span<const uint8_t> b);
uint64_t pseudoHeaderSum(std::span<const uint8_t> pkt, size_t hl);

// Routes 255.255.255.255/32 into `dev` with the system's "ip" program. Error:
// "ip route: <command error>: <its output>".
Error addBroadcastRoutes(const std::string& dev);

// The engine's device as seen through the fan-out.
class fanoutDevice final : public velmor::tun::Device {
 public:
  fanoutDevice(std::unique_ptr<velmor::tun::Device> d, Fanout& f) : Device_(std::move(d)), f_(f) {}

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs, size_t offset, std::span<size_t> sizes) override;
  // Multicast copies from room members are written unwrapped; other wrapped packets are dropped.
  Result<size_t> Write(std::span<const uint8_t> pkt) override;
  Error WriteBatch(std::span<const std::span<const uint8_t>> pkts) override;
  Error Close() override { return Device_->Close(); }
  Error Activate() override;
  const std::vector<Prefix>& Networks() const override { return Device_->Networks(); }
  std::string Name() const override { return Device_->Name(); }
  velmor::tun::Gateways RoutesFor(const Addr& a) const override { return Device_->RoutesFor(a); }
  // One reader only: `pending` belongs to it.
  bool SupportsMultiqueue() const override { return false; }
  Result<velmor::tun::Queue*> NewMultiQueueReader() override { return Device_->NewMultiQueueReader(); }

  velmor::tun::Device& wrapped() { return *Device_; }

 private:
  // Moves the next pending copy into `buf`; its length.
  size_t takePending(std::span<uint8_t> buf);

  std::unique_ptr<velmor::tun::Device> Device_;
  Fanout& f_;
  // Copies not yet handed to the engine: pending_[next_, count_). The vectors are reused.
  std::vector<std::vector<uint8_t>> pending_;
  size_t next_ = 0;
  size_t count_ = 0;
  std::vector<std::vector<uint8_t>> expand_;  // Expand's output during ReadBatch
};

}  // namespace tovek::tovekd::mesh
