// The busy-polling reader: one task per routine serves both the tun queue and the socket.
//
// With a reader per direction every packet of a request/response exchange lands on a thread that
// is asleep, and on an idle virtual machine waking it (and its halted CPU) costs tens of
// microseconds: four such wake-ups per round trip through two engines. This task instead keeps
// polling both sources for `busyPoll` after its last packet, so the answer to what it just sent
// usually finds it awake, and only then waits in the kernel on both at once. It trades CPU time
// while traffic flows for latency; off (zero) by default.
#include <poll.h>
#include <sched.h>

#include <cerrno>

#include "velmor/runtime/interface.h"
#include "velmor/runtime/readers.h"
#include "velmor/tun/netlink.h"

namespace tovek::velmor {

namespace {

constexpr int kPollTimeoutMs = 1000;

}  // namespace

bool Interface::canServeBoth() const {
  for (int i = 0; i < routines; ++i) {
    const udp::Conn* conn = routineSocket(i);
    if (conn == nullptr || conn->PollFd() < 0) return false;
    const tun::Queue* q = readers[static_cast<size_t>(i)];
    if (q == nullptr) return false;
    std::array<int, 2> fds = q->PollFds();
    if (fds[0] < 0 || fds[1] < 0) return false;
  }
  return true;
}

void Interface::listenBoth(tun::Queue& reader, int i) {
  udp::Conn& conn = *routineSocket(i);
  auto in = newInsideReader(i);
  auto out = newOutsideReader(i);
  outsideReader& rr = *out;
  const udp::Conn::ReadCallback onDatagram = [&](const AddrPort& from, std::span<uint8_t> datagram) {
    outsideDatagram(rr, from, datagram);
  };
  const std::function<void()> onBatchEnd = [&] { outsideBatchEnd(rr); };
  std::array<int, 2> tunFds = reader.PollFds();
  // The queue's own wake-up descriptor is readable once it is closed; a closed socket reads as
  // end of file. Either way the next read reports the close.
  pollfd fds[3] = {{tunFds[0], POLLIN, 0}, {tunFds[1], POLLIN, 0}, {conn.PollFd(), POLLIN, 0}};
  auto lastPacket = std::chrono::steady_clock::now();
  for (;;) {
    auto n = reader.TryReadBatch(in->readSpans, kInsideOffset, in->sizes);
    if (!n) {
      insideReadFailed(n.error(), i);
      break;
    }
    if (*n != 0) insideBatch(*in, *n);
    auto m = conn.TryReceive(onDatagram, onBatchEnd);
    if (!m) {
      outsideReadFailed(m.error());
      break;
    }
    auto now = std::chrono::steady_clock::now();
    if (*n != 0 || *m != 0) {
      lastPacket = now;
      continue;
    }
    if (now - lastPacket < busyPoll) {
      // Lets a task that shares this CPU (the program waiting for the packet just delivered)
      // run first; returns at once when there is none.
      ::sched_yield();
      continue;
    }
    // Close closes the descriptors once it has woken them, and a task not yet in poll then waits
    // on numbers that may already name something else: the time-out bounds that wait.
    if (::poll(fds, 3, kPollTimeoutMs) < 0 && errno != EINTR) {
      insideReadFailed(Errorf("poll: {}", tun::ErrnoText(errno)), i);
      break;
    }
  }
  flushTun(rr);
  l.Debug("overlay reader is done", {{"reader", i}});
  l.Debug("underlay reader is done", {{"reader", i}});
}

}  // namespace tovek::velmor
