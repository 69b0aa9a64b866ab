#include "tovekd/mesh/pinger.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <thread>

namespace tovek::tovekd::mesh {
namespace {

// Bigger than any valid datagram, so a longer one arrives truncated and is still refused.
constexpr size_t kReadBuffer = 64;

// The system's text for errno, starting lower-case like every error text here.
std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = char(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error errnoError(std::string_view what) { return Errorf("{}: {}", what, errnoText(errno)); }

Result<int> bindOnce(const velmor::AddrPort& at) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errnoError("socket");
  sockaddr_storage ss{};
  socklen_t len = at.ToSockaddr(ss);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    Error e = Errorf("listen udp {}: bind: {}", at.String(), errnoText(errno));
    ::close(fd);
    return e;
  }
  return fd;
}

int64_t nanosSinceEpoch(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::optional<Probe> Probe::Parse(std::span<const uint8_t> b) {
  if (b.size() != kProbeSize) return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 1; i < kProbeSize; ++i) v = (v << 8) | b[i];
  return Probe{b[0], static_cast<int64_t>(v)};
}

std::array<uint8_t, kProbeSize> Probe::Encode() const {
  std::array<uint8_t, kProbeSize> out{};
  out[0] = kind;
  auto v = static_cast<uint64_t>(sentNanos);
  for (size_t i = kProbeSize - 1; i >= 1; --i, v >>= 8) out[i] = uint8_t(v);
  return out;
}

Pinger::Pinger(int fd, int wakeFd, velmor::AddrPort local, PingerConfig config)
    : config_(std::move(config)), local_(local), fd_(fd), wakeFd_(wakeFd) {}

Pinger::~Pinger() {
  closeSocket();
  ::close(wakeFd_);
}

void Pinger::closeSocket() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::unique_ptr<Pinger>> Pinger::ListenPinger(const Context& ctx, velmor::Addr local, PingerConfig config) {
  if (!local.Is4()) return Errorf("bind ping socket: {} is not an IPv4 address", local.String());
  const velmor::AddrPort at(local, config.port);
  const int attempts = std::max(1, config.bindAttempts);
  Error last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    auto fd = bindOnce(at);
    if (fd) {
      int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake < 0) {
        Error e = errnoError("bind ping socket: eventfd");
        ::close(*fd);
        return e;
      }
      // The bound port, which differs from config.port only when that was 0.
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      velmor::AddrPort bound = at;
      if (::getsockname(*fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
        if (auto ap = velmor::AddrPort::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len)) bound = *ap;
      }
      config.port = bound.port();  // targets are probed on the port this pinger listens on
      return std::unique_ptr<Pinger>(new Pinger(*fd, wake, bound, std::move(config)));
    }
    last = fd.error();
    if (config.onBindFailure) config.onBindFailure(attempt, last);
    if (attempt == attempts) break;
    if (ctx.WaitFor(config.bindRetry)) return ctx.Err();
  }
  return Error::Wrap("bind ping socket", last);
}

void Pinger::Run(const Context& ctx, Targets targets) {
  // The closer: the context's end wakes the reader, which then stops the sender and closes.
  auto wake = ctx.OnCancel([fd = wakeFd_] {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  });
  std::jthread sender([this, &ctx, &targets] { send(ctx, targets); });

  std::array<uint8_t, kReadBuffer> buf;
  while (!ctx.Done()) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // not expected with two valid descriptors; the context still stops the sender
    }
    if (fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    ssize_t got = ::recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (got < 0) continue;  // a read error: read again (the loop checks the context)
    if (fromLen < sizeof from || from.sin_family != AF_INET) continue;
    handle(std::span(buf.data(), size_t(got)), from);
  }
  // The sender waits on the same context, so it ends at once; join it before the socket goes.
  ctx.Wait();
  sender.join();
  closeSocket();
}

void Pinger::handle(std::span<uint8_t> datagram, const sockaddr_in& from) {
  auto p = Probe::Parse(datagram);
  if (!p) return;
  if (p->kind == kProbeKind) {
    datagram[0] = kEchoKind;
    // Send errors are ignored: the prober just sees a lost echo.
    [[maybe_unused]] ssize_t n = ::sendto(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT,
                                          reinterpret_cast<const sockaddr*>(&from), sizeof from);
    return;
  }
  if (p->kind != kEchoKind) return;
  const WallClock::time_point now = config_.now();
  const Duration rttNow = std::chrono::nanoseconds(nanosSinceEpoch(now) - p->sentNanos);
  // Only the prober's own clock is in play, so an echo from the future is forged or corrupt.
  if (rttNow < Duration::zero()) return;
  std::array<uint8_t, 4> a;
  std::memcpy(a.data(), &from.sin_addr.s_addr, 4);
  const velmor::Addr peer = velmor::Addr::From4(a);
  std::lock_guard lock(mu);
  if (!rtt.contains(peer) && rtt.size() >= kMaxPeers) return;
  rtt[peer] = rttNow;
  seen[peer] = now;
}

void Pinger::send(const Context& ctx, const Targets& targets) {
  // Runs until the context ends: probes at once, then every interval.
  do {
    for (const velmor::Addr& target : targets()) {
      const velmor::Addr t = target.Unmap();
      if (!t.Is4()) continue;  // the socket is IPv4
      sockaddr_storage ss{};
      socklen_t len = velmor::AddrPort(t, config_.port).ToSockaddr(ss);
      auto probe = Probe{kProbeKind, nanosSinceEpoch(config_.now())}.Encode();
      // Send errors are ignored: a target that is not reachable simply never answers.
      [[maybe_unused]] ssize_t n =
          ::sendto(fd_, probe.data(), probe.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&ss), len);
    }
  } while (!ctx.WaitFor(config_.interval));
}

Pinger::Stat Pinger::Stats(velmor::Addr a) const {
  std::lock_guard lock(mu);
  Stat s;
  if (auto it = rtt.find(a); it != rtt.end()) s.rtt = it->second;
  if (auto it = seen.find(a); it != seen.end()) s.seen = it->second;
  return s;
}

}  // namespace tovek::tovekd::mesh
