/*
 * Sends and receives UDP datagrams through one Linux socket, in batches where the system allows
 * it. NewListener opens and binds the socket and probes the segmentation offloads. Outgoing
 * datagrams collected in a SendBatch are turned into messages by plan and sent by WriteBatch,
 * while incoming ones go through receive or listenOne to a callback, one datagram per call. Close
 * may race with sends and receives: these raise inflight_ before they test closed_, and Close sets
 * closed_ before it waits for inflight_ to reach zero, so the descriptor is not closed under a
 * running send or receive.
 */
#include "velmor/udp/conn.h"

#include <linux/sock_diag.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "velmor/util/metrics.h"

#ifndef UDP_SEGMENT
// Fallbacks for C library headers that lack the two options; the values are the Linux kernel's
// own.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tovek::velmor::udp {

// The error lives in a function-local static, so it is built on first use and every call returns
// the same object, even during the start-up of other static objects.
const Error& ErrNetClosed() {
  static const Error e = Error::Sentinel("use of closed network connection");
  return e;
}

const Error& ErrNotPollable() {
  static const Error e = Error::Sentinel("socket cannot be polled");
  return e;
}

// Default for connections that cannot be polled; StdConn overrides it with a non-blocking receive.
Result<size_t> Conn::TryReceive(const ReadCallback&, const std::function<void()>&) { return ErrNotPollable(); }

namespace {

// Lowers the first letter so the text reads well after a prefix: "Invalid argument" becomes
// "invalid argument".
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error sysErr(std::string_view op, int err) { return Errorf("{}: {}", op, errnoText(err)); }

// Only the decrement is here. The caller must raise the counter first and construct this right
// after, so that every way out of the scope, error returns included, lowers it again; a missed
// decrement would leave Close spinning forever.
struct entered {
  std::atomic<int>& n;
  ~entered() { n.fetch_sub(1); }
};

const Error& errIPv6OnV4() {
  static const Error e = Error::Sentinel("listener is IPv4, but writing to IPv6 remote");
  return e;
}

AddrPort decodeFrom(const sockaddr_storage& ss, socklen_t len) {
  auto ap = AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
  if (!ap) return AddrPort();
  return AddrPort(ap->addr().Unmap(), ap->port());
}

}  // namespace

// Receive buffers, allocated once per listening task.
struct StdConn::receiver {
  // A batch of 64 gives 64 slots without GRO and 16 with it; a batch of 2 with GRO would divide to
  // 0 and is raised to 1. The vectors are sized from slots and slotSize, so those two must stay
  // declared before them.
  receiver(bool gro, int batch)
      // With GRO a slot may hold a whole train, so slots are large and fewer.
      : slots(gro ? std::max<size_t>(1, static_cast<size_t>(batch) / 4) : static_cast<size_t>(batch)),
        slotSize(gro ? 65535 : kMaxDatagram),
        gro(gro),
        data(slots * slotSize),
        msgs(slots),
        iov(slots),
        names(slots),
        ctrl(slots * kCtrl) {}
  // Room for one control message holding an int, the form in which the kernel reports the GRO
  // segment size.
  static constexpr size_t kCtrl = CMSG_SPACE(sizeof(int));
  const size_t slots;
  const size_t slotSize;
  const bool gro;
  std::vector<uint8_t> data;
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iov;
  std::vector<sockaddr_storage> names;
  std::vector<uint8_t> ctrl;
};

// ---- SendBatch ---------------------------------------------------------------------------------

SendBatch::SendBatch(size_t capacity)
    : d_(capacity), msgs_(capacity), iov_(capacity), names_(capacity), ctrl_(capacity), firstOf_(capacity) {}

// Returns false when the batch is full and leaves it unchanged, so the caller has to send before
// adding this datagram again.
bool SendBatch::Add(std::span<const uint8_t> data, const AddrPort& to) {
  if (n_ == d_.size()) return false;
  d_[n_++] = {data, to};
  return true;
}

// ---- listener ----------------------------------------------------------------------------------

Result<std::unique_ptr<StdConn>> NewListener(Logger l, Addr ip, uint16_t port, bool reusePort, int batch, Features f) {
  bool v4 = ip.Is4();
  int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error::Wrap("unable to open socket", Error::New(errnoText(errno)));
  if (reusePort) {
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return Error::Wrap("unable to set SO_REUSEPORT", Error::New(errnoText(e)));
    }
  }
  sockaddr_storage ss{};
  socklen_t len = v4 ? AddrPort(ip, port).ToSockaddr(ss) : AddrPort(ip, port).ToSockaddr6(ss);
  if (len == 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // A length of 0 means the address could not be converted; no system call ran, so errno holds
    // nothing useful and EINVAL stands in.
    int e = len == 0 ? EINVAL : errno;
    ::close(fd);
    return Error::Wrap("unable to bind to socket", Error::New(errnoText(e)));
  }
  // From here the object owns the descriptor. A batch below 1 becomes 1, which selects the
  // single-message path in ListenOut.
  auto c = std::unique_ptr<StdConn>(new StdConn(fd, v4, std::move(l), batch < 1 ? 1 : batch));
  if (f.gso) {
    int v = 0;
    socklen_t vl = sizeof v;
    // Being able to read the option shows only that the kernel knows it. The device behind a route
    // may still refuse to segment, which WriteBatch finds out when it sends.
    c->gso_ = ::getsockopt(fd, SOL_UDP, UDP_SEGMENT, &v, &vl) == 0;
  }
  // GRO is left off for a batch of 1 because listenOne reads no control messages and could not
  // tell where a merged train has to be cut.
  if (f.gro && c->batch_ > 1) {
    int one = 1;
    c->gro_ = ::setsockopt(fd, SOL_UDP, UDP_GRO, &one, sizeof one) == 0;
  }
  return c;
}

StdConn::StdConn(int fd, bool isV4, Logger l, int batch)
    : sysFd_(fd), isV4_(isV4), l_(std::move(l)), batch_(batch) {}

StdConn::~StdConn() { Close(); }

Error StdConn::Close() {
  // Only the first call closes. A later one returns success at once, even if the first is still
  // waiting for calls to finish.
  if (closed_.exchange(true)) return Error();
  ::shutdown(sysFd_, SHUT_RDWR);  // wakes a receive call waiting in the system
  // A caller between its closed check and its system call finishes before the number can be
  // reused by another open.
  while (inflight_.load() != 0) std::this_thread::yield();
  if (::close(sysFd_) != 0) return sysErr("close", errno);
  return Error();
}

// Returns 0 when the socket cannot reach the address. An IPv4 socket accepts plain and mapped IPv4
// addresses and refuses real IPv6 ones.
socklen_t StdConn::sockaddrFor(const AddrPort& to, sockaddr_storage& out) const {
  if (isV4_) {
    if (!to.addr().Unmap().Is4()) return 0;
    return AddrPort(to.addr().Unmap(), to.port()).ToSockaddr(out);
  }
  return to.ToSockaddr6(out);
}

Error StdConn::WriteTo(std::span<const uint8_t> b, const AddrPort& to) {
  sockaddr_storage ss{};
  socklen_t len = sockaddrFor(to, ss);
  if (len == 0) return isV4_ ? errIPv6OnV4() : Error::New("sendto: invalid address");
  // Counting before the closed check matters: in the reverse order, Close could see zero and
  // release the descriptor between the check and sendto.
  inflight_.fetch_add(1);
  entered g{inflight_};
  if (closed_.load()) return ErrNetClosed();
  for (;;) {
    ssize_t n = ::sendto(sysFd_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
    if (n >= 0) return Error();
    if (errno == EINTR) continue;
    return sysErr("sendto", errno);
  }
}

// Builds messages for the datagrams from `from` onwards and returns their number. With gso, sizes
// 1200, 1200, 800, 1200 to one destination become, limits permitting, a train of three with
// segment size 1200 and a single datagram, so firstOf_ is {0, 3} for `from` 0. Message arrays are
// indexed by m and refilled from 0 on each call; iov_ is indexed by datagram, which keeps a
// train's buffers adjacent.
size_t StdConn::plan(SendBatch& b, size_t from, bool gso) const {
  size_t m = 0;
  size_t i = from;
  while (i < b.n_) {
    const auto& d = b.d_[i];
    size_t run = 1;
    size_t bytes = d.data.size();
    if (gso && !d.data.empty()) {
      // A train: same destination, same size; the last member may be shorter.
      while (i + run < b.n_ && run < kMaxGsoSegments) {
        const auto& n = b.d_[i + run];
        // A larger datagram cannot join, since the kernel cuts at the first one's size. An empty
        // one would vanish in the joined bytes, so it goes out alone.
        if (!(n.to == d.to) || n.data.size() > d.data.size() || n.data.empty() ||
            bytes + n.data.size() > kMaxGsoBytes) {
          break;
        }
        bytes += n.data.size();
        ++run;
        // A shorter member must end the train: anything behind it would be cut at the wrong place.
        if (n.data.size() < d.data.size()) break;
      }
    }
    mmsghdr& mh = b.msgs_[m];
    std::memset(&mh, 0, sizeof mh);
    socklen_t len = sockaddrFor(d.to, b.names_[m]);
    for (size_t k = 0; k < run; ++k) {
      b.iov_[i + k] = {const_cast<uint8_t*>(b.d_[i + k].data.data()), b.d_[i + k].data.size()};
    }
    // A zero name length marks the message as unsendable; WriteBatch looks for it and never passes
    // such a message to the kernel.
    mh.msg_hdr.msg_name = len ? &b.names_[m] : nullptr;
    mh.msg_hdr.msg_namelen = len;
    mh.msg_hdr.msg_iov = &b.iov_[i];
    mh.msg_hdr.msg_iovlen = run;
    if (run > 1) {
      auto& ctrl = b.ctrl_[m];
      std::memset(ctrl.data(), 0, ctrl.size());
      mh.msg_hdr.msg_control = ctrl.data();
      // The control length has to be set before CMSG_FIRSTHDR, which returns null when the length
      // has no room for a header.
      mh.msg_hdr.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
      cmsghdr* cm = CMSG_FIRSTHDR(&mh.msg_hdr);
      cm->cmsg_level = SOL_UDP;
      cm->cmsg_type = UDP_SEGMENT;
      cm->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      uint16_t seg = static_cast<uint16_t>(d.data.size());
      std::memcpy(CMSG_DATA(cm), &seg, sizeof seg);
    }
    b.firstOf_[m] = static_cast<uint32_t>(i);
    ++m;
    i += run;
  }
  return m;
}

// Tries every datagram even after a failure and returns the first error, so an error does not mean
// that nothing was sent. The batch is not emptied here.
Error StdConn::WriteBatch(SendBatch& b) {
  inflight_.fetch_add(1);
  entered g{inflight_};
  if (closed_.load()) return ErrNetClosed();
  Error first;
  size_t from = 0;
  while (from < b.n_) {
    // Relaxed order is enough: a task that still reads the old value only meets the refusal itself
    // and falls back in the same way.
    bool gso = gso_.load(std::memory_order_relaxed);
    size_t m = plan(b, from, gso);
    size_t k = 0;
    bool replan = false;
    while (k < m) {
      if (b.msgs_[k].msg_hdr.msg_namelen == 0) {
        if (!first) first = isV4_ ? errIPv6OnV4() : Error::New("sendmmsg: invalid address");
        ++k;
        continue;
      }
      // Stop at an unsendable message so it is reported on its own.
      size_t end = k;
      while (end < m && b.msgs_[end].msg_hdr.msg_namelen != 0) ++end;
      int r = ::sendmmsg(sysFd_, &b.msgs_[k], static_cast<unsigned>(end - k), 0);
      if (r > 0) {
        // The kernel may accept fewer messages than offered; the loop goes on with the first one
        // not taken. An error is reported only when the first offered message fails, so below it
        // always concerns message k.
        k += static_cast<size_t>(r);
        continue;
      }
      if (r < 0 && errno == EINTR) continue;
      int e = r < 0 ? errno : EIO;
      // Only a train triggers the fallback. The same error on a single datagram has another cause,
      // and that datagram is skipped.
      if (b.msgs_[k].msg_hdr.msg_iovlen > 1 && (e == EIO || e == EINVAL || e == ENOPROTOOPT)) {
        // The path cannot segment (no checksum offload on the route's device): plain from now on.
        gso_.store(false, std::memory_order_relaxed);
        l_.Info("udp segmentation offload unavailable, sending datagrams one by one", {{"error", errnoText(e)}});
        // Planning restarts at the refused train's first datagram. If the train covers datagrams 4
        // to 7, those go out singly and 0 to 3 are not sent twice.
        from = b.firstOf_[k];
        replan = true;
        break;
      }
      if (!first) first = sysErr("sendmmsg", e);
      ++k;  // skip the refused message
    }
    if (!replan) break;
  }
  return first;
}

// Runs until an error, ErrNetClosed after Close. The buffers belong to this call, so several tasks
// may listen on one connection.
Error StdConn::ListenOut(const ReadCallback& cb, const std::function<void()>& onBatchEnd) {
  if (batch_ == 1) return listenOne(cb, onBatchEnd);
  receiver r(gro_, batch_);
  for (;;) {
    auto n = receive(r, cb, onBatchEnd, true);
    if (!n) return n.error();
  }
}

// Never waits; 0 means that nothing was there. The buffers in rx_ are created once and reused
// without a lock, so only one task at a time may poll.
Result<size_t> StdConn::TryReceive(const ReadCallback& cb, const std::function<void()>& onBatchEnd) {
  if (!rx_) rx_ = std::make_unique<receiver>(gro_, batch_);
  return receive(*rx_, cb, onBatchEnd, false);
}

// Takes one batch from the system and returns the number of datagrams delivered, which with GRO
// can exceed the number of messages. The spans given to the callback point into r and are
// overwritten by the next receive on it.
Result<size_t> StdConn::receive(receiver& r, const ReadCallback& cb, const std::function<void()>& onBatchEnd,
                                bool wait) {
  int n;
  for (;;) {
    // Every header is set up again on each pass because the kernel overwrites the name and control
    // lengths with what it actually returned.
    for (size_t i = 0; i < r.slots; ++i) {
      r.iov[i] = {r.data.data() + i * r.slotSize, r.slotSize};
      r.msgs[i] = {};
      auto& h = r.msgs[i].msg_hdr;
      h.msg_name = &r.names[i];
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_iov = &r.iov[i];
      h.msg_iovlen = 1;
      if (r.gro) {
        h.msg_control = r.ctrl.data() + i * receiver::kCtrl;
        h.msg_controllen = receiver::kCtrl;
      }
    }
    {
      // The count covers the system call only. If it also covered the callbacks, one that calls
      // Close would wait for itself forever.
      inflight_.fetch_add(1);
      entered g{inflight_};
      if (closed_.load()) return ErrNetClosed();
      // MSG_WAITFORONE blocks for the first message only and then takes what is already queued, so
      // a lone datagram is not held back to fill the batch.
      n = ::recvmmsg(sysFd_, r.msgs.data(), static_cast<unsigned>(r.slots), wait ? MSG_WAITFORONE : MSG_DONTWAIT,
                     nullptr);
    }
    if (n >= 0) break;
    if (errno == EINTR) continue;
    if (closed_.load()) return ErrNetClosed();
    if (!wait && (errno == EAGAIN || errno == EWOULDBLOCK)) return size_t{0};
    return sysErr("recvmmsg", errno);
  }
  // A shut-down socket reads as end of file.
  if (n == 0) return closed_.load() ? Result<size_t>(ErrNetClosed()) : Result<size_t>(size_t{0});
  size_t count = 0;
  for (int i = 0; i < n; ++i) {
    auto& h = r.msgs[static_cast<size_t>(i)].msg_hdr;
    AddrPort from = decodeFrom(r.names[static_cast<size_t>(i)], h.msg_namelen);
    size_t len = std::min<size_t>(r.msgs[static_cast<size_t>(i)].msg_len, r.slotSize);
    uint8_t* p = r.data.data() + static_cast<size_t>(i) * r.slotSize;
    size_t seg = 0;
    if (r.gro) {
      for (cmsghdr* cm = CMSG_FIRSTHDR(&h); cm != nullptr; cm = CMSG_NXTHDR(&h, cm)) {
        if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO && cm->cmsg_len >= CMSG_LEN(sizeof(int))) {
          int v;
          std::memcpy(&v, CMSG_DATA(cm), sizeof v);
          if (v > 0) seg = static_cast<size_t>(v);
        }
      }
    }
    // No segment size, or one that covers the whole message, means a single datagram. An empty
    // datagram also comes this way and reaches the callback; the loop below would drop it.
    if (seg == 0 || seg >= len) {
      cb(from, std::span(p, len));
      ++count;
      continue;
    }
    // A train of 3000 bytes with segment size 1200 is delivered as 1200, 1200 and 600.
    for (size_t off = 0; off < len; off += seg) {
      cb(from, std::span(p + off, std::min(seg, len - off)));
      ++count;
    }
  }
  if (onBatchEnd) onBatchEnd();
  return count;
}

// The path without batching: one buffer is reused for every datagram, and each datagram counts as
// a batch of its own, so onBatchEnd follows every callback.
Error StdConn::listenOne(const ReadCallback& cb, const std::function<void()>& onBatchEnd) {
  std::vector<uint8_t> buf(kMaxDatagram);
  for (;;) {
    sockaddr_storage ss{};
    iovec iov{buf.data(), buf.size()};
    msghdr h{};
    h.msg_name = &ss;
    h.msg_namelen = sizeof ss;
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    ssize_t n;
    {
      inflight_.fetch_add(1);
      entered g{inflight_};
      if (closed_.load()) return ErrNetClosed();
      n = ::recvmsg(sysFd_, &h, 0);
    }
    if (n < 0) {
      if (errno == EINTR) continue;
      if (closed_.load()) return ErrNetClosed();
      return sysErr("recvmsg", errno);
    }
    // Here 0 is a byte count: on an open socket it is a valid empty datagram and is delivered, and
    // only closed_ tells it from a shutdown.
    if (n == 0 && closed_.load()) return ErrNetClosed();
    cb(decodeFrom(ss, h.msg_namelen), std::span(buf.data(), static_cast<size_t>(n)));
    if (onBatchEnd) onBatchEnd();
  }
}

// Asks the system instead of remembering the bind address, so a listener opened on port 0 learns
// the port it was given.
Result<AddrPort> StdConn::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(sysFd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return sysErr("getsockname", errno);
  auto ap = AddrPort::FromSockaddr(reinterpret_cast<sockaddr*>(&ss), len);
  if (!ap) return Errorf("unsupported sock type: family {}", ss.ss_family);
  return *ap;
}

namespace {

// A size of 0 or less leaves the current buffer alone. The forced options may exceed the
// system-wide limit but need CAP_NET_ADMIN. The size is read back for the log because Linux
// doubles the request for its bookkeeping: asking for 4194304 typically logs 8388608.
void applyBuffer(int fd, const Logger& l, int64_t size, int force, int get, std::string_view key) {
  if (size <= 0) return;
  int v = static_cast<int>(std::min<int64_t>(size, INT32_MAX));
  if (::setsockopt(fd, SOL_SOCKET, force, &v, sizeof v) != 0) {
    l.Error(fmt::format("Failed to set {}", key), {{"error", Error::New(errnoText(errno))}});
    return;
  }
  int got = 0;
  socklen_t gl = sizeof got;
  if (::getsockopt(fd, SOL_SOCKET, get, &got, &gl) != 0) {
    l.Warn(fmt::format("Failed to get {}", key), {{"error", Error::New(errnoText(errno))}});
    return;
  }
  l.Info(fmt::format("{} was set", key), {{"size", got}});
}

}  // namespace

// Failures are logged and the socket keeps working. Removing a buffer setting keeps the size in
// force, whereas removing the mark resets it.
void StdConn::ReloadConfig(const config::C& c) {
  applyBuffer(sysFd_, l_, c.GetInt("listen.read_buffer", 0), SO_RCVBUFFORCE, SO_RCVBUF, "listen.read_buffer");
  applyBuffer(sysFd_, l_, c.GetInt("listen.write_buffer", 0), SO_SNDBUFFORCE, SO_SNDBUF, "listen.write_buffer");
  int64_t mark = c.GetInt("listen.so_mark", 0);
  int cur = 0;
  socklen_t cl = sizeof cur;
  bool readable = ::getsockopt(sysFd_, SOL_SOCKET, SO_MARK, &cur, &cl) == 0;
  // Without a configured mark there is work only if one is still set. A socket marked 5 whose
  // setting was removed goes on and gets 0; an unmarked one returns here, so no needless
  // privileged call fails.
  if (mark <= 0 && (!readable || cur == 0)) return;
  int v = static_cast<int>(mark < 0 ? 0 : std::min<int64_t>(mark, UINT32_MAX));
  if (::setsockopt(sysFd_, SOL_SOCKET, SO_MARK, &v, sizeof v) != 0) {
    l_.Error("Failed to set listen.so_mark", {{"error", Error::New(errnoText(errno))}});
    return;
  }
  cl = sizeof cur;
  if (::getsockopt(sysFd_, SOL_SOCKET, SO_MARK, &cur, &cl) != 0) {
    l_.Warn("Failed to get listen.so_mark", {{"error", Error::New(errnoText(errno))}});
    return;
  }
  l_.Info("listen.so_mark was set", {{"mark", cur}});
}

// Returns false and leaves `out` untouched when the kernel does not know the option or fills in
// fewer than nine values.
bool StdConn::MemInfo(std::array<uint32_t, 9>& out) const {
  uint32_t v[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof v;
  if (::getsockopt(sysFd_, SOL_SOCKET, SO_MEMINFO, v, &len) != 0 || len < sizeof(uint32_t) * 9) return false;
  std::memcpy(out.data(), v, sizeof(uint32_t) * 9);
  return true;
}

// Returns a function that copies the sockets' memory figures into gauges on each call. Only the
// first socket is probed; without support, or without sockets, the function does nothing. It holds
// plain pointers, so the connections must outlive it.
std::function<void()> NewUDPStatsEmitter(const std::vector<StdConn*>& conns) {
  std::array<uint32_t, 9> probe{};
  if (conns.empty() || !conns[0]->MemInfo(probe)) return [] {};
  // The order must match the kernel's SO_MEMINFO array, since names and values are paired by index
  // alone.
  static constexpr const char* kNames[9] = {"rmem_alloc",  "rcvbuf", "wmem_alloc", "sndbuf", "fwd_alloc",
                                            "wmem_queued", "optmem", "backlog",    "drops"};
  std::vector<std::array<std::shared_ptr<metrics::Gauge>, 9>> gauges(conns.size());
  for (size_t i = 0; i < conns.size(); ++i) {
    for (size_t k = 0; k < 9; ++k) {
      gauges[i][k] = metrics::DefaultRegistry().GetOrRegisterGauge(fmt::format("udp.{}.{}", i, kNames[k]));
    }
  }
  return [conns, gauges = std::move(gauges)] {
    for (size_t i = 0; i < conns.size(); ++i) {
      std::array<uint32_t, 9> v{};
      // A socket that cannot be read keeps its last gauge values, and the others are still
      // updated.
      if (!conns[i]->MemInfo(v)) continue;
      for (size_t k = 0; k < 9; ++k) gauges[i][k]->Update(v[k]);
    }
  };
}

}  // namespace tovek::velmor::udp
