// Relay bookkeeping carried by every tunnel: the relays this tunnel runs through and the relays
// that run over this tunnel for other peers.
//
// Owned by its `HostInfo`. Every operation takes the state's own reader/writer lock (a leaf
// lock: nothing else is taken under it). A `Relay` is immutable once stored; a change stores a
// new copy, so a pointer handed out stays valid and never changes under its reader.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "velmor/util/netip.h"

namespace tovek::velmor {

// Relay types.
inline constexpr int kForwardingType = 1;  // this node relays between two peers
inline constexpr int kTerminalType = 2;    // this node is one end of the relayed tunnel

// Relay states.
inline constexpr int kRequested = 0;
inline constexpr int kPeerRequested = 1;
inline constexpr int kEstablished = 2;
inline constexpr int kDisestablished = 3;

struct Relay {
  int Type = 0;
  int State = 0;
  uint32_t LocalIndex = 0;   // key in the host map's Relays
  uint32_t RemoteIndex = 0;
  Addr PeerAddr;             // the node at the other end of this relay entry
};

using RelayPtr = std::shared_ptr<const Relay>;

class RelayState {
 public:
  void InsertRelayTo(const Addr& a);
  void DeleteRelay(const Addr& a);
  std::vector<Addr> CopyRelayIps() const;
  void InsertRelay(const Addr& peer, uint32_t localIndex, RelayPtr r);
  RelayPtr QueryRelayForByIp(const Addr& peer) const;
  RelayPtr QueryRelayForByIdx(uint32_t localIndex) const;
  void UpdateRelayForByIpState(const Addr& peer, int state);
  void UpdateRelayForByIdxState(uint32_t localIndex, int state);
  bool CompleteRelayByIP(const Addr& peer, uint32_t remoteIndex);
  RelayPtr CompleteRelayByIdx(uint32_t localIndex, uint32_t remoteIndex);
  std::vector<RelayPtr> CopyAllRelayFor() const;
  std::vector<Addr> CopyRelayForIps() const;
  std::vector<uint32_t> CopyRelayForIdxs() const;

 private:
  // Must hold mu for writing.
  void replace(const RelayPtr& old, Relay updated);

  mutable std::shared_mutex mu;
  std::vector<Addr> relays;                     // guarded by mu; insertion order, no duplicates
  std::map<Addr, RelayPtr> relayForByAddr;      // guarded by mu
  std::map<uint32_t, RelayPtr> relayForByIdx;   // guarded by mu
};

}  // namespace tovek::velmor
