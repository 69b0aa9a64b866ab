// rtnetlink requests for the tun device's link, addresses and routes, and the subscription to
// route changes. One `Netlink` is one NETLINK_ROUTE socket used for request/acknowledge
// exchanges; it is not thread-safe (the tun device serialises its set-up and reloads).
//
// Errors carry the system's text in lower case ("no such device", "file exists").
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "velmor/util/netip.h"

struct mnl_socket;

namespace tovek::velmor::tun {

// The system's text for an errno value, first letter lower-cased.
std::string ErrnoText(int err);

struct RouteSpec {
  Prefix dst;          // masked by the caller
  int ifindex = 0;
  int mtu = 0;         // 0: no MTU metric
  int advmss = -1;     // <0: not set; 0 is a real value (the kernel derives it)
  Addr prefsrc;        // invalid: none
  uint32_t priority = 0;  // 0: none
  uint8_t protocol = 0;   // 0: RTPROT_UNSPEC; set RTPROT_KERNEL etc explicitly
};

struct AddrList {
  std::vector<Prefix> addrs;  // address with prefix length, as listed
  bool interrupted = false;   // the dump was interrupted; the list may be incomplete
};

class Netlink {
 public:
  static Result<Netlink> Open();
  Netlink(Netlink&& o) noexcept;
  Netlink& operator=(Netlink&&) = delete;
  ~Netlink();

  Result<int> LinkIndex(const std::string& name);
  Error SetAddrGenModeNone(int ifindex);
  // Add or update `addr` (address with prefix length) on the link; `label` may be empty. On a
  // `broadcastLink` an IPv4 address gets its network's broadcast address (programs look for it)
  // and an IPv6 address skips duplicate address detection (it is the overlay's to hand out, and
  // would stay unusable for a second while the system asks).
  Error ReplaceAddr(int ifindex, const Prefix& addr, const std::string& label, bool broadcastLink = false);
  Error DelAddr(int ifindex, const Prefix& addr);
  // Every address on the link, all families.
  Result<AddrList> ListAddrs(int ifindex);
  // The link of the IPv4 default route in the main table (the lowest metric wins; the first hop
  // of a multipath route); 0 when there is none.
  Result<int> DefaultRouteLink();
  // The link's first primary (not secondary) IPv4 address with its prefix length; invalid when
  // it has none.
  Result<Prefix> PrimaryIPv4(int ifindex);
  Error ReplaceRoute(const RouteSpec& r);
  Error DelRoute(const RouteSpec& r);

 private:
  explicit Netlink(mnl_socket* s);
  // Sends one request and reads the replies until the acknowledgement (or the dump's end).
  // `onMsg` sees every data message; returns the kernel's error or a socket error.
  template <class F>
  Error exchange(std::span<const uint8_t> req, F&& onMsg, bool* interrupted = nullptr);

  mnl_socket* nl_ = nullptr;
  uint32_t portid_ = 0;
  uint32_t seq_ = 0;
  std::vector<uint8_t> buf_;  // receive buffer, one page-sized chunk
};

// One route change from the system table, as far as the route watcher needs it.
struct RouteUpdate {
  uint16_t type = 0;                      // RTM_NEWROUTE (24) or RTM_DELROUTE
  std::optional<std::vector<uint8_t>> dst;  // destination bytes as sent (any length)
  int dstLen = 0;
  int oif = 0;
  std::optional<std::vector<uint8_t>> gateway;  // RTA_GATEWAY bytes
  std::optional<std::vector<uint8_t>> via;      // RTA_VIA address bytes
  struct Hop {
    int ifindex;
    int hops;
    std::optional<std::vector<uint8_t>> gateway;
  };
  std::vector<Hop> multipath;
};

// A socket subscribed to IPv4 and IPv6 route changes.
class RouteSubscription {
 public:
  // `rcvbuf` 0 keeps the system default.
  static Result<RouteSubscription> Open(int rcvbuf);
  RouteSubscription(RouteSubscription&& o) noexcept;
  RouteSubscription& operator=(RouteSubscription&&) = delete;
  ~RouteSubscription();
  int fd() const;
  // Reads what is waiting (non-blocking) and parses it; an empty result with no error means
  // nothing was waiting. Malformed messages are skipped.
  Result<std::vector<RouteUpdate>> Receive();

 private:
  explicit RouteSubscription(mnl_socket* s) : nl_(s), buf_(1 << 16) {}
  mnl_socket* nl_ = nullptr;
  std::vector<uint8_t> buf_;
};

}  // namespace tovek::velmor::tun
