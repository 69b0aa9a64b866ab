// The device used when tun.disabled is true: no system interface at all. Packets written to it
// are dropped, except ICMP echo requests, which it answers through its read queue (so a node
// without a tun device still answers pings over the overlay).
//
// Threads: any number of writers; Read blocks until a packet is queued or the device is closed.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "common/logger.h"
#include "velmor/config/config.h"
#include "velmor/tun/device.h"
#include "velmor/util/metrics.h"

namespace tovek::velmor::tun {

class DisabledTun final : public Device {
 public:
  DisabledTun(const config::C& c, Logger l, std::vector<Prefix> vpnNetworks);

  Result<size_t> Read(std::span<uint8_t> buf) override;
  Result<size_t> Write(std::span<const uint8_t> pkt) override;
  Error Close() override;
  Error Activate() override { return Error(); }
  const std::vector<Prefix>& Networks() const override { return vpnNetworks_; }
  std::string Name() const override { return "disabled"; }
  Gateways RoutesFor(const Addr&) const override { return {}; }
  bool SupportsMultiqueue() const override { return true; }
  Result<Queue*> NewMultiQueueReader() override { return static_cast<Queue*>(this); }

 private:
  const std::vector<Prefix> vpnNetworks_;
  const Logger l_;
  const size_t capacity_;
  std::shared_ptr<metrics::Counter> tx_;
  std::shared_ptr<metrics::Counter> rx_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::vector<uint8_t>> read_;  // guarded by mu_
  bool closed_ = false;                    // guarded by mu_
};

// Two-digit hex per byte followed by a blank, an extra blank after every eighth byte.
std::string HexDump(std::span<const uint8_t> b);

}  // namespace tovek::velmor::tun
