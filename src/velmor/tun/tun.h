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
#pragma once

#include <poll.h>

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

// One queue of the device. Owned by the Tun; handed out as a Queue*.
class TunFile final : public Queue {
 public:
  // Takes ownership of `fd` (non-blocking already).
  static Result<std::unique_ptr<TunFile>> New(int fd, bool vnet);
  ~TunFile() override;

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> pkt) override;
  Error Close() override;
  Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs, size_t offset, std::span<size_t> sizes) override;
  Error WriteBatch(std::span<const std::span<const uint8_t>> pkts) override;

  bool vnet() const { return vnet_; }
  // Packets read from the system that could not be used (malformed offload header or packet).
  uint64_t RxDropped() const { return rxDropped_.load(std::memory_order_relaxed); }
  // Large TCP segments read and split, and merged segment trains written (offloads at work).
  uint64_t RxSplit() const { return rxSplit_.load(std::memory_order_relaxed); }
  uint64_t TxMerged() const { return txMerged_.load(std::memory_order_relaxed); }

 private:
  TunFile(int fd, int shutdownFd, bool vnet);
  // Waits until the queue is ready for `events`; ErrFileAlreadyClosed when woken for shutdown.
  Error wait(short events);
  // One read of what the system hands out (with its header in vnet mode); blocking or not.
  Result<size_t> readRaw(std::span<uint8_t> buf, bool block);
  // Fills the segmenter from the system; false when nothing was waiting and !block.
  Result<bool> refill(bool block);
  Error writeIov(const struct iovec* iov, int n);

  const int fd_;
  const int shutdownFd_;
  const bool vnet_;
  std::atomic<bool> closed_{false};
  std::atomic<int> inflight_{0};  // calls inside a system call on fd_; Close waits for 0

  // Reader-only state (vnet mode): the last large packet and the cut through it.
  std::vector<uint8_t> rxBuf_;
  offload::Segmenter seg_;
  std::atomic<uint64_t> rxDropped_{0};
  std::atomic<uint64_t> rxSplit_{0};
  std::atomic<uint64_t> txMerged_{0};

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
  Error Close() override;
  Error Activate() override;
  const std::vector<Prefix>& Networks() const override { return vpnNetworks_; }
  std::string Name() const override { return name_; }
  Gateways RoutesFor(const Addr& a) const override;
  bool SupportsMultiqueue() const override { return true; }
  Result<Queue*> NewMultiQueueReader() override;

  bool Offloads() const { return offloads_; }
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
