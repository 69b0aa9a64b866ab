/*
 * Opens a Linux tun or tap device, moves IP packets through its queues, and keeps the device's
 * addresses, MTU and routes in line with the configuration. Tun::New opens the first queue and
 * parses the routes, and Activate then brings the interface up; until that succeeds, a reload only
 * publishes values. Packets read with offloads enabled pass from readRaw through refill into the
 * segmenter, while batch writes pass through the coalescer into writeIov. On a tap, Ethernet
 * headers are stripped and added here, and address resolution requests are answered on the read
 * path. The route table is an immutable snapshot, rebuilt by reload and by the route watcher under
 * systemMu_ and read by RoutesFor and Answers.
 */
#include "velmor/tun/tun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <linux/rtnetlink.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "velmor/tun/disabled_tun.h"
#include "velmor/util/contextual_error.h"

namespace tovek::velmor::tun {

// One shared instance, so that callers can recognise a closed queue by comparing with it;
// WriteBatch does this to stop early instead of trying the remaining packets.
const Error& ErrFileAlreadyClosed() {
  static const Error e = Error::Sentinel("file already closed");
  return e;
}

std::string NameError::Message() const {
  return fmt::format("could not set tun device name: {} because {}", Name, Underlying.Message());
}

// Default batch operations for devices without their own (fakes, wrappers).
Result<size_t> Queue::ReadBatch(std::span<const std::span<uint8_t>> bufs, size_t offset, std::span<size_t> sizes) {
  // Delivers at most one packet per call, placed at `offset`. With a 1500-byte buffer and offset
  // 16, Read gets the last 1484 bytes. Missing buffers or sizes, or an offset beyond the buffer,
  // give 0 without reading.
  if (bufs.empty() || sizes.empty() || bufs[0].size() < offset) return size_t{0};
  auto n = Read(bufs[0].subspan(offset));
  if (!n) return n.error();
  sizes[0] = *n;
  return size_t{1};
}

// Distinguishes a queue that cannot be read without blocking from one that is merely empty, for
// which TunFile::TryReadBatch returns 0.
const Error& ErrNotPollable() {
  static const Error e = Error::Sentinel("queue cannot be polled");
  return e;
}

Result<size_t> Queue::TryReadBatch(std::span<const std::span<uint8_t>>, size_t, std::span<size_t>) {
  return ErrNotPollable();
}

// A failed packet does not stop the batch: the remaining ones are still written, and the first
// error is returned at the end.
Error Queue::WriteBatch(std::span<const std::span<const uint8_t>> pkts) {
  Error first;
  for (const auto& p : pkts) {
    auto n = Write(p);
    if (!n && !first) first = n.error();
  }
  return first;
}

namespace {

constexpr const char* kTunPath = "/dev/net/tun";
// Room for the largest read in one piece: offload header, Ethernet header (used on a tap only) and
// a packet of maximum size. A packet device discards whatever does not fit in the read buffer, so
// a smaller buffer would cut packets short.
constexpr size_t kRxBufSize = offload::kVnetHdrLen + ethernet::kHeaderLen + offload::kMaxPacket;

Error errnoErr(int err) { return Error::New(ErrnoText(err)); }

// What the system answers a tun write that is not an IP packet; a tap has no type to put on it.
const Error& errNotIP() {
  static const Error e = Error::Sentinel("write: invalid argument");
  return e;
}

// tun.mode: true for "tap"; anything but "tun" and "tap" is refused.
Result<bool> tapMode(const config::C& c) {
  std::string mode = c.GetString("tun.mode", "tun");
  if (mode != "tun" && mode != "tap") return Errorf("tun.mode must be \"tun\" or \"tap\", not {}", Quote(mode));
  return mode == "tap";
}

// Creates the device node when the path is missing, as can happen in a minimal container. Other
// open errors, such as a lack of permission, are returned unchanged, because making a node would
// not cure them.
Result<int> openTunFile() {
  int fd = ::open(kTunPath, O_RDWR | O_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno != ENOENT) return errnoErr(errno);
  std::error_code ec;
  std::filesystem::create_directories("/dev/net", ec);
  if (ec) return Errorf("/dev/net/tun doesn't exist, failed to mkdir -p /dev/net: {}", ErrnoText(ec.value()));
  ::chmod("/dev/net", 0755);
  // Character device 10:200 is the number Linux assigns to tun; the node only leads to the driver
  // if both parts match.
  if (::mknod(kTunPath, S_IFCHR | 0600, makedev(10, 200)) != 0) {
    return Errorf("failed to create /dev/net/tun: {}", ErrnoText(errno));
  }
  fd = ::open(kTunPath, O_RDWR | O_CLOEXEC);
  if (fd < 0) return Errorf("created /dev/net/tun, but still failed: {}", ErrnoText(errno));
  return fd;
}

// RAII for an fd during set-up.
struct fdGuard {
  int fd;
  ~fdGuard() {
    if (fd >= 0) ::close(fd);
  }
  // Hands the descriptor over and leaves -1 behind, so the destructor no longer closes it.
  int release() { return std::exchange(fd, -1); }
};

// Undoes the caller's increment on every way out of readRawV and writeIov. A count left too high
// would make TunFile::Close spin forever.
struct entered {
  std::atomic<int>& n;
  ~entered() { n.fetch_sub(1); }
};

}  // namespace

// ---- TunFile -----------------------------------------------------------------------------------

TunFile::TunFile(int fd, int shutdownFd, bool vnet, const Tun* tap)
    : fd_(fd), shutdownFd_(shutdownFd), vnet_(vnet), tap_(tap) {
  if (vnet_) rxBuf_.resize(kRxBufSize);
  // The longest write is one merged from a full batch on a tap: offload header, Ethernet header,
  // merged packet headers and kMaxBatch payload pieces, which makes kMaxBatch + 3 entries.
  // WriteBatch fills this array without checking bounds, so a further leading piece must be
  // counted here.
  iov_.resize(kMaxBatch + 4);
}

// Takes ownership of `fd` at once, so it is closed when set-up fails too. Non-blocking mode is
// essential: reads and writes wait in poll together with shutdownFd_, where Close can wake them,
// and not inside a system call that Close could not interrupt.
Result<std::unique_ptr<TunFile>> TunFile::New(int fd, bool vnet, const Tun* tap) {
  fdGuard g{fd};
  int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0) {
    return Errorf("failed to set tun fd non-blocking: {}", ErrnoText(errno));
  }
  int efd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (efd < 0) return Errorf("failed to create eventfd: {}", ErrnoText(errno));
  return std::unique_ptr<TunFile>(new TunFile(g.release(), efd, vnet, tap));
}

TunFile::~TunFile() { Close(); }

Error TunFile::Close() {
  // The exchange lets exactly one caller do the closing; a repeated call, including the one from
  // the destructor, returns success without touching the descriptors.
  if (closed_.exchange(true)) return Error();
  uint64_t one = 1;
  // Wakes every poll on this queue; the counter stays readable, so later polls return at once.
  (void)!::write(shutdownFd_, &one, sizeof one);
  // A caller between its closed check and its system call must finish before the descriptor
  // number can be reused by another open. Calls do not block (the descriptor is non-blocking).
  while (inflight_.load() != 0) std::this_thread::yield();
  ::close(shutdownFd_);
  if (::close(fd_) != 0) return errnoErr(errno);
  return Error();
}

// Blocks without a time limit until the queue is ready or Close signals shutdownFd_. Shutdown is
// examined first, so it wins when both are ready, and an error or hang-up on the queue is reported
// as closed as well.
Error TunFile::wait(short events) {
  pollfd p[2] = {{fd_, events, 0}, {shutdownFd_, POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      return errnoErr(errno);
    }
    if (p[1].revents != 0) return ErrFileAlreadyClosed();
    if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return ErrFileAlreadyClosed();
    return Error();
  }
}

Result<size_t> TunFile::readRaw(std::span<uint8_t> buf, bool block) {
  iovec iov{buf.data(), buf.size()};
  return readRawV(&iov, 1, block);
}

Result<size_t> TunFile::readRawV(const iovec* iov, int iovcnt, bool block) {
  // Counted before closed_ is read, and the order matters: Close sets closed_ first and reads the
  // count afterwards. So either Close sees this call and waits for it, or this call sees closed_
  // and never uses the descriptor.
  inflight_.fetch_add(1);
  entered guard{inflight_};
  for (;;) {
    if (closed_.load()) return ErrFileAlreadyClosed();
    ssize_t n = ::readv(fd_, iov, iovcnt);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EBADF) return ErrFileAlreadyClosed();
    if (errno != EAGAIN) return Errorf("read: {}", ErrnoText(errno));
    // Zero stands for "nothing ready" in the non-blocking case, and refill and readBatch depend on
    // that meaning.
    if (!block) return size_t{0};
    if (Error e = wait(POLLIN)) return e;
  }
}

// Loads the next usable packet into seg_, for queues with an offload header. True means at least
// one segment can be fetched, false that nothing was ready and `block` was not set. Unusable input
// is counted and skipped, so one bad packet does not end the reading. rxBuf_ and seg_ are used
// without a lock, so a queue needs a single reader at a time.
Result<bool> TunFile::refill(bool block) {
  for (;;) {
    auto n = readRaw(rxBuf_, block);
    if (!n) return n.error();
    if (*n == 0) {
      if (!block) return false;
      continue;
    }
    // A read that holds no more than the offload header has no packet to hand on.
    if (*n <= offload::kVnetHdrLen) {
      rxDropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    auto h = offload::VnetHdr::Decode(std::span<const uint8_t, offload::kVnetHdrLen>(rxBuf_.data(), offload::kVnetHdrLen));
    std::span<uint8_t> pkt(rxBuf_.data() + offload::kVnetHdrLen, *n - offload::kVnetHdrLen);
    if (tap_ != nullptr) {
      // The header's offsets count from the frame start; the segmenter works on the IP packet.
      if (pkt.size() < ethernet::kHeaderLen ||
          ((h.flags & offload::kFlagNeedsCsum) && h.csumStart < ethernet::kHeaderLen)) {
        rxDropped_.fetch_add(1, std::memory_order_relaxed);
        continue;
      }
      // For TCP over IPv4 without options, csumStart 34 becomes 20 once the 14-byte Ethernet
      // header is taken off. The check above keeps this unsigned value from wrapping below zero;
      // hdrLen on the next line is held at 0 for the same reason.
      if (h.flags & offload::kFlagNeedsCsum) h.csumStart = static_cast<uint16_t>(h.csumStart - ethernet::kHeaderLen);
      h.hdrLen = static_cast<uint16_t>(h.hdrLen > ethernet::kHeaderLen ? h.hdrLen - ethernet::kHeaderLen : 0);
      pkt = pkt.subspan(ethernet::kHeaderLen);
    }
    if (!seg_.Reset(h, pkt)) {
      rxDropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    // Classified after Reset, which completes a checksum the system left to the device.
    if (tap_ != nullptr &&
        takeLinkFrame(ethernet::Header(rxBuf_.data() + offload::kVnetHdrLen, ethernet::kHeaderLen), pkt)) {
      // The frame was answered or dropped, yet Reset has already loaded it. Without clearing the
      // segmenter, its bytes would be handed to the reader as an IP packet.
      seg_ = offload::Segmenter{};
      continue;
    }
    // Counts large packets that had to be cut into several segments, not the segments themselves.
    if (seg_.Remaining() > 1) rxSplit_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
}

// Reads a tap frame on a queue without offload header. The Ethernet header goes to rxEth_ and the
// rest straight to `buf`, so the IP packet starts at the beginning of the caller's buffer without
// a copy. Link-level frames are consumed here and the loop reads again over the same buffer; 0 is
// passed on when nothing is ready.
Result<size_t> TunFile::readFrame(std::span<uint8_t> buf, bool block) {
  for (;;) {
    iovec iov[2] = {{rxEth_.data(), rxEth_.size()}, {buf.data(), buf.size()}};
    auto n = readRawV(iov, 2, block);
    if (!n || *n == 0) return n;
    if (*n < ethernet::kHeaderLen) {
      rxDropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    size_t len = *n - ethernet::kHeaderLen;
    if (!takeLinkFrame(rxEth_, buf.first(len))) return len;
  }
}

// Returns false for IP packets, which the caller must deliver, and true for everything else, which
// is finished here. Resolution requests are answered with the one overlay MAC for each address
// that Tun::Answers accepts, so the host sends all such traffic into the tap. A request that gets
// no answer is swallowed like a dropped frame.
bool TunFile::takeLinkFrame(ethernet::Header h, std::span<const uint8_t> body) {
  using ethernet::Kind;
  // The answer is built behind room for the offload header. The same bytes can then be sent with
  // that header when vnet_ is set, or from `out` alone when it is not.
  std::span<uint8_t> out(reply_.data() + offload::kVnetHdrLen, reply_.size() - offload::kVnetHdrLen);
  size_t n = 0;
  switch (ethernet::Classify(h, body)) {
    case Kind::IP:
      return false;
    case Kind::ARP:
      if (auto t = ethernet::ArpRequestTarget(h, body); t && tap_->Answers(*t)) {
        n = ethernet::ArpReply(h, body, ethernet::kOverlayMac, out);
      }
      break;
    case Kind::NeighborSolicitation:
      if (auto t = ethernet::NeighborSolicitationTarget(h, body); t && tap_->Answers(*t)) {
        n = ethernet::NeighborAdvertisement(h, body, ethernet::kOverlayMac, out);
      }
      break;
    case Kind::Drop:
      break;
  }
  if (n == 0) return true;
  // reply_ starts with an empty virtio-net header (never written): no offload for the answer.
  iovec iov = vnet_ ? iovec{reply_.data(), offload::kVnetHdrLen + n} : iovec{out.data(), n};
  // A failed answer is not reported to the reader, only left out of the count; hosts repeat
  // resolution requests by themselves.
  if (!writeIov(&iov, 1)) linkAnswered_.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// Blocks until one packet is available and never returns a length of 0 as success. On an offload
// queue the segments left from one large packet are handed out by successive calls before the
// device is read again.
Result<size_t> TunFile::Read(std::span<uint8_t> buf) {
  if (!vnet_) {
    for (;;) {
      auto n = tap_ != nullptr ? readFrame(buf, true) : readRaw(buf, true);
      if (!n || *n > 0) return n;
    }
  }
  for (;;) {
    if (seg_.Remaining() == 0) {
      auto r = refill(true);
      if (!r) return r.error();
    }
    size_t n = seg_.Next(buf);
    if (n > 0) return n;
    rxDropped_.fetch_add(1, std::memory_order_relaxed);  // segment larger than the caller's buffer
  }
}

Result<size_t> TunFile::ReadBatch(std::span<const std::span<uint8_t>> bufs, size_t offset, std::span<size_t> sizes) {
  return readBatch(bufs, offset, sizes, true);
}

Result<size_t> TunFile::TryReadBatch(std::span<const std::span<uint8_t>> bufs, size_t offset,
                                     std::span<size_t> sizes) {
  return readBatch(bufs, offset, sizes, false);
}

// Fills as many buffers as it can without waiting once it has something. With 64 buffers and 3
// packets queued, a blocking call waits at most for the first, then returns 3. Segments that do
// not fit in this batch stay in seg_ for the next call. The result can be 0 even when blocking, if
// there are no buffers or the first has no room behind `offset`.
Result<size_t> TunFile::readBatch(std::span<const std::span<uint8_t>> bufs, size_t offset, std::span<size_t> sizes,
                                  bool block) {
  size_t max = std::min(bufs.size(), sizes.size());
  size_t got = 0;
  while (got < max) {
    if (bufs[got].size() <= offset) break;
    std::span<uint8_t> out = bufs[got].subspan(offset);
    if (!vnet_) {
      // Waiting is allowed only while the batch is empty; otherwise packets already collected
      // would be held back until more traffic arrives.
      auto n = tap_ != nullptr ? readFrame(out, block && got == 0) : readRaw(out, block && got == 0);
      if (!n) {
        if (got > 0) break;  // the error shows again on the next call
        return n.error();
      }
      if (*n == 0) {
        if (got > 0 || !block) break;
        continue;
      }
      sizes[got++] = *n;
      continue;
    }
    if (seg_.Remaining() == 0) {
      auto r = refill(block && got == 0);
      if (!r) {
        // Packets already read must reach the caller, so the error gives way to them here.
        if (got > 0) break;
        return r.error();
      }
      if (!*r) break;
    }
    size_t n = seg_.Next(out);
    // The segment is larger than this buffer. It is dropped, and the same buffer is tried with the
    // next segment because `got` has not moved.
    if (n == 0) {
      rxDropped_.fetch_add(1, std::memory_order_relaxed);
      continue;
    }
    sizes[got++] = n;
  }
  return got;
}

// Sends the pieces as one packet, since each writev on a tun descriptor carries a whole one;
// splitting them over several calls would produce broken packets. When the device is full this
// waits for room, so a write can block although the descriptor does not.
Error TunFile::writeIov(const iovec* iov, int n) {
  inflight_.fetch_add(1);
  entered guard{inflight_};
  for (;;) {
    if (closed_.load()) return ErrFileAlreadyClosed();
    ssize_t r = ::writev(fd_, iov, n);
    if (r >= 0) return Error();
    if (errno == EINTR) continue;
    if (errno == EBADF) return ErrFileAlreadyClosed();
    if (errno != EAGAIN) return Errorf("write: {}", ErrnoText(errno));
    if (Error e = wait(POLLOUT)) return e;
  }
}

// Keeps its pieces on the stack and therefore needs no writeMu_, unlike WriteBatch, which uses the
// shared coalescer_ and iov_. The returned size leaves out the headers added here.
Result<size_t> TunFile::Write(std::span<const uint8_t> pkt) {
  static constexpr uint8_t kNoOffload[offload::kVnetHdrLen] = {};
  iovec iov[3];
  int n = 0;
  // A device opened with IFF_VNET_HDR expects this header in front of every packet, even one that
  // asks for no offload. Without it, the first bytes of the packet would be taken for the header.
  if (vnet_) iov[n++] = {const_cast<uint8_t*>(kNoOffload), sizeof kNoOffload};
  std::array<uint8_t, ethernet::kHeaderLen> eth;
  if (tap_ != nullptr) {
    if (!ethernet::PutHeader(eth, pkt, tap_->HostMac())) return errNotIP();
    iov[n++] = {eth.data(), eth.size()};
  }
  iov[n++] = {const_cast<uint8_t*>(pkt.data()), pkt.size()};
  if (Error e = writeIov(iov, n)) return e;
  return pkt.size();
}

Error TunFile::WriteBatch(std::span<const std::span<const uint8_t>> pkts) {
  if (!vnet_) return Queue::WriteBatch(pkts);
  // Guards coalescer_ and iov_, which belong to the queue; concurrent batches would otherwise
  // overwrite each other's plan.
  std::lock_guard lk(writeMu_);
  Error first;
  while (!pkts.empty()) {
    // iov_ has room for kMaxBatch members, so longer input is planned and written in pieces. With
    // kMaxBatch + 1 packets, the last one gets a plan of its own and cannot merge with those
    // before it.
    auto chunk = pkts.first(std::min(pkts.size(), kMaxBatch));
    pkts = pkts.subspan(chunk.size());
    coalescer_.Plan(chunk);
    for (auto& w : coalescer_.writes()) {
      int n = 0;
      // A copy, because a tap shifts the offsets below and the coalescer's own plan should stay as
      // it was built.
      std::array<uint8_t, offload::kVnetHdrLen> vnet = w.vnet;
      std::array<uint8_t, ethernet::kHeaderLen> eth;
      if (tap_ != nullptr) {
        if (!ethernet::PutHeader(eth, chunk[w.first], tap_->HostMac())) {
          if (!first) first = errNotIP();
          continue;
        }
        if (w.members > 1) {
          // The offsets of a merged write count from the frame start, in front of the IP header.
          auto h = offload::VnetHdr::Decode(vnet);
          h.csumStart = static_cast<uint16_t>(h.csumStart + ethernet::kHeaderLen);
          h.hdrLen = static_cast<uint16_t>(h.hdrLen + ethernet::kHeaderLen);
          h.Encode(vnet);
        }
      }
      iov_[n++] = {vnet.data(), vnet.size()};
      if (tap_ != nullptr) iov_[n++] = {eth.data(), eth.size()};
      if (w.members == 1) {
        iov_[n++] = {const_cast<uint8_t*>(chunk[w.first].data()), chunk[w.first].size()};
      } else {
        iov_[n++] = {const_cast<uint8_t*>(w.head.data()), w.headLen};
        uint32_t i = w.first;
        size_t skip = w.headLen;  // the first member's headers are in `head`
        // Follows the chain of members and adds only their payload, as `head` already supplies the
        // one set of headers. Two 1240-byte packets with 40 bytes of headers each become 40 + 1200
        // + 1200 = 2440 bytes. The skip is fetched anew for each member because it belongs to that
        // packet.
        while (i != offload::Coalescer::kEnd) {
          const auto& p = chunk[i];
          iov_[n++] = {const_cast<uint8_t*>(p.data() + skip), p.size() - skip};
          i = coalescer_.NextMember(i);
          if (i != offload::Coalescer::kEnd) skip = coalescer_.Skip(i);
        }
      }
      Error e = writeIov(iov_.data(), n);
      // A closed queue ends the batch, since no later write can succeed. Other errors concern one
      // write: the first is remembered and the rest are still sent.
      if (e && e == ErrFileAlreadyClosed()) return e;
      if (!e && w.members > 1) txMerged_.fetch_add(1, std::memory_order_relaxed);
      if (e && !first) first = e;
    }
  }
  return first;
}

// ---- Tun ---------------------------------------------------------------------------------------

Tun::Tun(config::C& c, Logger l, std::vector<Prefix> vpnNetworks)
    : c_(c), l_(std::move(l)), vpnNetworks_(std::move(vpnNetworks)), routes_(std::make_shared<std::vector<Route>>()),
      routeTree_(std::make_shared<PrefixTable<Gateways>>()) {}

// Opens the device and its first queue and reads the settings, but leaves the interface down and
// without addresses; that is the work of Activate. The object exists before the queue because a
// tap queue keeps a pointer to its Tun, which owns the queue and so outlives it.
Result<std::unique_ptr<Tun>> Tun::New(config::C& c, Logger l, std::vector<Prefix> vpnNetworks, bool multiqueue) {
  auto fd = openTunFile();
  if (!fd) return fd.error();
  fdGuard g{*fd};
  std::string want = c.GetString("tun.dev", "");
  bool offload = c.GetBool("tun.offload", true);
  auto mode = tapMode(c);
  if (!mode) return mode.error();
  const bool tap = *mode;

  ifreq req{};
  std::memcpy(req.ifr_name, want.data(), std::min(want.size(), sizeof req.ifr_name));
  short flags = static_cast<short>((tap ? IFF_TAP : IFF_TUN) | IFF_NO_PI);
  if (multiqueue) flags |= IFF_MULTI_QUEUE;
  if (offload) flags |= IFF_VNET_HDR;
  req.ifr_flags = flags;
  if (::ioctl(*fd, TUNSETIFF, &req) != 0) {
    return Error::Make<NameError>(want, errnoErr(errno));
  }
  std::unique_ptr<Tun> t(new Tun(c, std::move(l), std::move(vpnNetworks)));
  // The kernel writes the name it actually gave into the request. Asking for a pattern such as
  // "tun%d" may yield "tun0", and later ioctls, netlink lookups and additional queues need that
  // real name.
  t->name_.assign(req.ifr_name, strnlen(req.ifr_name, sizeof req.ifr_name));
  t->vnet_ = offload;
  t->tap_ = tap;
  if (tap) {
    ifreq hw{};
    if (::ioctl(*fd, SIOCGIFHWADDR, &hw) != 0) return Errorf("failed to get tap device address: {}", ErrnoText(errno));
    std::memcpy(t->hostMac_.data(), hw.ifr_hwaddr.sa_data, t->hostMac_.size());
    // Set back as it is: a random address counts as one udev may replace by a "persistent" one
    // moments later, after which every frame written to the old address would be dropped. A
    // set address is left alone.
    if (::ioctl(*fd, SIOCSIFHWADDR, &hw) != 0) return Errorf("failed to set tap device address: {}", ErrnoText(errno));
  }
  if (offload) {
    unsigned off = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
    if (::ioctl(*fd, TUNSETOFFLOAD, off) == 0) {
      t->offloads_ = true;
    } else {
      // The header stays; with offloads off the system hands out plain packets behind it.
      t->l_.Info("tun offloads unavailable, using plain packets", {{"error", errnoErr(errno)}});
      (void)::ioctl(*fd, TUNSETOFFLOAD, 0u);
    }
  }
  auto q = TunFile::New(g.release(), t->vnet_, tap ? t.get() : nullptr);
  if (!q) return q.error();
  t->firstFile_ = q->get();
  t->readers_.push_back(std::move(*q));

  t->txQueueLen_ = static_cast<int>(c.GetInt("tun.tx_queue", 500));
  t->useSystemRoutes_ = c.GetBool("tun.use_system_route_table", false);
  t->useSystemRoutesBufferSize_ = static_cast<int>(c.GetInt("tun.use_system_route_table_buffer_size", 0));
  // Unusable route settings refuse the device here, before any callback is registered.
  if (Error e = t->reload(true)) {
    t->Close();
    return e;
  }
  t->reloadCell_ = std::make_shared<reloadCell>();
  t->reloadCell_->t = t.get();
  // The configuration may keep this callback longer than the device lives, so it holds only a weak
  // reference. The lock is held for the whole reload, which makes the destructor wait for a reload
  // in progress. Registering comes last, so no reload meets a half-built object.
  c.RegisterReloadCallback([cell = std::weak_ptr<reloadCell>(t->reloadCell_)](config::C&) {
    auto s = cell.lock();
    if (!s) return;
    std::lock_guard lk(s->mu);
    if (s->t == nullptr) return;
    if (Error e = s->t->reload(false)) LogWithContextIfNeeded("failed to reload tun device", e, s->t->l_);
  });
  return t;
}

// Detaches the reload callback first, so that no reload can start on an object being torn down.
// routeStopFd_ is closed only after Close has joined the watcher thread, which polls it.
Tun::~Tun() {
  if (reloadCell_) {
    std::lock_guard lk(reloadCell_->mu);
    reloadCell_->t = nullptr;
  }
  Close();
  if (routeStopFd_ >= 0) ::close(routeStopFd_);
}

// Attaches another queue to the same device by its name. The flags must agree with those of the
// first queue, and the device must have been opened with multiqueue, or the kernel refuses. The
// returned pointer stays owned by readers_ and remains valid when that vector grows, because the
// vector stores pointers to the queues.
Result<Queue*> Tun::NewMultiQueueReader() {
  std::lock_guard lk(readersMu_);
  if (closed_) return ErrFileAlreadyClosed();
  auto fd = openTunFile();
  if (!fd) return fd.error();
  fdGuard g{*fd};
  ifreq req{};
  std::memcpy(req.ifr_name, name_.data(), std::min(name_.size(), sizeof req.ifr_name));
  req.ifr_flags =
      static_cast<short>((tap_ ? IFF_TAP : IFF_TUN) | IFF_NO_PI | IFF_MULTI_QUEUE | (vnet_ ? IFF_VNET_HDR : 0));
  if (::ioctl(*fd, TUNSETIFF, &req) != 0) return errnoErr(errno);
  auto q = TunFile::New(g.release(), vnet_, tap_ ? this : nullptr);
  if (!q) return q.error();
  readers_.push_back(std::move(*q));
  return static_cast<Queue*>(readers_.back().get());
}

// Stops the watcher, then closes the further queues and finally the first one, whose error is the
// one returned; errors of the others are only logged. A second call returns success.
Error Tun::Close() {
  std::lock_guard lk(readersMu_);
  if (closed_) return Error();
  closed_ = true;
  if (routeStopFd_ >= 0) {
    uint64_t one = 1;
    (void)!::write(routeStopFd_, &one, sizeof one);
  }
  // Joined while readersMu_ is held, so nothing on the watcher thread may take that lock;
  // handleRouteUpdate uses systemMu_ instead.
  if (watcher_.joinable()) watcher_.join();
  {
    std::lock_guard nk(netMu_);
    if (ioctlFd_ >= 0) ::close(ioctlFd_);
    ioctlFd_ = -1;
  }
  for (size_t i = 1; i < readers_.size(); ++i) {
    if (Error e = readers_[i]->Close()) {
      l_.Error("error closing tun reader", {{"reader", i}, {"error", e}});
    } else {
      l_.Info("closed tun reader", {{"reader", i}});
    }
  }
  Error e = readers_.empty() ? Error() : readers_[0]->Close();
  if (e) {
    l_.Error("error closing tun reader", {{"reader", 0}, {"error", e}});
  } else {
    l_.Info("closed tun reader", {{"reader", 0}});
  }
  return e;
}

bool Tun::Answers(const Addr& a) const {
  bool inOverlay = false;
  for (const auto& n : vpnNetworks_) {
    if (n.addr().WithoutZone() == a) return false;
    inOverlay = inOverlay || n.Contains(a);
  }
  return inOverlay || routeTree_.Load()->Lookup(a) != nullptr;
}

// Returns a copy, so the result stays valid when a reload or a route update replaces the table.
// `tree` keeps the old table alive during the lookup. An empty result means no route with gateways
// covers the address.
Gateways Tun::RoutesFor(const Addr& a) const {
  auto tree = routeTree_.Load();
  if (const Gateways* g = tree->Lookup(a)) return *g;
  return {};
}

// Parses everything before publishing anything, so a configuration error leaves the running routes
// and MTUs untouched. Once the device is active, failures to apply the new values in the kernel
// are logged and the reload still counts as successful.
Error Tun::reload(bool initial) {
  std::lock_guard nk(netMu_);
  if (!initial && c_.HasChanged("tun.mode")) {
    l_.Warn("tun.mode cannot change while the device is open, keeping it", {{"mode", tap_ ? "tap" : "tun"}});
  }
  auto oldRoutes = routes_.Load();
  bool routesChanged = initial || c_.HasChanged("tun.routes") || c_.HasChanged("tun.unsafe_routes");
  if (!routesChanged && !c_.HasChanged("tun.mtu")) return Error();
  // Parsed again on an MTU change as well: the published routes carry the old default MTU filled
  // in, and a route without an MTU of its own must follow the new default.
  auto r = ParseRoutes(c_, vpnNetworks_);
  if (!r) return NewContextualError("Could not parse tun.routes", FieldMap{}, r.error());
  auto u = ParseUnsafeRoutes(c_, vpnNetworks_);
  if (!u) return NewContextualError("Could not parse tun.unsafe_routes", FieldMap{}, u.error());
  std::vector<Route> routes = std::move(*r);
  routes.insert(routes.end(), u->begin(), u->end());

  int defaultMTU = static_cast<int>(c_.GetInt("tun.mtu", 1300));
  int oldDefault = defaultMTU_.load();
  int oldMax = maxMTU_.load();
  // The device needs the largest MTU in use. With a default of 1300 and one route at 8900, the
  // interface gets 8900, and setDefaultRoute holds the overlay networks at 1300.
  int maxMTU = defaultMTU;
  for (auto& r : routes) {
    if (r.MTU == 0) r.MTU = defaultMTU;
    maxMTU = std::max(maxMTU, r.MTU);
  }
  {
    std::lock_guard sk(systemMu_);
    PrefixTable<Gateways>::Builder b;
    for (auto& r : routes) {
      // Routes from tun.routes have no gateway. They set an MTU inside the overlay and do not
      // belong in the gateway table.
      if (r.Via.empty()) continue;
      CalculateBucketsForGateways(r.Via);
      b.Insert(r.Cidr, r.Via);
    }
    // Routes learned by the watcher are not in the configuration, so they must be added again or
    // each reload would lose them.
    for (const auto& [p, g] : routesFromSystem_) b.Insert(p, g);
    routeTree_.Store(std::make_shared<PrefixTable<Gateways>>(b.Build()));
  }
  // Published before the kernel is updated, because setDefaultRoute, specFor and addRoutes read
  // these values back.
  defaultMTU_.store(defaultMTU);
  maxMTU_.store(maxMTU);
  routes_.Store(std::make_shared<std::vector<Route>>(routes));
  // Without an active device there is no link index or socket yet. Activate applies the values
  // stored above.
  if (initial || !activated_) return Error();

  if (maxMTU != oldMax) {
    if (Error e = setMTU(maxMTU)) {
      l_.Error("Failed to set tun mtu", {{"error", e}});
    } else {
      l_.Info("Set max MTU", {{"mtu", maxMTU}, {"oldMTU", oldMax}});
    }
  }
  if (defaultMTU != oldDefault) {
    for (const auto& net : vpnNetworks_) {
      if (Error e = setDefaultRoute(net)) {
        l_.Warn(e.Message());
      } else {
        l_.Info("Set default MTU", {{"mtu", defaultMTU}, {"oldMTU", oldDefault}});
      }
    }
  }
  std::vector<Route> gone;
  for (const auto& old : *oldRoutes) {
    // Equal ignores gateways, which suits this step: the kernel route names only the device, and a
    // change of gateway has already taken effect through the table. A changed MTU, metric or
    // install flag makes the old route count as gone.
    bool kept = std::any_of(routes.begin(), routes.end(), [&](const Route& r) { return r.Equal(old); });
    if (!kept) gone.push_back(old);
  }
  // Removal comes before addition. A route whose MTU changed has the same prefix and metric in its
  // old and new form, and this order leaves the new one in place.
  removeRoutes(gone);
  if (Error e = addRoutes(true)) l_.Error("Failed to refresh routes", {{"error", e}});
  return Error();
}

Error Tun::setMTU(int mtu) {
  ifreq req{};
  std::memcpy(req.ifr_name, name_.data(), std::min(name_.size(), sizeof req.ifr_name));
  req.ifr_mtu = mtu;
  if (::ioctl(ioctlFd_, SIOCSIFMTU, &req) != 0) return errnoErr(errno);
  return Error();
}

RouteSpec Tun::specFor(const Route& r) const {
  RouteSpec s;
  s.dst = r.Cidr.Masked();
  s.ifindex = deviceIndex_;
  s.mtu = r.MTU;
  // The segment size limit is given only for routes below the device MTU. With a maximum of 8900,
  // a route at 1300 gets 1260, while one at 8900 gets 0.
  s.advmss = r.MTU == maxMTU_.load() ? 0 : r.MTU - 40;
  if (r.Metric > 0) s.priority = static_cast<uint32_t>(r.Metric);
  return s;
}

Error Tun::setDefaultRoute(const Prefix& cidr) {
  int mtu = defaultMTU_.load();
  RouteSpec s;
  s.dst = cidr.Masked();
  s.ifindex = deviceIndex_;
  s.mtu = mtu;
  s.advmss = mtu == maxMTU_.load() ? 0 : mtu - 40;
  s.prefsrc = cidr.addr();
  s.protocol = RTPROT_KERNEL;
  Error e = nl_->ReplaceRoute(s);
  if (!e) return e;
  l_.Warn("Failed to set default route MTU, retrying", {{"error", e}, {"cidr", cidr.String()}});
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    e = nl_->ReplaceRoute(s);
    if (!e) return e;
    l_.Warn("Failed to set default route MTU, retrying", {{"error", e}, {"cidr", cidr.String()}, {"mtu", mtu}});
  }
  return Errorf("failed to set mtu {} on the default route {}; {}", mtu, s.dst, e);
}

// Activate passes false and gives up at the first failure, while a live reload passes true and
// installs as many routes as it can. Replacing makes it harmless to repeat routes that are already
// installed.
Error Tun::addRoutes(bool logErrors) {
  auto routes = routes_.Load();
  for (const auto& r : *routes) {
    if (!r.Install) continue;
    if (Error e = nl_->ReplaceRoute(specFor(r))) {
      Error ce = NewContextualError("Failed to add route", {{"route", r.String()}}, e);
      if (!logErrors) return ce;
      LogWithContextIfNeeded("Failed to add route", ce, l_);
      continue;
    }
    l_.Info("Added route", {{"route", r.String()}});
  }
  return Error();
}

void Tun::removeRoutes(const std::vector<Route>& routes) {
  for (const auto& r : routes) {
    if (!r.Install) continue;
    if (Error e = nl_->DelRoute(specFor(r))) {
      l_.Error("Failed to remove route", {{"error", e}, {"route", r.String()}});
    } else {
      l_.Info("Removed route", {{"route", r.String()}});
    }
  }
}

Error Tun::addIPs() {
  for (const auto& net : vpnNetworks_) {
    if (Error e = nl_->ReplaceAddr(deviceIndex_, net, std::string(net.addr().Zone()), tap_)) {
      return Errorf("failed to set tun address: {}", e);
    }
  }
  auto list = nl_->ListAddrs(deviceIndex_);
  if (!list) return Errorf("failed to get tun address list: {}", list.error());
  if (list->interrupted) l_.Warn("tun address list dump was interrupted, stale addresses may remain");
  for (const auto& a : list->addrs) {
    bool wanted = std::any_of(vpnNetworks_.begin(), vpnNetworks_.end(),
                              [&](const Prefix& n) { return n.addr().WithoutZone() == a.addr() && n.bits() == a.bits(); });
    if (wanted) continue;
    if (Error e = nl_->DelAddr(deviceIndex_, a)) {
      l_.Error("failed to remove address from tun address list", {{"error", e}});
    } else {
      l_.Info("removed address not listed in cert(s)", {{"removed", a.String()}});
    }
  }
  return Error();
}

// Order matters here: addresses come before the interface goes up, and routes after it, since the
// kernel refuses routes on a link that is down. The ioctl socket and netlink connection are kept
// from an earlier attempt if present. A failure to set the MTU, queue length or address generation
// mode is logged and does not stop the activation.
Error Tun::Activate() {
  {
    std::lock_guard lk(readersMu_);
    if (closed_) return ErrFileAlreadyClosed();
  }
  std::lock_guard nk(netMu_);
  if (useSystemRoutes_) watchRoutes();
  if (ioctlFd_ < 0) {
    ioctlFd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (ioctlFd_ < 0) return Errorf("failed to open ioctl socket: {}", ErrnoText(errno));
  }
  ifreq req{};
  std::memcpy(req.ifr_name, name_.data(), std::min(name_.size(), sizeof req.ifr_name));
  if (::ioctl(ioctlFd_, SIOCGIFFLAGS, &req) != 0) return Errorf("failed to set tun device name: {}", ErrnoText(errno));
  // Saved apart because the fields of ifreq share storage: setting ifr_qlen below overwrites the
  // flags in `req`.
  short ifFlags = req.ifr_flags;
  if (!nl_) {
    auto nl = Netlink::Open();
    if (!nl) return Errorf("failed to get tun device link: {}", nl.error());
    nl_.emplace(std::move(*nl));
  }
  auto idx = nl_->LinkIndex(name_);
  if (!idx) return Errorf("failed to get tun device link: {}", idx.error());
  deviceIndex_ = *idx;

  if (Error e = setMTU(maxMTU_.load())) l_.Error("Failed to set tun mtu", {{"error", e}});
  req.ifr_qlen = txQueueLen_;
  if (::ioctl(ioctlFd_, SIOCSIFTXQLEN, &req) != 0) {
    l_.Error("Failed to set tun tx queue length", {{"error", errnoErr(errno)}});
  }
  if (Error e = nl_->SetAddrGenModeNone(deviceIndex_)) {
    l_.Warn("Failed to disable link local address generation", {{"error", e}});
  }
  if (Error e = addIPs()) return e;

  req.ifr_flags = static_cast<short>(ifFlags | IFF_UP);
  if (::ioctl(ioctlFd_, SIOCSIFFLAGS, &req) != 0) {
    return Errorf("failed to bring the tun device up: {}", ErrnoText(errno));
  }
  for (const auto& net : vpnNetworks_) {
    if (Error e = setDefaultRoute(net)) return Error::Wrap("failed to set default route MTU", e);
  }
  if (Error e = addRoutes(false)) return e;
  req.ifr_flags = static_cast<short>(ifFlags | IFF_UP | IFF_RUNNING);
  if (::ioctl(ioctlFd_, SIOCSIFFLAGS, &req) != 0) return Errorf("failed to run tun device: {}", ErrnoText(errno));
  // From here on reload also changes the kernel's state. An activation that failed earlier leaves
  // this unset.
  activated_ = true;
  return Error();
}

// ---- system route watcher ----------------------------------------------------------------------

// Must hold netMu_.
void Tun::watchRoutes() {
  // One watcher per device: a repeated Activate finds the thread joinable and keeps it. Failing to
  // subscribe is logged only, so the device still comes up without system routes.
  if (watcher_.joinable()) return;
  auto sub = RouteSubscription::Open(useSystemRoutesBufferSize_);
  if (!sub) {
    l_.Error("failed to subscribe to system route changes", {{"error", sub.error()}});
    return;
  }
  routeStopFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (routeStopFd_ < 0) {
    l_.Error("failed to subscribe to system route changes", {{"error", errnoErr(errno)}});
    return;
  }
  // Runs until Close signals routeStopFd_.
  watcher_ = std::jthread([this, s = std::make_shared<RouteSubscription>(std::move(*sub))] {
    // The thread has its own netlink connection, because nl_ is used under netMu_ by Activate and
    // reload.
    auto nl = Netlink::Open();
    if (!nl) {
      l_.Error("netlink error", {{"error", nl.error()}});
      return;
    }
    pollfd p[2] = {{s->fd(), POLLIN, 0}, {routeStopFd_, POLLIN, 0}};
    for (;;) {
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      // The stop signal is checked before any update is received, so Close does not wait for a
      // backlog to be worked off.
      if (r < 0 || p[1].revents != 0) return;
      auto ups = s->Receive();
      if (!ups) {
        l_.Error("netlink error", {{"error", ups.error()}});
        continue;
      }
      for (const auto& u : *ups) handleRouteUpdate(*nl, u);
    }
  });
}

// Takes over a system route only if it leaves through this device and has a gateway inside an
// overlay network. The link index is looked up for each update by name. Updates without such a
// gateway are ignored, removals included.
void Tun::handleRouteUpdate(Netlink& nl, const RouteUpdate& u) {
  auto link = nl.LinkIndex(name_);
  if (!link) {
    l_.Error("Ignoring route update: failed to get link by name", {{"error", link.error()}, {"deviceName", name_}});
    return;
  }
  auto inNetworks = [&](const Addr& a) {
    return std::any_of(vpnNetworks_.begin(), vpnNetworks_.end(), [&](const Prefix& n) { return n.Contains(a); });
  };
  Gateways gws;
  auto addGateway = [&](const std::optional<std::vector<uint8_t>>& bytes, int weight) {
    std::optional<Addr> a;
    if (bytes) a = Addr::FromSlice(*bytes);
    if (!a || !a->IsValid()) {
      l_.Debug("Ignoring route update, invalid gateway or via address");
      return;
    }
    Addr g = a->Unmap();
    if (!inNetworks(g)) {
      l_.Debug("Ignoring route update, gateway is not in our network", {{"gateway", g.String()}});
      return;
    }
    gws.emplace_back(g, weight);
  };
  if (u.oif == *link && (u.gateway || u.via)) addGateway(u.gateway ? u.gateway : u.via, 1);
  for (const auto& hop : u.multipath) {
    // The kernel reports a next hop's weight less one, so a hop configured with weight 3 arrives
    // as 2 and is stored as 3 again.
    if (hop.ifindex == *link) addGateway(hop.gateway, hop.hops + 1);
  }
  CalculateBucketsForGateways(gws);
  if (gws.empty()) {
    l_.Debug("Ignoring route update, no gateways");
    return;
  }
  // The kernel leaves out the destination of a default route, so default routes are not taken
  // over.
  if (!u.dst) {
    l_.Debug("Ignoring route update, no destination address");
    return;
  }
  if (u.dst->size() != 4 && u.dst->size() != 16) {
    l_.Debug("Ignoring route update, invalid destination address");
    return;
  }
  Prefix dst(*Addr::FromSlice(*u.dst), u.dstLen);
  if (!dst.IsValid()) {
    l_.Debug("Ignoring route update, invalid destination address");
    return;
  }
  // Reading the table, changing it and storing it form one step under this lock, which reload
  // takes as well; otherwise one side could discard the other's change. Readers keep using the
  // previous snapshot until the store.
  std::lock_guard sk(systemMu_);
  PrefixTable<Gateways>::Builder b(*routeTree_.Load());
  if (u.type == RTM_NEWROUTE) {
    l_.Info("Adding route", {{"destination", dst.String()}, {"via", GatewaysString(gws)}});
    // Remembered besides the table so that reload can insert it again when it builds a new one
    // from the configuration.
    routesFromSystem_[dst] = gws;
    b.Insert(dst, gws);
  } else {
    l_.Info("Removing route", {{"destination", dst.String()}, {"via", GatewaysString(gws)}});
    routesFromSystem_.erase(dst);
    b.Remove(dst);
  }
  routeTree_.Store(std::make_shared<PrefixTable<Gateways>>(b.Build()));
}

Result<std::unique_ptr<Device>> NewDeviceFromConfig(config::C& c, Logger l, std::vector<Prefix> vpnNetworks,
                                                    int routines) {
  // A mistyped mode is refused even where no device is opened.
  if (auto mode = tapMode(c); !mode) return mode.error();
  if (c.GetBool("tun.disabled", false)) {
    return std::unique_ptr<Device>(std::make_unique<DisabledTun>(c, std::move(l), std::move(vpnNetworks)));
  }
  // Multiqueue must be chosen at opening time, as NewMultiQueueReader cannot add it later; with a
  // single routine, the one queue is enough.
  auto t = Tun::New(c, std::move(l), std::move(vpnNetworks), routines > 1);
  if (!t) return t.error();
  return std::unique_ptr<Device>(std::move(*t));
}

}  // namespace tovek::velmor::tun
