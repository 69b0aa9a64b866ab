// This node's own underlay addresses, for the updates sent to lighthouses: every address of
// every interface whose name and address the local allow list admit, without loopback and
// link-local unicast addresses. Runs on the update worker.
#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>

#include "velmor/lighthouse/lighthouse_impl.h"

namespace tovek::velmor {

Result<std::vector<Addr>> LocalAddrs(const LocalAllowList& al) {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return Error::Wrap("failed to enumerate local interfaces", Error::New(std::strerror(errno)));
  }
  std::vector<Addr> out;
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr || ifa->ifa_name == nullptr) continue;
    int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    if (!al.AllowName(ifa->ifa_name)) continue;
    socklen_t len = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    auto ap = AddrPort::FromSockaddr(ifa->ifa_addr, len);
    if (!ap) continue;
    Addr a = ap->addr().WithoutZone().Unmap();
    if (a.IsLoopback() || a.IsLinkLocalUnicast()) continue;
    if (!al.Allow(a)) continue;
    out.push_back(a);
  }
  freeifaddrs(list);
  return out;
}

}  // namespace tovek::velmor
