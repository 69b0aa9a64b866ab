// The Linux tun device: /dev/net/tun queues, interface ioctls, addresses and routes through
// rtnetlink, the configured routes with their ECMP gateways, and the system-route watcher.
//
// Threads: each queue is read by one reader task; writes may come from any task. Routes and the
// route tree are published whole (RoutesFor takes no lock). Set-up (Activate), reloads (config
// callback) and the route watcher serialise on their own locks. Lock order: readersMu, then
// netMu, then systemMu.
//
// Offloads: with tun.offload (default true) the device is opened with a virtio-net header and
// checksum and TCP segmentation offloads, so one read may carry a large TCP segment (split here)
// and a batched write merges in-order TCP segments. When the kernel refuses the offloads the
// queue keeps the header with offloads off; with tun.offload false it is the plain path.
//
// Modes (tun.mode): "tun", a point-to-point IP device, or "tap", an Ethernet device for programs
// that only use broadcast-capable interfaces. A tap keeps the random address the system gave it;
// every overlay address sits behind ethernet::kOverlayMac, and the queues answer the system's ARP
// and neighbour solicitations for them themselves, so the engine sees IP packets only in both
// modes. With offloads the virtio-net header precedes the Ethernet header and its offsets count
// from the frame start.
#pragma once

#include <poll.h>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/logger.h"
#include "velmor/config/config.h"
#include "velmor/tun/device.h"
#include "velmor/tun/ethernet.h"
#include "velmor/tun/netlink.h"
#include "velmor/tun/offload.h"
#include "velmor/tun/routes.h"
#include "velmor/util/prefix_table.h"
#include "velmor/util/published_ptr.h"

namespace tovek::velmor::tun {

// "could not set tun device name: %s because %s"
class NameError final : public ErrorBase {
 public:
  NameError(std::string name, Error underlying) : Name(std::move(name)), Underlying(std::move(underlying)) {}
  std::string Message() const override;
  Error Unwrap() const override { return Underlying; }
  const std::string Name;
  const Error Underlying;
};

inline constexpr size_t kMaxBatch = 64;  // packets per batched read or write call

class Tun;

// One queue of the device. Owned by the Tun; handed out as a Queue*.
class TunFile final : public Queue {
 public:
  // Takes ownership of `fd` (non-blocking already). `tap` is the device of a tap queue (it answers
  // address resolution for the device's addresses), nullptr for a tun queue.
  static Result<std::unique_ptr<TunFile>> New(int fd, bool vnet, const Tun* tap = nullptr);
  ~TunFile() override;

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> pkt) override;
  Error Close() override;
  Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs, size_t offset, std::span<size_t> sizes) override;
  Error WriteBatch(std::span<const std::span<const uint8_t>> pkts) override;
  Result<size_t> TryReadBatch(std::span<const std::span<uint8_t>> bufs, size_t offset,
                              std::span<size_t> sizes) override;
  std::array<int, 2> PollFds() const override { return {fd_, shutdownFd_}; }

  bool vnet() const { return vnet_; }
  // Packets read from the system that could not be used (malformed offload header or packet).
  uint64_t RxDropped() const { return rxDropped_.load(std::memory_order_relaxed); }
  // Large TCP segments read and split, and merged segment trains written (offloads at work).
  uint64_t RxSplit() const { return rxSplit_.load(std::memory_order_relaxed); }
  uint64_t TxMerged() const { return txMerged_.load(std::memory_order_relaxed); }
  // ARP requests and neighbour solicitations this tap queue answered itself.
  uint64_t LinkAnswered() const { return linkAnswered_.load(std::memory_order_relaxed); }

 private:
  TunFile(int fd, int shutdownFd, bool vnet, const Tun* tap);
  // Waits until the queue is ready for `events`; ErrFileAlreadyClosed when woken for shutdown.
  Error wait(short events);
  // ReadBatch's body; with !block the first read does not wait either.
  Result<size_t> readBatch(std::span<const std::span<uint8_t>> bufs, size_t offset, std::span<size_t> sizes,
                           bool block);
  // One read of what the system hands out (with its header in vnet mode); blocking or not.
  Result<size_t> readRaw(std::span<uint8_t> buf, bool block);
  Result<size_t> readRawV(const struct iovec* iov, int iovcnt, bool block);
  // Fills the segmenter from the system; false when nothing was waiting and !block.
  Result<bool> refill(bool block);
  Error writeIov(const struct iovec* iov, int n);
  // Tap, plain path: one frame, its header into rxEth_ and its body into `buf`; returns the body's
  // length, 0 when nothing was waiting and !block. Frames not for the engine are handled here.
  Result<size_t> readFrame(std::span<uint8_t> buf, bool block);
  // Tap: true when the frame is not an IP packet for the engine; answers what is to be answered.
  bool takeLinkFrame(ethernet::Header h, std::span<const uint8_t> body);

  const int fd_;
  const int shutdownFd_;
  const bool vnet_;
  const Tun* const tap_;
  std::atomic<bool> closed_{false};
  std::atomic<int> inflight_{0};  // calls inside a system call on fd_; Close waits for 0

  // Reader-only state (vnet mode): the last large packet and the cut through it.
  std::vector<uint8_t> rxBuf_;
  offload::Segmenter seg_;
  std::atomic<uint64_t> rxDropped_{0};
  std::atomic<uint64_t> rxSplit_{0};
  std::atomic<uint64_t> txMerged_{0};
  std::atomic<uint64_t> linkAnswered_{0};
  std::array<uint8_t, ethernet::kHeaderLen> rxEth_{};  // reader-only: header of a plain tap read
  // Reader-only: an answer to the system, behind an empty virtio-net header in vnet mode.
  std::array<uint8_t, offload::kVnetHdrLen + ethernet::kNeighborAdvertLen> reply_{};

  std::mutex writeMu_;  // guards the batch write scratch below
  offload::Coalescer coalescer_{kMaxBatch};
  std::vector<struct iovec> iov_;  // guarded by writeMu_
};

class Tun final : public Device {
 public:
  // Opens the device (newTun). `multiqueue` asks for a device that may get further queues.
  static Result<std::unique_ptr<Tun>> New(config::C& c, Logger l, std::vector<Prefix> vpnNetworks, bool multiqueue);
  ~Tun() override;

  Result<size_t> Read(std::span<uint8_t> buf) override { return first()->Read(buf); }
  Result<size_t> Write(std::span<const uint8_t> pkt) override { return first()->Write(pkt); }
  Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs, size_t offset, std::span<size_t> sizes) override {
    return first()->ReadBatch(bufs, offset, sizes);
  }
  Error WriteBatch(std::span<const std::span<const uint8_t>> pkts) override { return first()->WriteBatch(pkts); }
  Result<size_t> TryReadBatch(std::span<const std::span<uint8_t>> bufs, size_t offset,
                              std::span<size_t> sizes) override {
    return first()->TryReadBatch(bufs, offset, sizes);
  }
  std::array<int, 2> PollFds() const override { return firstFile_->PollFds(); }
  Error Close() override;
  Error Activate() override;
  const std::vector<Prefix>& Networks() const override { return vpnNetworks_; }
  std::string Name() const override { return name_; }
  Gateways RoutesFor(const Addr& a) const override;
  bool SupportsMultiqueue() const override { return true; }
  Result<Queue*> NewMultiQueueReader() override;

  bool Offloads() const { return offloads_; }
  // tun.mode "tap": an Ethernet device (see the file comment).
  bool IsTap() const { return tap_; }
  // The tap's own address, as the system gave it (the destination of every frame written).
  const ethernet::Mac& HostMac() const { return hostMac_; }
  // Whether a tap answers address resolution for `a`: an address the device routes into the
  // overlay (its networks, routes, unsafe and system-learned routes), other than its own.
  bool Answers(const Addr& a) const;
  const TunFile& FirstQueue() const { return *firstFile_; }
  int MaxMTU() const { return maxMTU_.load(); }
  int DefaultMTU() const { return defaultMTU_.load(); }
  std::shared_ptr<const std::vector<Route>> Routes() const { return routes_.Load(); }

 private:
  Tun(config::C& c, Logger l, std::vector<Prefix> vpnNetworks);
  TunFile* first() const { return firstFile_; }
  Error reload(bool initial);
  Error setDefaultRoute(const Prefix& cidr);
  Error addRoutes(bool logErrors);
  void removeRoutes(const std::vector<Route>& routes);
  Error addIPs();
  Error setMTU(int mtu);
  RouteSpec specFor(const Route& r) const;
  void watchRoutes();
  void handleRouteUpdate(Netlink& nl, const RouteUpdate& u);

  config::C& c_;
  const Logger l_;
  const std::vector<Prefix> vpnNetworks_;
  std::string name_;
  bool offloads_ = false;
  bool vnet_ = false;
  bool tap_ = false;
  ethernet::Mac hostMac_{};

  std::mutex readersMu_;
  std::vector<std::unique_ptr<TunFile>> readers_;  // guarded by readersMu_; [0] is the first queue
  TunFile* firstFile_ = nullptr;                   // readers_[0], fixed after New
  bool closed_ = false;                            // guarded by readersMu_

  std::atomic<int> maxMTU_{0};
  std::atomic<int> defaultMTU_{0};
  int txQueueLen_ = 500;
  bool useSystemRoutes_ = false;
  int useSystemRoutesBufferSize_ = 0;

  std::mutex netMu_;  // serialises Activate, reload and their system calls
  int deviceIndex_ = 0;               // guarded by netMu_
  int ioctlFd_ = -1;                  // guarded by netMu_
  std::optional<Netlink> nl_;         // guarded by netMu_
  bool activated_ = false;            // guarded by netMu_

  PublishedPtr<std::vector<Route>> routes_;          // stored with netMu_ held
  PublishedPtr<PrefixTable<Gateways>> routeTree_;    // stored with systemMu_ held

  std::mutex systemMu_;
  std::map<Prefix, Gateways> routesFromSystem_;  // guarded by systemMu_

  int routeStopFd_ = -1;  // eventfd that ends the watcher (routeChan)
  std::jthread watcher_;

  // The reload callback outlives the device inside the configuration store; it reaches the
  // device only through this cell, which the destructor clears.
  struct reloadCell {
    std::mutex mu;
    Tun* t = nullptr;  // guarded by mu
  };
  std::shared_ptr<reloadCell> reloadCell_;
};

// Makes the engine's device: (configuration, logger, this node's overlay networks, routines).
using DeviceFactory =
    std::function<Result<std::unique_ptr<Device>>(config::C&, Logger, std::vector<Prefix>, int)>;

// A disabledTun when tun.disabled is true, else a Tun (multi-queue when routines > 1).
Result<std::unique_ptr<Device>> NewDeviceFromConfig(config::C& c, Logger l, std::vector<Prefix> vpnNetworks,
                                                    int routines);

}  // namespace tovek::velmor::tun
