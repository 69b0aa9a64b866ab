// Calculated remotes: underlay candidates derived from a peer's overlay address, for networks
// where the underlay address of every node shares its host bits with its overlay address
// (peer 10.0.10.182 in 10.0.10.0/24 with mask 192.168.1.0/24 and port 4242 -> 192.168.1.182:4242).
//
// Built from lighthouse.calculated_remotes on start-up and reload and published whole by the
// lighthouse; immutable, read from any task without a lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "velmor/config/config.h"
#include "velmor/util/netip.h"
#include "velmor/util/prefix_table.h"

namespace tovek::velmor {

struct calculatedRemote {
  Prefix ipNet;   // the overlay prefix it applies to
  Prefix mask;    // underlay network, host bits cleared; same family as ipNet
  uint32_t port;  // below 65536

  // The network bits of `mask` with the host bits of `vpnAddr` (which lies in ipNet), and port.
  AddrPort Apply(const Addr& vpnAddr) const;
  // "CalculatedRemote(mask=%v port=%d)"
  std::string String() const;
};

using CalculatedRemotes = PrefixTable<std::vector<calculatedRemote>>;

// Null when lighthouse.calculated_remotes is unset.
Result<std::shared_ptr<const CalculatedRemotes>> NewCalculatedRemotesFromConfig(const config::C& c,
                                                                                std::string_view key);

}  // namespace tovek::velmor
