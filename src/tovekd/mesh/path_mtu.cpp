/*
 * Compares the largest packet a player may be sent with what the path to them can carry. Oversized
 * copies are noted per player; a later check takes the larger of that record and the device's MTU,
 * asks the kernel for the path's MTU, subtracts the tunnel overhead and compares. The record is
 * the only state that changes, and its mutex is released before the path is probed.
 */
#include "tovekd/mesh/path_mtu.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>

namespace tovek::tovekd::mesh {

namespace {

// Reads errno, so it must run right after the failing call, before close() can overwrite it.
Error sysError(std::string_view call) { return Errorf("path mtu: {}: {}", call, std::strerror(errno)); }

// The interface index of an IPv6 zone, given by name or by number; 0 when unknown.
uint32_t zoneIndex(std::string_view zone) {
  if (zone.empty()) return 0;
  std::string name(zone);
  if (unsigned idx = ::if_nametoindex(name.c_str())) return idx;
  uint32_t n = 0;
  auto [end, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), n);
  // The whole text must be a number: "7" gives 7, "7x" gives 0.
  return ec == std::errc() && end == zone.data() + zone.size() ? n : 0;
}

}  // namespace

int OverlayMTU(int pathMTU, const velmor::Addr& remote) {
  // On the same path an IPv6 remote leaves 20 bytes less than an IPv4 one.
  int overhead = remote.Unmap().Is4() ? kTunnelOverheadV4 : kTunnelOverheadV6;
  return std::max(0, pathMTU - overhead);
}

Result<int> QueryPathMTU(const velmor::AddrPort& remote) {
  const velmor::Addr a = remote.addr().Unmap();
  // Without this check an invalid address would take the IPv6 branch below.
  if (!a.IsValid()) return Error::New("path mtu: no address");
  sockaddr_storage ss{};
  socklen_t len;
  int family, level, opt;
  if (a.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(remote.port());
    auto b = a.As4();
    std::memcpy(&sin->sin_addr, b.data(), b.size());
    len = sizeof *sin;
    family = AF_INET;
    level = IPPROTO_IP;
    opt = IP_MTU;
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(remote.port());
    std::memcpy(&sin6->sin6_addr, a.As16().data(), 16);
    // A link-local destination needs the scope to name its interface, or connect fails.
    sin6->sin6_scope_id = zoneIndex(a.Zone());
    len = sizeof *sin6;
    family = AF_INET6;
    level = IPPROTO_IPV6;
    opt = IPV6_MTU;
  }
  // Connecting a datagram socket only picks the route (and any learned exception on it).
  int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket");
  Error err;
  int mtu = 0;
  socklen_t optLen = sizeof mtu;
  // The MTU options can be read only on a connected socket.
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    err = sysError("connect");
  } else if (::getsockopt(fd, level, opt, &mtu, &optLen) != 0) {
    err = sysError("getsockopt");
  }
  ::close(fd);
  if (err) return err;
  return mtu;
}

std::optional<ipc::MTUWarning> mtuWarning(int overlayMTU, int largest) {
  if (largest <= overlayMTU) return std::nullopt;
  return ipc::MTUWarning{overlayMTU, largest};
}

PathMtuWatch::PathMtuWatch(int tunMTU, Prober probe, const velmor::Clock& clock)
    : tunMTU_(tunMTU), probe_(probe ? std::move(probe) : Prober(QueryPathMTU)), clock_(clock) {}

void PathMtuWatch::NoteSent(std::span<const std::pair<velmor::Addr, uint32_t>> largest) {
  const auto now = clock_.Now();
  std::lock_guard lk(mu_);
  // Expired entries go first, so an old peak cannot be carried on by the max below.
  std::erase_if(sent_, [&](const auto& e) { return now - e.second.at >= kSentMemory; });
  for (const auto& [peer, size] : largest) {
    // Copies no bigger than the device's MTU change nothing: that much counts anyway.
    if (size <= static_cast<uint32_t>(tunMTU_)) continue;
    // While big copies keep coming, the biggest of them counts; a minute after the last, none.
    Sent& s = sent_[peer];
    s = {std::max(size, s.size), now};
  }
}

std::optional<ipc::MTUWarning> PathMtuWatch::Check(const velmor::Addr& peer, const velmor::AddrPort& remote) {
  int largest = tunMTU_;
  {
    std::lock_guard lk(mu_);
    // Age is tested again because entries are erased only in NoteSent, which may not have run
    // since they expired.
    if (auto it = sent_.find(peer); it != sent_.end() && clock_.Now() - it->second.at < kSentMemory) {
      largest = std::max(largest, static_cast<int>(it->second.size));
    }
  }
  auto mtu = probe_(remote);
  if (!mtu) return std::nullopt;
  return mtuWarning(OverlayMTU(*mtu, remote.addr()), largest);
}

}  // namespace tovek::tovekd::mesh
