/*
 * Talks to the kernel's routing netlink interface to look up links and to read and change
 * addresses and routes. A Netlink method builds its request in a stack buffer with a fresh seq_,
 * then exchange sends it and feeds the matching replies to a callback until an acknowledgement, an
 * error or the end of a dump. Because these methods share seq_ and buf_, one Netlink object serves
 * one request at a time. RouteSubscription is separate: a non-blocking socket joined to the route
 * groups, whose owner waits on fd() and then calls Receive to collect the changes.
 */
#include "velmor/tun/netlink.h"

#include <fcntl.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tovek::velmor::tun {

// Lowers a leading ASCII capital so the text reads on after a prefix: "No such device" becomes "no
// such device".
std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

namespace {

constexpr size_t kReqSize = 1024;  // every request here is a few attributes

Error sysErr(std::string_view op, int err) { return Errorf("{}: {}", op, ErrnoText(err)); }

int family(const Addr& a) { return a.Is4() ? AF_INET : AF_INET6; }

std::optional<Prefix> prefixFrom(const void* data, size_t len, int bits) {
  auto a = Addr::FromSlice(std::span(static_cast<const uint8_t*>(data), len));
  if (!a) return std::nullopt;
  Prefix p(*a, bits);
  if (!p.IsValid()) return std::nullopt;
  return p;
}

// Calls f for every attribute after the family header of `m` (mnl_attr_for_each is C only).
template <class F>
void forEachAttr(const nlmsghdr* m, size_t headerLen, F&& f) {
  // tail is the end of the message, so the remaining byte count passed to mnl_attr_ok stops the
  // walk at a truncated attribute as well as at the end.
  auto* a = static_cast<const nlattr*>(mnl_nlmsg_get_payload_offset(m, headerLen));
  auto* tail = static_cast<const char*>(mnl_nlmsg_get_payload_tail(m));
  while (mnl_attr_ok(a, static_cast<int>(tail - reinterpret_cast<const char*>(a)))) {
    f(a);
    a = mnl_attr_next(a);
  }
}

// Copies the payload, because the attribute lies in a receive buffer that the next read
// overwrites.
std::vector<uint8_t> attrBytes(const nlattr* a) {
  auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(a));
  return std::vector<uint8_t>(p, p + mnl_attr_get_payload_len(a));
}

// A request header with the next sequence number.
nlmsghdr* putHeader(uint8_t* req, uint16_t type, uint16_t flags, uint32_t seq) {
  nlmsghdr* nlh = mnl_nlmsg_put_header(req);
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
  nlh->nlmsg_seq = seq;
  return nlh;
}

// A dump request for one address family; `Hdr` (ifaddrmsg, rtmsg) starts with its family byte.
template <class Hdr>
nlmsghdr* dumpRequest(uint8_t* req, uint16_t type, uint32_t seq, uint8_t family) {
  nlmsghdr* nlh = putHeader(req, type, NLM_F_REQUEST | NLM_F_DUMP, seq);
  auto* h = static_cast<Hdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(Hdr)));
  reinterpret_cast<uint8_t*>(h)[0] = family;
  return nlh;
}

}  // namespace

Netlink::Netlink(mnl_socket* s) : nl_(s), portid_(mnl_socket_get_portid(s)), buf_(MNL_SOCKET_BUFFER_SIZE) {}

// The moved-from object is left with a null nl_, so its destructor does not close the socket the
// new object now owns.
Netlink::Netlink(Netlink&& o) noexcept
    : nl_(std::exchange(o.nl_, nullptr)), portid_(o.portid_), seq_(o.seq_), buf_(std::move(o.buf_)) {}

Netlink::~Netlink() {
  if (nl_ != nullptr) mnl_socket_close(nl_);
}

Result<Netlink> Netlink::Open() {
  mnl_socket* s = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
  if (s == nullptr) return sysErr("netlink socket", errno);
  if (mnl_socket_bind(s, 0, MNL_SOCKET_AUTOPID) < 0) {
    // Saved first, since mnl_socket_close may overwrite errno.
    int e = errno;
    mnl_socket_close(s);
    return sysErr("netlink bind", e);
  }
  return Netlink(s);
}

// Sends one finished request and reads until its terminator, calling onMsg for the data messages
// in between. The request must ask for an acknowledgement or a dump, otherwise nothing ends the
// loop and a success would block in receive. The message given to onMsg points into buf_, so the
// callback must copy what it keeps and must not start another exchange. An error reported by the
// kernel is returned as its errno text, without a prefix.
template <class F>
Error Netlink::exchange(std::span<const uint8_t> req, F&& onMsg, bool* interrupted) {
  auto* nlh = reinterpret_cast<const nlmsghdr*>(req.data());
  uint32_t seq = nlh->nlmsg_seq;
  if (mnl_socket_sendto(nl_, req.data(), req.size()) < 0) return sysErr("netlink send", errno);
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl_, buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysErr("netlink receive", errno);
    }
    int len = static_cast<int>(n);
    for (auto* m = reinterpret_cast<const nlmsghdr*>(buf_.data()); mnl_nlmsg_ok(m, len);
         m = mnl_nlmsg_next(m, &len)) {
      // An exchange that returned early can leave replies in the socket; their older sequence
      // number keeps them from being taken for this one's. Port id 0 is let through besides the
      // socket's own.
      if (m->nlmsg_seq != seq || (m->nlmsg_pid != 0 && m->nlmsg_pid != portid_)) continue;  // stale reply
      // The kernel sets this flag when the data changed during the dump, so the result may be
      // inconsistent; the caller decides whether to ask again.
      if ((m->nlmsg_flags & NLM_F_DUMP_INTR) && interrupted != nullptr) *interrupted = true;
      if (m->nlmsg_type == NLMSG_ERROR) {
        if (m->nlmsg_len < mnl_nlmsg_size(sizeof(nlmsgerr))) return Error::New("netlink: truncated error message");
        auto* e = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(m));
        // Acknowledgements share the error type and have code 0; failures carry a negative errno,
        // so -19 becomes the text for 19, ENODEV.
        if (e->error == 0) return Error();
        return Error::New(ErrnoText(-e->error));
      }
      if (m->nlmsg_type == NLMSG_DONE) {
        // A dump can also fail at its end: the closing message may carry a negative errno.
        if (m->nlmsg_len >= mnl_nlmsg_size(sizeof(int))) {
          int code = 0;
          std::memcpy(&code, mnl_nlmsg_get_payload(m), sizeof code);
          if (code < 0) return Error::New(ErrnoText(-code));
        }
        return Error();
      }
      if (m->nlmsg_type < NLMSG_MIN_TYPE) continue;
      onMsg(m);
    }
  }
}

Result<int> Netlink::LinkIndex(const std::string& name) {
  // IFNAMSIZ counts the terminating zero, so with its value of 16 the longest usable name has 15
  // bytes.
  if (name.empty() || name.size() >= IFNAMSIZ) return Error::New(ErrnoText(ENODEV));
  alignas(nlmsghdr) uint8_t req[kReqSize];
  // Without NLM_F_ACK a found link would bring its RTM_NEWLINK message and no terminator, leaving
  // exchange waiting.
  nlmsghdr* nlh = putHeader(req, RTM_GETLINK, NLM_F_REQUEST | NLM_F_ACK, ++seq_);
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  mnl_attr_put_strz(nlh, IFLA_IFNAME, name.c_str());
  int index = 0;
  Error e = exchange(std::span<const uint8_t>(req, nlh->nlmsg_len), [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWLINK || m->nlmsg_len < mnl_nlmsg_size(sizeof(ifinfomsg))) return;
    index = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(m))->ifi_index;
  });
  if (e) return e;
  if (index <= 0) return Error::New(ErrnoText(ENODEV));
  return index;
}

Error Netlink::SetAddrGenModeNone(int ifindex) {
  alignas(nlmsghdr) uint8_t req[kReqSize];
  nlmsghdr* nlh = putHeader(req, RTM_NEWLINK, NLM_F_REQUEST | NLM_F_ACK, ++seq_);
  auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifinfomsg)));
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = ifindex;
  // The mode sits two levels deep: the IFLA_AF_SPEC nest holds one nest per address family, whose
  // attribute type is the family number. The inner one must be closed first, as ending a nest
  // fixes its length from the current end of the message.
  nlattr* spec = mnl_attr_nest_start(nlh, IFLA_AF_SPEC);
  nlattr* inet6 = mnl_attr_nest_start(nlh, AF_INET6);
  mnl_attr_put_u8(nlh, IFLA_INET6_ADDR_GEN_MODE, IN6_ADDR_GEN_MODE_NONE);
  mnl_attr_nest_end(nlh, inet6);
  mnl_attr_nest_end(nlh, spec);
  return exchange(std::span<const uint8_t>(req, nlh->nlmsg_len), [](const nlmsghdr*) {});
}

namespace {

nlmsghdr* addrRequest(uint8_t* req, uint16_t type, uint16_t flags, uint32_t seq, int ifindex, const Prefix& p,
                      const std::string& label) {
  nlmsghdr* nlh = putHeader(req, type, flags, seq);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  Addr a = p.addr();
  ifa->ifa_family = static_cast<uint8_t>(family(a));
  ifa->ifa_prefixlen = static_cast<uint8_t>(p.bits());
  ifa->ifa_index = static_cast<uint32_t>(ifindex);
  auto b = a.Bytes();
  // IPv4 takes the interface's own address from IFA_LOCAL; with IFA_ADDRESS equal to it no
  // separate peer is set. IPv6 needs IFA_ADDRESS alone.
  if (a.Is4()) mnl_attr_put(nlh, IFA_LOCAL, b.size(), b.data());
  mnl_attr_put(nlh, IFA_ADDRESS, b.size(), b.data());
  if (!label.empty() && label.size() < IFNAMSIZ) mnl_attr_put_strz(nlh, IFA_LABEL, label.c_str());
  return nlh;
}

}  // namespace

Error Netlink::ReplaceAddr(int ifindex, const Prefix& addr, const std::string& label, bool broadcastLink) {
  alignas(nlmsghdr) uint8_t req[kReqSize];
  nlmsghdr* nlh = addrRequest(req, RTM_NEWADDR, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, ++seq_,
                              ifindex, addr, label);
  // The broadcast address has the host bits set: 0x0a010203 with /24 gives host 0x000000ff and v
  // 0x0a0102ff. A /31 or /32 has no room for one.
  if (broadcastLink && addr.addr().Is4() && addr.bits() < 31) {
    auto b = addr.addr().As4();
    uint32_t host = addr.bits() == 0 ? 0xffffffffu : 0xffffffffu >> addr.bits();
    uint32_t v = ((uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3]) | host;
    const uint8_t brd[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
    mnl_attr_put(nlh, IFA_BROADCAST, sizeof brd, brd);
  } else if (broadcastLink && addr.addr().Is6()) {
    // Patched in the header already placed in the buffer. Without duplicate address detection the
    // address is usable at once instead of staying tentative.
    static_cast<ifaddrmsg*>(mnl_nlmsg_get_payload(nlh))->ifa_flags |= IFA_F_NODAD;
  }
  return exchange(std::span<const uint8_t>(req, nlh->nlmsg_len), [](const nlmsghdr*) {});
}

Error Netlink::DelAddr(int ifindex, const Prefix& addr) {
  alignas(nlmsghdr) uint8_t req[kReqSize];
  nlmsghdr* nlh = addrRequest(req, RTM_DELADDR, NLM_F_REQUEST | NLM_F_ACK, ++seq_, ifindex, addr, "");
  return exchange(std::span<const uint8_t>(req, nlh->nlmsg_len), [](const nlmsghdr*) {});
}

Result<AddrList> Netlink::ListAddrs(int ifindex) {
  alignas(nlmsghdr) uint8_t req[kReqSize];
  nlmsghdr* nlh = dumpRequest<ifaddrmsg>(req, RTM_GETADDR, ++seq_, AF_UNSPEC);
  AddrList out;
  Error e = exchange(
      std::span<const uint8_t>(req, nlh->nlmsg_len),
      [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWADDR || m->nlmsg_len < mnl_nlmsg_size(sizeof(ifaddrmsg))) return;
        auto* a = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
        if (static_cast<int>(a->ifa_index) != ifindex) return;
        const nlattr* local = nullptr;
        const nlattr* address = nullptr;
        forEachAttr(m, sizeof(ifaddrmsg), [&](const nlattr* attr) {
          if (mnl_attr_get_type(attr) == IFA_LOCAL) local = attr;
          if (mnl_attr_get_type(attr) == IFA_ADDRESS) address = attr;
        });
        // On a point-to-point link IFA_ADDRESS is the peer and IFA_LOCAL the own address, so
        // IFA_LOCAL wins when present.
        const nlattr* use = local != nullptr ? local : address;
        if (use == nullptr) return;
        if (auto p = prefixFrom(mnl_attr_get_payload(use), mnl_attr_get_payload_len(use), a->ifa_prefixlen)) {
          out.addrs.push_back(*p);
        }
      },
      &out.interrupted);
  if (e) return e;
  return out;
}

// Finds the interface of the IPv4 default route with the lowest metric in the main table; 0, with
// no error, when there is none. Metric 600 on link 3 followed by 100 on link 2 yields 2, and an
// equal metric keeps the route seen first.
Result<int> Netlink::DefaultRouteLink() {
  alignas(nlmsghdr) uint8_t req[kReqSize];
  nlmsghdr* nlh = dumpRequest<rtmsg>(req, RTM_GETROUTE, ++seq_, AF_INET);
  int best = 0;
  uint32_t bestMetric = 0;
  Error e = exchange(std::span<const uint8_t>(req, nlh->nlmsg_len), [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWROUTE || m->nlmsg_len < mnl_nlmsg_size(sizeof(rtmsg))) return;
    auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
    if (rt->rtm_family != AF_INET || rt->rtm_dst_len != 0 || rt->rtm_type != RTN_UNICAST) return;
    // rtm_table has 8 bits; RTA_TABLE carries the full table id and overrides it. A missing
    // RTA_PRIORITY counts as metric 0, the most preferred.
    uint32_t table = rt->rtm_table;
    uint32_t metric = 0;
    int oif = 0;
    forEachAttr(m, sizeof(rtmsg), [&](const nlattr* a) {
      bool u32 = mnl_attr_get_payload_len(a) >= 4;
      switch (mnl_attr_get_type(a)) {
        case RTA_TABLE:
          if (u32) table = mnl_attr_get_u32(a);
          break;
        case RTA_PRIORITY:
          if (u32) metric = mnl_attr_get_u32(a);
          break;
        case RTA_OIF:
          if (u32) oif = static_cast<int>(mnl_attr_get_u32(a));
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
    if (best == 0 || metric < bestMetric) {
      best = oif;
      bestMetric = metric;
    }
  });
  if (e) return e;
  return best;
}

// Returns the first IPv4 address of the interface that is not marked secondary, or a default
// Prefix when there is none. The callback cannot end the dump early, so once found is valid it
// ignores the rest.
Result<Prefix> Netlink::PrimaryIPv4(int ifindex) {
  alignas(nlmsghdr) uint8_t req[kReqSize];
  nlmsghdr* nlh = dumpRequest<ifaddrmsg>(req, RTM_GETADDR, ++seq_, AF_INET);
  Prefix found;
  Error e = exchange(std::span<const uint8_t>(req, nlh->nlmsg_len), [&](const nlmsghdr* m) {
    if (found.IsValid() || m->nlmsg_type != RTM_NEWADDR || m->nlmsg_len < mnl_nlmsg_size(sizeof(ifaddrmsg))) return;
    auto* a = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
    if (a->ifa_family != AF_INET || static_cast<int>(a->ifa_index) != ifindex) return;
    // ifa_flags holds the low 8 bits; IFA_FLAGS, when sent, has the full 32.
    uint32_t flags = a->ifa_flags;
    const nlattr* local = nullptr;
    const nlattr* address = nullptr;
    forEachAttr(m, sizeof(ifaddrmsg), [&](const nlattr* attr) {
      switch (mnl_attr_get_type(attr)) {
        case IFA_FLAGS:
          if (mnl_attr_get_payload_len(attr) >= 4) flags = mnl_attr_get_u32(attr);
          break;
        case IFA_LOCAL:
          local = attr;
          break;
        case IFA_ADDRESS:
          address = attr;
          break;
        default:
          break;
      }
    });
    const nlattr* use = local != nullptr ? local : address;
    if ((flags & IFA_F_SECONDARY) != 0 || use == nullptr || mnl_attr_get_payload_len(use) != 4) return;
    if (auto p = prefixFrom(mnl_attr_get_payload(use), 4, a->ifa_prefixlen)) found = *p;
  });
  if (e) return e;
  return found;
}

namespace {

nlmsghdr* routeRequest(uint8_t* req, uint16_t type, uint16_t flags, uint32_t seq, const RouteSpec& r, bool del) {
  nlmsghdr* nlh = putHeader(req, type, flags, seq);
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  Addr dst = r.dst.addr();
  rt->rtm_family = static_cast<uint8_t>(family(dst));
  rt->rtm_dst_len = static_cast<uint8_t>(r.dst.bits());
  rt->rtm_table = RT_TABLE_MAIN;
  rt->rtm_protocol = r.protocol;
  // For an IPv4 delete, RT_SCOPE_NOWHERE works as a wildcard, so the route matches whatever its
  // scope. A new route gets link scope: its destination is reached directly through the interface,
  // with no gateway.
  rt->rtm_scope = del ? RT_SCOPE_NOWHERE : RT_SCOPE_LINK;
  rt->rtm_type = RTN_UNICAST;
  auto b = dst.Bytes();
  mnl_attr_put(nlh, RTA_DST, b.size(), b.data());
  mnl_attr_put_u32(nlh, RTA_OIF, static_cast<uint32_t>(r.ifindex));
  // Preferred source and metrics are left out of a delete, which names the route by destination,
  // protocol, interface and, when set, priority.
  if (r.prefsrc.IsValid() && !del) {
    auto s = r.prefsrc.Bytes();
    mnl_attr_put(nlh, RTA_PREFSRC, s.size(), s.data());
  }
  if (r.priority > 0) mnl_attr_put_u32(nlh, RTA_PRIORITY, r.priority);
  if (!del && (r.mtu > 0 || r.advmss >= 0)) {
    nlattr* metrics = mnl_attr_nest_start(nlh, RTA_METRICS);
    if (r.mtu > 0) mnl_attr_put_u32(nlh, RTAX_MTU, static_cast<uint32_t>(r.mtu));
    if (r.advmss > 0) mnl_attr_put_u32(nlh, RTAX_ADVMSS, static_cast<uint32_t>(r.advmss));
    mnl_attr_nest_end(nlh, metrics);
  }
  return nlh;
}

}  // namespace

Error Netlink::ReplaceRoute(const RouteSpec& r) {
  alignas(nlmsghdr) uint8_t req[kReqSize];
  nlmsghdr* nlh =
      routeRequest(req, RTM_NEWROUTE, NLM_F_REQUEST | NLM_F_ACK | NLM_F_CREATE | NLM_F_REPLACE, ++seq_, r, false);
  return exchange(std::span<const uint8_t>(req, nlh->nlmsg_len), [](const nlmsghdr*) {});
}

Error Netlink::DelRoute(const RouteSpec& r) {
  alignas(nlmsghdr) uint8_t req[kReqSize];
  nlmsghdr* nlh = routeRequest(req, RTM_DELROUTE, NLM_F_REQUEST | NLM_F_ACK, ++seq_, r, true);
  return exchange(std::span<const uint8_t>(req, nlh->nlmsg_len), [](const nlmsghdr*) {});
}

RouteSubscription::RouteSubscription(RouteSubscription&& o) noexcept
    : nl_(std::exchange(o.nl_, nullptr)), buf_(std::move(o.buf_)) {}

RouteSubscription::~RouteSubscription() {
  if (nl_ != nullptr) mnl_socket_close(nl_);
}

int RouteSubscription::fd() const { return mnl_socket_get_fd(nl_); }

Result<RouteSubscription> RouteSubscription::Open(int rcvbuf) {
  mnl_socket* s = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (s == nullptr) return sysErr("netlink socket", errno);
  // From here on sub owns the socket, so the error returns below close it through the destructor.
  RouteSubscription sub(s);
  if (rcvbuf > 0 && setsockopt(mnl_socket_get_fd(s), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf) != 0) {
    return sysErr("netlink receive buffer", errno);
  }
  if (mnl_socket_bind(s, RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE, MNL_SOCKET_AUTOPID) < 0) {
    return sysErr("netlink bind", errno);
  }
  return sub;
}

// Drains the socket without blocking and returns the changes in arrival order; empty when nothing
// is pending. Messages that are not route changes, or are too short for an rtmsg, are skipped.
Result<std::vector<RouteUpdate>> RouteSubscription::Receive() {
  std::vector<RouteUpdate> out;
  for (;;) {
    ssize_t n = mnl_socket_recvfrom(nl_, buf_.data(), buf_.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return out;
      // ENOBUFS lands here when the receive buffer overflowed: the kernel dropped notifications,
      // so the caller's picture of the routes may be out of date. Updates gathered in this call
      // are not returned with the error.
      return sysErr("netlink receive", errno);
    }
    int len = static_cast<int>(n);
    for (auto* m = reinterpret_cast<const nlmsghdr*>(buf_.data()); mnl_nlmsg_ok(m, len);
         m = mnl_nlmsg_next(m, &len)) {
      if (m->nlmsg_type != RTM_NEWROUTE && m->nlmsg_type != RTM_DELROUTE) continue;
      if (m->nlmsg_len < mnl_nlmsg_size(sizeof(rtmsg))) continue;
      auto* rt = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
      RouteUpdate u;
      u.type = m->nlmsg_type;
      u.dstLen = rt->rtm_dst_len;
      forEachAttr(m, sizeof(rtmsg), [&](const nlattr* attr) {
        switch (mnl_attr_get_type(attr)) {
          case RTA_DST: u.dst = attrBytes(attr); break;
          case RTA_OIF:
            if (mnl_attr_get_payload_len(attr) == 4) u.oif = static_cast<int>(mnl_attr_get_u32(attr));
            break;
          case RTA_GATEWAY: u.gateway = attrBytes(attr); break;
          case RTA_VIA:
            // struct rtvia: a 16-bit family, then the address.
            if (mnl_attr_get_payload_len(attr) > 2) {
              auto b = attrBytes(attr);
              u.via = std::vector<uint8_t>(b.begin() + 2, b.end());
            }
            break;
          case RTA_MULTIPATH: {
            auto* p = static_cast<const uint8_t*>(mnl_attr_get_payload(attr));
            size_t left = mnl_attr_get_payload_len(attr);
            // Walks the packed hops. Two hops with one IPv4 gateway each take 32 bytes: 8 for the
            // header and 8 for the attribute per hop. The first moves p by 16 and leaves 16; the
            // second has a step of 16, equal to left, and ends the loop.
            while (left >= sizeof(rtnexthop)) {
              rtnexthop nh;
              std::memcpy(&nh, p, sizeof nh);
              // A length below the header size could stall the walk, and one above left would read
              // past the attribute.
              if (nh.rtnh_len < sizeof(rtnexthop) || nh.rtnh_len > left) break;
              RouteUpdate::Hop hop{nh.rtnh_ifindex, nh.rtnh_hops, std::nullopt};
              // The hop's own attributes follow its header.
              size_t off = RTNH_ALIGN(sizeof(rtnexthop));
              while (off + sizeof(nlattr) <= nh.rtnh_len) {
                nlattr a;
                std::memcpy(&a, p + off, sizeof a);
                if (a.nla_len < sizeof(nlattr) || off + a.nla_len > nh.rtnh_len) break;
                const uint8_t* data = p + off + MNL_ATTR_HDRLEN;
                size_t dlen = a.nla_len - MNL_ATTR_HDRLEN;
                if ((a.nla_type & NLA_TYPE_MASK) == RTA_GATEWAY) hop.gateway = std::vector<uint8_t>(data, data + dlen);
                if ((a.nla_type & NLA_TYPE_MASK) == RTA_VIA && dlen > 2) {
                  hop.gateway = std::vector<uint8_t>(data + 2, data + dlen);
                }
                off += MNL_ALIGN(a.nla_len);
              }
              u.multipath.push_back(std::move(hop));
              size_t step = RTNH_ALIGN(nh.rtnh_len);
              // Padding can carry step past left when the last hop is unpadded; stopping here
              // keeps the unsigned subtraction from wrapping.
              if (step >= left) break;
              p += step;
              left -= step;
            }
            break;
          }
          default: break;
        }
      });
      out.push_back(std::move(u));
    }
  }
}

}  // namespace tovek::velmor::tun
