// The resolved addresses of a peer's static-map entries ("host:port" texts), refreshed in the
// background when any entry is a name.
//
// Owned by the peer's `RemoteList` (through a shared_ptr, since the lighthouse builds it before
// handing it over). The refresh task is a thread of its own: it resolves every entry at once and
// then on every tick of the refresh interval until `Cancel` or the context ends. The current set
// is published whole, so `GetAddrs` never sees a half-built set. `Cancel` only signals; the
// destructor joins (at most one lookup timeout later). The on-change function runs on the
// refresh thread and must not block on anything that may be waiting for this object.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/duration.h"
#include "common/error.h"
#include "common/logger.h"
#include "velmor/util/netip.h"
#include "velmor/util/published_ptr.h"

namespace tovek::velmor {

// Resolves `host` for network "ip4", "ip6" or "ip" within `timeout`. Answers may be in any
// order; IPv4-mapped answers are unmapped by the caller.
using Resolver = std::function<Result<std::vector<Addr>>(const std::string& host, const std::string& network,
                                                         Duration timeout)>;

// Splits "host:port" or "[v6]:port" into its two texts (the port is not checked).
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view s);

// The system resolver (asynchronous getaddrinfo, abandoned after `timeout`).
Result<std::vector<Addr>> SystemResolve(const std::string& host, const std::string& network, Duration timeout);

class HostnameResults {
 public:
  // Fails when a text does not split into host and port or the port is not a decimal number.
  static Result<std::shared_ptr<HostnameResults>> NewHostnameResults(const Context& ctx, Logger l,
                                                                     Duration refreshInterval, std::string network,
                                                                     Duration lookupTimeout,
                                                                     std::function<void()> onChange,
                                                                     const std::vector<std::string>& hostPorts,
                                                                     Resolver resolver = SystemResolve);
  ~HostnameResults();
  HostnameResults(const HostnameResults&) = delete;
  HostnameResults& operator=(const HostnameResults&) = delete;

  // Stops the refresh task (no-op when there is none). Does not wait.
  void Cancel();
  // The current set, ordered.
  std::vector<AddrPort> GetAddrs() const;

 private:
  struct hostPort {
    std::string name;
    uint16_t port;
  };
  HostnameResults() = default;
  void refresh();  // one resolution pass; on the refresh thread only

  std::vector<hostPort> hostnames;
  std::string network;
  Duration lookupTimeout{};
  Logger l;
  Resolver resolver;
  std::function<void()> onChange;
  PublishedPtr<std::set<AddrPort>> ips;  // stored only by the constructor and the refresh thread
  CancelFunc cancelFn;                   // null when no name needed resolving
  std::jthread task;                     // last: joined first on destruction
};

}  // namespace tovek::velmor
