// The engine's UDP sockets: one `StdConn` per reader task, all on one port (SO_REUSEPORT).
//
// Receiving: `ListenOut` reads batches with recvmmsg into buffers allocated once and calls the
// callback per datagram; with UDP GRO one slot may hold a train of equal-sized datagrams, which
// is cut back into datagrams before the callback. The callback's bytes stay valid until it
// returns, except that the runtime may keep them until `onBatchEnd` (the slots are reused only by
// the next receive call), so it can collect decrypted packets and write them to tun in one batch.
//
// Sending: `WriteTo` sends one datagram; `WriteBatch` sends a caller-owned `SendBatch` with one
// sendmmsg, where consecutive datagrams to one destination of one size travel as a single UDP
// GSO message (gathered from the caller's buffers, no copy). GSO and GRO are probed when the
// socket is made and switched off for good if the system refuses them (the plain path).
//
// Threads: one task runs ListenOut (or calls TryReceive); any number of tasks may write at once
// (each with its own SendBatch). Close may come from any task and wakes ListenOut.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/logger.h"
#include "velmor/config/config.h"
#include "velmor/util/netip.h"

namespace tovek::velmor::udp {

// "use of closed network connection": ListenOut's end after Close (compare by identity).
const Error& ErrNetClosed();
// TryReceive on a socket that only receives by waiting (compare by identity).
const Error& ErrNotPollable();

inline constexpr size_t kMaxBatch = 64;         // datagrams per batched call
inline constexpr size_t kMaxDatagram = 9001;    // receive slot size without GRO
inline constexpr size_t kMaxGsoSegments = 64;   // datagrams per GSO message
inline constexpr size_t kMaxGsoBytes = 65000;   // payload bytes per GSO message

// Datagrams for one WriteBatch call; the caller owns the bytes until the call returns. Sized once;
// reused across calls by one task.
class SendBatch {
 public:
  explicit SendBatch(size_t capacity = kMaxBatch);
  // False when full.
  bool Add(std::span<const uint8_t> data, const AddrPort& to);
  size_t Size() const { return n_; }
  void Clear() { n_ = 0; }

 private:
  friend class StdConn;
  struct datagram {
    std::span<const uint8_t> data;
    AddrPort to;
  };
  std::vector<datagram> d_;
  size_t n_ = 0;
  // Scratch for the system call, one entry per message (at most one per datagram).
  std::vector<struct mmsghdr> msgs_;
  std::vector<struct iovec> iov_;
  std::vector<sockaddr_storage> names_;
  std::vector<std::array<uint8_t, 32>> ctrl_;
  std::vector<uint32_t> firstOf_;  // message -> its first datagram
};

struct Features {
  bool gso = true;  // try UDP_SEGMENT on send
  bool gro = true;  // try UDP_GRO on receive
};

class Conn {
 public:
  using ReadCallback = std::function<void(const AddrPort& from, std::span<uint8_t> datagram)>;
  virtual ~Conn() = default;
  // Runs until the socket is closed (ErrNetClosed) or a read fails. `onBatchEnd` (may be empty)
  // runs after the callbacks of every receive call.
  virtual Error ListenOut(const ReadCallback& cb, const std::function<void()>& onBatchEnd) = 0;
  // For a task that serves this socket beside other sources and waits on all of them at once: one
  // receive call that does not wait. Runs the callbacks for what was there (and onBatchEnd after
  // them when there was any) and returns the number of datagrams, 0 when nothing was waiting.
  // Sockets that cannot do it return ErrNotPollable (the default); ErrNetClosed after Close.
  virtual Result<size_t> TryReceive(const ReadCallback& cb, const std::function<void()>& onBatchEnd);
  // The descriptor to wait on (for reading) before TryReceive; -1 when the socket cannot be polled.
  // It also becomes readable when the socket is closed.
  virtual int PollFd() const { return -1; }
  virtual Error WriteTo(std::span<const uint8_t> b, const AddrPort& to) = 0;
  // Sends every datagram of the batch; a datagram the system refuses is skipped and the first
  // such error returned after the rest were sent. Does not clear the batch.
  virtual Error WriteBatch(SendBatch& b) = 0;
  virtual Result<AddrPort> LocalAddr() const = 0;
  virtual void ReloadConfig(const config::C& c) = 0;
  virtual Error Rebind() = 0;
  virtual bool SupportsMultipleReaders() const = 0;
  virtual Error Close() = 0;
};

class StdConn final : public Conn {
 public:
  ~StdConn() override;

  Error ListenOut(const ReadCallback& cb, const std::function<void()>& onBatchEnd) override;
  Result<size_t> TryReceive(const ReadCallback& cb, const std::function<void()>& onBatchEnd) override;
  int PollFd() const override { return sysFd_; }
  Error WriteTo(std::span<const uint8_t> b, const AddrPort& to) override;
  Error WriteBatch(SendBatch& b) override;
  Result<AddrPort> LocalAddr() const override;
  void ReloadConfig(const config::C& c) override;
  Error Rebind() override { return Error(); }
  bool SupportsMultipleReaders() const override { return true; }
  Error Close() override;

  bool GSO() const { return gso_.load(std::memory_order_relaxed); }
  bool GRO() const { return gro_; }
  int fd() const { return sysFd_; }
  // The nine SO_MEMINFO values; false when the query fails.
  bool MemInfo(std::array<uint32_t, 9>& out) const;

 private:
  friend Result<std::unique_ptr<StdConn>> NewListener(Logger l, Addr ip, uint16_t port, bool reusePort, int batch,
                                                      Features f);
  StdConn(int fd, bool isV4, Logger l, int batch);
  socklen_t sockaddrFor(const AddrPort& to, sockaddr_storage& out) const;
  Error listenOne(const ReadCallback& cb, const std::function<void()>& onBatchEnd);
  struct receiver;
  // One recvmmsg into r and the callbacks; with !wait, 0 when nothing was waiting.
  Result<size_t> receive(receiver& r, const ReadCallback& cb, const std::function<void()>& onBatchEnd, bool wait);
  // Fills b's messages from datagram `from` on; returns the number of messages.
  size_t plan(SendBatch& b, size_t from, bool gso) const;

  const int sysFd_;
  const bool isV4_;
  const Logger l_;
  const int batch_;
  std::atomic<bool> closed_{false};
  std::atomic<int> inflight_{0};  // calls inside a system call on sysFd_; Close waits for 0
  std::atomic<bool> gso_{false};
  bool gro_ = false;
  std::unique_ptr<receiver> rx_;  // TryReceive's buffers, made on its first call
};

// Opens a UDP socket of the address's family bound to ip:port. Errors: "unable to open socket: %w",
// "unable to set SO_REUSEPORT: %w", "unable to bind to socket: %w".
Result<std::unique_ptr<StdConn>> NewListener(Logger l, Addr ip, uint16_t port, bool reusePort, int batch,
                                             Features f = {});

// A function that updates the "udp.<i>.*" gauges from SO_MEMINFO of every socket. Registers no
// gauges (and does nothing) when the first socket does not answer the query.
std::function<void()> NewUDPStatsEmitter(const std::vector<StdConn*>& conns);

// Network change notifications: on Linux nothing to watch; Start never calls back.
class NetworkChangeMonitor {
 public:
  void Start(std::function<void()>) {}
};

}  // namespace tovek::velmor::udp
