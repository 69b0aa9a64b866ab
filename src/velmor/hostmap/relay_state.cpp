/*
 * Keeps two separate records under one lock: a list of relay addresses this tunnel can run
 * through, and the relays that run over it, indexed both by peer address and by local index. Both
 * indexes point to the same immutable `Relay`, so a state change copies the entry, edits the copy
 * and stores it in both through `replace`. The getters return copies or shared pointers, which
 * callers can use after the lock is released.
 */
#include "velmor/hostmap/relay_state.h"

#include <algorithm>
#include <mutex>

namespace tovek::velmor {

void RelayState::InsertRelayTo(const Addr& a) {
  std::unique_lock lk(mu);
  if (std::find(relays.begin(), relays.end(), a) == relays.end()) relays.push_back(a);
}

void RelayState::DeleteRelay(const Addr& a) {
  std::unique_lock lk(mu);
  relays.erase(std::remove(relays.begin(), relays.end(), a), relays.end());
}

std::vector<Addr> RelayState::CopyRelayIps() const {
  std::shared_lock lk(mu);
  return relays;
}

// `peer` and `localIndex` must equal the relay's own PeerAddr and LocalIndex, since `replace`
// later finds the slots by those fields. Inserting a second relay for a peer, say index 9 after 5,
// redirects the address entry to 9 while index 5 stays in the other map.
void RelayState::InsertRelay(const Addr& peer, uint32_t localIndex, RelayPtr r) {
  std::unique_lock lk(mu);
  relayForByAddr[peer] = r;
  relayForByIdx[localIndex] = std::move(r);
}

RelayPtr RelayState::QueryRelayForByIp(const Addr& peer) const {
  std::shared_lock lk(mu);
  auto it = relayForByAddr.find(peer);
  return it == relayForByAddr.end() ? nullptr : it->second;
}

RelayPtr RelayState::QueryRelayForByIdx(uint32_t localIndex) const {
  std::shared_lock lk(mu);
  auto it = relayForByIdx.find(localIndex);
  return it == relayForByIdx.end() ? nullptr : it->second;
}

void RelayState::replace(const RelayPtr& old, Relay updated) {
  auto r = std::make_shared<const Relay>(std::move(updated));
  // `old` refers to a map slot, so this store may already make it point to the new copy. The next
  // line still finds the right key because callers change just State and RemoteIndex.
  relayForByAddr[old->PeerAddr] = r;
  relayForByIdx[old->LocalIndex] = r;
}

void RelayState::UpdateRelayForByIpState(const Addr& peer, int state) {
  std::unique_lock lk(mu);
  auto it = relayForByAddr.find(peer);
  if (it == relayForByAddr.end()) return;
  Relay r = *it->second;
  r.State = state;
  replace(it->second, r);
}

void RelayState::UpdateRelayForByIdxState(uint32_t localIndex, int state) {
  std::unique_lock lk(mu);
  auto it = relayForByIdx.find(localIndex);
  if (it == relayForByIdx.end()) return;
  Relay r = *it->second;
  r.State = state;
  replace(it->second, r);
}

bool RelayState::CompleteRelayByIP(const Addr& peer, uint32_t remoteIndex) {
  std::unique_lock lk(mu);
  auto it = relayForByAddr.find(peer);
  if (it == relayForByAddr.end()) return false;
  Relay r = *it->second;
  // The earlier state is not checked: a relay in any state becomes established.
  r.State = kEstablished;
  r.RemoteIndex = remoteIndex;
  replace(it->second, r);
  return true;
}

RelayPtr RelayState::CompleteRelayByIdx(uint32_t localIndex, uint32_t remoteIndex) {
  std::unique_lock lk(mu);
  auto it = relayForByIdx.find(localIndex);
  if (it == relayForByIdx.end()) return nullptr;
  Relay r = *it->second;
  r.State = kEstablished;
  r.RemoteIndex = remoteIndex;
  replace(it->second, r);
  // Returns the copy just stored, with the new state and remote index; pointers handed out before
  // still show the old values.
  return relayForByIdx[localIndex];
}

std::vector<RelayPtr> RelayState::CopyAllRelayFor() const {
  std::shared_lock lk(mu);
  std::vector<RelayPtr> out;
  for (const auto& [idx, r] : relayForByIdx) out.push_back(r);
  return out;
}

std::vector<Addr> RelayState::CopyRelayForIps() const {
  std::shared_lock lk(mu);
  std::vector<Addr> out;
  for (const auto& [a, r] : relayForByAddr) out.push_back(a);
  return out;
}

std::vector<uint32_t> RelayState::CopyRelayForIdxs() const {
  std::shared_lock lk(mu);
  std::vector<uint32_t> out;
  for (const auto& [idx, r] : relayForByIdx) out.push_back(idx);
  return out;
}

}  // namespace tovek::velmor
