// The engine's view of a tun device: the seam between the packet path and the system (or a fake
// in tests, or the service's broadcast fan-out wrapped around the real device).
//
// A `Queue` is one reader-writer-closer of a device. Each reader task owns one queue and is the
// only caller of its read operations; writes may come from several tasks at once. `Device` is the
// first queue plus the device-wide operations.
//
// Batched I/O: `ReadBatch` and `WriteBatch` move many packets per call. Every packet in a batch
// sits at a fixed `offset` inside its caller-owned buffer, so the caller can write a header in
// front and a tag behind it (seal in place) without copying. On a device opened with offloads one
// system call may carry many packets: a large TCP segment read from the system is split into
// wire-sized segments, and in-order TCP segments written in one batch are merged back.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "velmor/tun/routes.h"
#include "velmor/util/netip.h"

namespace tovek::velmor::tun {

// "file already closed": every read or write on a closed device. The packet path ends its loop on
// it (compare by identity).
const Error& ErrFileAlreadyClosed();

class Queue {
 public:
  virtual ~Queue() = default;

  // One whole IP packet from the system, no header in front. Blocks until one is there or the
  // device is closed (ErrFileAlreadyClosed). A packet larger than `buf` is cut to its size.
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Hands one whole IP packet to the system.
  virtual Result<size_t> Write(std::span<const uint8_t> pkt) = 0;
  virtual Error Close() = 0;

  // Reads at least one packet (blocking like Read) and at most bufs.size(). Packet i is placed at
  // bufs[i].subspan(offset) and its length stored in sizes[i] (sizes.size() >= bufs.size()).
  // Returns the number of packets. Every buffer must hold offset + the largest packet the device
  // hands out (its MTU). Only the queue's reader calls it. The default reads one packet.
  virtual Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs, size_t offset,
                                   std::span<size_t> sizes);
  // Writes every packet of the batch, in order. A packet the system refuses is counted and skipped
  // so one bad packet does not lose the batch; the first such error is returned after the rest
  // were written. The default writes them one by one.
  virtual Error WriteBatch(std::span<const std::span<const uint8_t>> pkts);

  // For a task that serves this queue beside other sources and waits on all of them at once:
  // ReadBatch that returns 0 instead of waiting when nothing is there. Queues that cannot do it
  // return ErrNotPollable (the default), and the caller keeps a task of its own on ReadBatch.
  virtual Result<size_t> TryReadBatch(std::span<const std::span<uint8_t>> bufs, size_t offset,
                                      std::span<size_t> sizes);
  // Descriptors to wait on (for reading) before TryReadBatch: readable when a packet may be
  // there and when the queue is closed. Both -1 when the queue cannot be polled.
  virtual std::array<int, 2> PollFds() const { return {-1, -1}; }
};

// TryReadBatch on a queue that only reads by waiting (compare by identity).
const Error& ErrNotPollable();

class Device : public Queue {
 public:
  // Configures and brings up the interface; once, when the engine starts.
  virtual Error Activate() = 0;
  // The node's overlay networks (own address with prefix length).
  virtual const std::vector<Prefix>& Networks() const = 0;
  virtual std::string Name() const = 0;
  // The gateways for an address outside the overlay networks; empty when none. Lock-free.
  virtual Gateways RoutesFor(const Addr& a) const = 0;
  virtual bool SupportsMultiqueue() const = 0;
  // An additional queue of the same device for a further reader task. The device keeps ownership
  // (it closes every queue on Close); the pointer lives as long as the device.
  virtual Result<Queue*> NewMultiQueueReader() = 0;
};

}  // namespace tovek::velmor::tun
