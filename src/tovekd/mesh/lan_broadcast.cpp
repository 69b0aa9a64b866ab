#include "tovekd/mesh/lan_broadcast.h"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <type_traits>
#include <vector>

#include "velmor/tun/checksum.h"
#include "velmor/tun/netlink.h"

namespace tovek::tovekd::mesh {

namespace {

// Calls f for every attribute after the family header of `m`.
template <class F>
void forEachAttr(const nlmsghdr* m, size_t headerLen, F&& f) {
  mnl_attr_parse(
      m, static_cast<unsigned>(headerLen),
      [](const nlattr* a, void* data) -> int {
        (*static_cast<std::remove_reference_t<F>*>(data))(a);
        return MNL_CB_OK;
      },
      &f);
}

uint32_t attrU32(const nlattr* a) { return mnl_attr_get_payload_len(a) >= 4 ? mnl_attr_get_u32(a) : 0; }

// Runs one dump request of `type` for IPv4 and calls onMsg for every data message; false when
// the socket failed or the kernel refused.
template <class Hdr, class F>
bool dumpIPv4(mnl_socket* nl, uint16_t type, std::vector<uint8_t>& buf, F&& onMsg) {
  alignas(nlmsghdr) uint8_t req[256];
  nlmsghdr* nlh = mnl_nlmsg_put_header(req);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  nlh->nlmsg_seq = 1;
  auto* h = static_cast<Hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(Hdr)));
  reinterpret_cast<uint8_t*>(h)[0] = AF_INET;  // the family is the first byte of every header here
  if (mnl_socket_sendto(nl, req, nlh->nlmsg_len) < 0) return false;
  uint32_t portid = mnl_socket_get_portid(nl);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    int len = static_cast<int>(n);
    for (auto* m = reinterpret_cast<const nlmsghdr*>(buf.data()); mnl_nlmsg_ok(m, len); m = mnl_nlmsg_next(m, &len)) {
      if (m->nlmsg_seq != 1 || (m->nlmsg_pid != 0 && m->nlmsg_pid != portid)) continue;
      if (m->nlmsg_type == NLMSG_DONE) return true;
      if (m->nlmsg_type == NLMSG_ERROR) return false;
      if (m->nlmsg_type < NLMSG_MIN_TYPE || m->nlmsg_len < mnl_nlmsg_size(sizeof(Hdr))) continue;
      onMsg(m, static_cast<const Hdr*>(mnl_nlmsg_get_payload(m)));
    }
  }
}

// The default route's interface: oif, or the first hop of a multipath route.
int defaultRouteIndex(mnl_socket* nl, std::vector<uint8_t>& buf) {
  int best = 0;
  uint32_t bestMetric = std::numeric_limits<uint32_t>::max();
  bool found = false;
  dumpIPv4<rtmsg>(nl, RTM_GETROUTE, buf, [&](const nlmsghdr* m, const rtmsg* rt) {
    if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
    uint32_t table = rt->rtm_table;
    uint32_t metric = 0;
    int oif = 0;
    forEachAttr(m, sizeof(rtmsg), [&](const nlattr* a) {
      switch (mnl_attr_get_type(a)) {
        case RTA_TABLE:
          table = attrU32(a);
          break;
        case RTA_PRIORITY:
          metric = attrU32(a);
          break;
        case RTA_OIF:
          oif = static_cast<int>(attrU32(a));
          break;
        case RTA_MULTIPATH:
          if (oif == 0 && mnl_attr_get_payload_len(a) >= sizeof(rtnexthop)) {
            oif = static_cast<const rtnexthop*>(mnl_attr_get_payload(a))->rtnh_ifindex;
          }
          break;
        default:
          break;
      }
    });
    if (table != RT_TABLE_MAIN || oif <= 0) return;
    if (!found || metric < bestMetric) {
      found = true;
      best = oif;
      bestMetric = metric;
    }
  });
  return best;
}

// The first primary (not secondary) IPv4 address of the link, with its prefix length.
Prefix primaryAddress(mnl_socket* nl, std::vector<uint8_t>& buf, int ifindex) {
  Prefix found;
  dumpIPv4<ifaddrmsg>(nl, RTM_GETADDR, buf, [&](const nlmsghdr* m, const ifaddrmsg* ifa) {
    if (found.IsValid() || ifa->ifa_family != AF_INET || static_cast<int>(ifa->ifa_index) != ifindex) return;
    uint32_t flags = ifa->ifa_flags;
    const nlattr* local = nullptr;
    const nlattr* address = nullptr;
    forEachAttr(m, sizeof(ifaddrmsg), [&](const nlattr* a) {
      switch (mnl_attr_get_type(a)) {
        case IFA_FLAGS:
          flags = attrU32(a);
          break;
        case IFA_LOCAL:
          local = a;
          break;
        case IFA_ADDRESS:
          address = a;
          break;
        default:
          break;
      }
    });
    if ((flags & IFA_F_SECONDARY) != 0) return;
    const nlattr* use = local != nullptr ? local : address;
    if (use == nullptr || mnl_attr_get_payload_len(use) != 4) return;
    auto* b = static_cast<const uint8_t*>(mnl_attr_get_payload(use));
    found = Prefix(Addr::From4({b[0], b[1], b[2], b[3]}), ifa->ifa_prefixlen);
  });
  return found;
}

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
  mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (nl == nullptr) return r;
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) == 0) {
    std::vector<uint8_t> buf(MNL_SOCKET_BUFFER_SIZE);
    int index = defaultRouteIndex(nl, buf);
    char name[IF_NAMESIZE] = {};
    if (index > 0 && ::if_indextoname(static_cast<unsigned>(index), name) != nullptr && exclude != name) {
      Prefix a = primaryAddress(nl, buf, index);
      if (a.IsValid()) r = LanInterface{index, name, a};
    }
  }
  mnl_socket_close(nl);
  return r;
}

std::unique_ptr<LanSender> NewLanSender(Logger log, const velmor::Clock& clock) {
  return std::make_unique<rawLanSender>(std::move(log), clock);
}

}  // namespace tovek::tovekd::mesh
