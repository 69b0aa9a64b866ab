#include "tovekd/mesh/lan_broadcast.h"

#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "velmor/tun/checksum.h"
#include "velmor/tun/netlink.h"

namespace tovek::tovekd::mesh {

namespace {

class rawLanSender final : public LanSender {
 public:
  rawLanSender(Logger log, const velmor::Clock& clock) : log_(std::move(log)), clock_(clock), buf_(65535) {}
  ~rawLanSender() override {
    if (fd_ >= 0) ::close(fd_);
  }

  void SetOverlayDevice(const std::string& name) override {
    std::lock_guard lk(mu_);
    overlay_ = name;
  }

  std::optional<Prefix> Send(const UdpDatagram& d) override {
    auto now = clock_.Now();
    if (!looked_ || now - lookedAt_ >= kLanRefresh) {
      looked_ = true;
      lookedAt_ = now;
      retarget();
    }
    if (fd_ < 0) return std::nullopt;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    auto group = destinationOf(d.packets[0]).As4();  // the limited broadcast, or a game's group
    std::memcpy(&to.sin_addr.s_addr, group.data(), 4);
    for (auto pkt : d.packets) {
      readdress(d, pkt, target_.addr.addr(), destinationOf(pkt), buf_);
      if (d.packets.size() > 1 && buf_[4] == 0 && buf_[5] == 0) {
        // The kernel gives a raw packet with identification 0 a fresh one of its own, which would
        // tear the fragments of one datagram apart; any fixed value keeps them together.
        buf_[5] = 1;
        size_t hl = size_t{buf_[0] & 0x0fu} * 4;
        buf_[10] = buf_[11] = 0;
        velmor::tun::StoreBE16(&buf_[10], velmor::tun::Checksum(std::span(buf_).first(hl)));
      }
      ssize_t n =
          ::sendto(fd_, buf_.data(), pkt.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      if (n < 0) {
        log_.Debug("could not send a broadcast on the LAN",
                   {{"dev", target_.name}, {"err", velmor::tun::ErrnoText(errno)}});
        return std::nullopt;
      }
    }
    return target_.addr.Masked();
  }

 private:
  void retarget() {
    std::string exclude;
    {
      std::lock_guard lk(mu_);
      exclude = overlay_;
    }
    LanInterface next = findLanInterface(exclude);
    if (next == target_ && (fd_ >= 0 || next.ifindex == 0)) return;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    target_ = next;
    if (next.ifindex == 0) {
      log_.Debug("no LAN interface for broadcasts");
      return;
    }
    // IPPROTO_RAW sends our own IP headers; bound to the LAN interface, a limited broadcast
    // leaves there although the route for 255.255.255.255 points into the overlay.
    int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    int on = 1;
    int off = 0;
    if (fd < 0 || ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        ::setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &off, sizeof off) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, next.name.c_str(), static_cast<socklen_t>(next.name.size())) !=
            0) {
      log_.Debug("could not open the LAN broadcast socket",
                 {{"dev", next.name}, {"err", velmor::tun::ErrnoText(errno)}});
      if (fd >= 0) ::close(fd);
      return;
    }
    fd_ = fd;
    log_.Debug("LAN broadcasts leave by", {{"dev", next.name}, {"src", next.addr.addr().String()}});
  }

  const Logger log_;
  const velmor::Clock& clock_;
  std::mutex mu_;
  std::string overlay_;  // guarded by mu_
  // The rest belongs to the reader task, which never waits on the LAN (a full queue drops the copy).
  bool looked_ = false;
  std::chrono::steady_clock::time_point lookedAt_;
  LanInterface target_;
  int fd_ = -1;
  std::vector<uint8_t> buf_;
};

}  // namespace

LanInterface findLanInterface(const std::string& exclude) {
  LanInterface r;
  auto nl = velmor::tun::Netlink::Open();
  if (!nl) return r;
  auto index = nl->DefaultRouteLink();
  char name[IF_NAMESIZE] = {};
  if (!index || *index <= 0 || ::if_indextoname(static_cast<unsigned>(*index), name) == nullptr || exclude == name) {
    return r;
  }
  auto a = nl->PrimaryIPv4(*index);
  if (a && a->IsValid()) r = LanInterface{*index, name, *a};
  return r;
}

std::unique_ptr<LanSender> NewLanSender(Logger log, const velmor::Clock& clock) {
  return std::make_unique<rawLanSender>(std::move(log), clock);
}

}  // namespace tovek::tovekd::mesh
