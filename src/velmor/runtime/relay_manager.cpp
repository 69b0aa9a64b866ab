// 1. StartRelays (initiator, each handshake attempt): per candidate relay, a tunnel to it first,
//    then a CreateRelayRequest, then the handshake through the established relay.
// 2. HandleControlMsg: requests (as the target: answer; as a relay: pass on to the target) and
//    responses (as the initiator: done; as a relay: pass the answer back).
// Locks: AddRelay holds the host map's write lock and takes a relay state's lock under it;
// everything else takes one relay state's lock at a time. No lock is held across a send.
#include "velmor/runtime/relay_manager.h"

#include "velmor/hostmap/table_helpers.h"
#include "velmor/runtime/interface.h"

namespace tovek::velmor {

namespace {

using messages::VelmorControl;

std::string addrText(const std::vector<Addr>& a) { return ListText(a); }

// The peer certificate's version on a tunnel; 0 without a certificate.
int certVersion(const HostInfo& h) {
  // The 0 falls into the default case of setRelayAddrs, so no relay request is built for a peer
  // without a certificate.
  auto c = h.GetCert();
  return c && c->Certificate ? static_cast<int>(c->Certificate->Version()) : 0;
}

bool isMine(const Interface& f, const Addr& a) { return f.myVpnAddrsTable.Contains(a); }

// Gives an invalid Addr when the host has no overlay address, so callers need no check of their
// own before logging.
Addr firstAddr(const HostInfo& h) { return h.vpnAddrs.empty() ? Addr() : h.vpnAddrs[0]; }

}  // namespace

// Version 1 carries addresses as 32-bit IPv4 integers, version 2 as address messages that also
// hold IPv6. Both version 1 checks come before the first write, so on any result but ok the
// address fields of `m` are untouched.
relayAddrForm setRelayAddrs(VelmorControl& m, int version, const Addr& from, const Addr& to) {
  switch (version) {
    case 1:
      if (!from.Is4()) return relayAddrForm::fromNotV4;
      if (!to.Is4()) return relayAddrForm::toNotV4;
      m.OldRelayFromAddr = from.V4Uint32();
      m.OldRelayToAddr = to.V4Uint32();
      return relayAddrForm::ok;
    case 2:
      m.RelayFromAddr = messages::netAddrToProtoAddr(from);
      m.RelayToAddr = messages::netAddrToProtoAddr(to);
      return relayAddrForm::ok;
    default:
      return relayAddrForm::unknownVersion;
  }
}

// Returns whether `m` is ready to send. Type and index are set even on failure, so a caller must
// drop the message when this returns false. The error texts come from the caller.
bool makeCreateRelayRequest(const Logger& l, VelmorControl& m, uint32_t index, int version, const Addr& from,
                            const Addr& to, const relayFormErrors& errors) {
  m.Type = VelmorControl::CreateRelayRequest;
  m.InitiatorRelayIndex = index;
  switch (setRelayAddrs(m, version, from, to)) {
    case relayAddrForm::ok:
      return true;
    case relayAddrForm::fromNotV4:
      l.Error(errors.fromNotV4);
      return false;
    case relayAddrForm::toNotV4:
      l.Error(errors.toNotV4);
      return false;
    case relayAddrForm::unknownVersion:
      l.Error(errors.unknownVersion);
      return false;
  }
  return false;
}

// Marshals, sends, then logs. A message that cannot be marshalled is logged with the caller's text
// and not sent; the caller is not told.
void sendRelayControl(const Logger& l, Interface& f, HostInfo& h, const VelmorControl& m,
                      std::string_view marshalErr, bool withResponder, const Attr& who) {
  auto b = m.Marshal();
  if (!b) {
    l.Error(marshalErr, {{"error", b.error()}});
    return;
  }
  f.SendMessageToHostInfo(header::kControl, header::kNone, h, *b);
  // A message fills either the old integer fields or the new address fields, and 0 in the old one
  // means it is not used.
  auto text = [](uint32_t v1, const std::optional<messages::Addr>& v2) {
    if (v1 != 0) return Addr::FromV4Uint32(v1).String();
    return v2 ? messages::protoAddrToNetAddr(*v2).String() : std::string();
  };
  const std::string from = text(m.OldRelayFromAddr, m.RelayFromAddr);
  const std::string to = text(m.OldRelayToAddr, m.RelayToAddr);
  const bool response = m.Type == VelmorControl::CreateRelayResponse;
  std::vector<Attr> at{{"relayFrom", from}, {"relayTo", to}, {"initiatorRelayIndex", m.InitiatorRelayIndex}};
  if (response || withResponder) at.emplace_back("responderRelayIndex", m.ResponderRelayIndex);
  at.push_back(who);
  l.Log(LogLevel::Info, response ? "send CreateRelayResponse" : "send CreateRelayRequest", at);
}

// Reserves a free local index and records the relay under it, in the host map and in the tunnel's
// own relay state. The write lock covers the check and both inserts, so no other thread can take
// the index in between. Callers must not already hold that lock.
Result<uint32_t> AddRelay(const Logger& l, const HostInfoPtr& relayHost, HostMap& hm, const Addr& peerAddr,
                          std::optional<uint32_t> remoteIdx, int relayType, int state) {
  auto lk = hm.WriteLock();
  for (int i = 0; i < 32; ++i) {
    auto idx = HandshakeManager::generateIndex(l);
    if (!idx) return idx.error();
    // A taken index costs one of the 32 tries; after 32 collisions the call fails with the error
    // at the end.
    if (hm.unlockedHasIndex(*idx)) continue;
    // The caller found `relayHost` before this lock was taken, so it may have left the map since;
    // adding an index then would point at a dead tunnel.
    if (!hm.unlockedMakePrimary(relayHost)) return Error::New("relay hostinfo is no longer in the hostmap");
    hm.unlockedAddRelayIndex(*idx, relayHost);
    Relay r;
    r.Type = relayType;
    r.State = state;
    r.LocalIndex = *idx;
    // Without a remote index the entry holds 0 until the other side's answer supplies the real
    // one.
    r.RemoteIndex = remoteIdx.value_or(0);
    r.PeerAddr = peerAddr;
    // The entry is stored as a const object, so a change of state has to put a new one in its
    // place. A RelayPtr obtained earlier keeps showing the old state.
    relayHost->relayState.InsertRelay(peerAddr, *idx, std::make_shared<const Relay>(r));
    return *idx;
  }
  return Error::New("failed to generate unique localIndexId");
}

RelayManager::~RelayManager() {
  // The guard was registered with a raw pointer to this object, so it is cleared before the object
  // goes away.
  if (reloadGuard) reloadGuard->Clear();
}

std::unique_ptr<RelayManager> RelayManager::NewRelayManager(const Context& /*ctx*/, Logger l, HostMap& hm,
                                                            config::C& c) {
  auto rm = std::make_unique<RelayManager>(std::move(l), hm);
  // The first load runs before the hook is registered and passes true, because nothing counts as
  // changed yet and the values must still be read.
  rm->reload(c, true);
  rm->reloadGuard = ReloadGuard<RelayManager>::Register(c, rm.get(), &RelayManager::reload);
  return rm;
}

// Either key's change reads both again, since `useRelays` depends on both: with am_relay and
// use_relays both true, `amRelay` is true and `useRelays` false. They are separate relaxed stores,
// so a reader may briefly see one new value and one old.
void RelayManager::reload(config::C& c, bool initial) {
  if (!initial && !c.HasChanged("relay.am_relay") && !c.HasChanged("relay.use_relays")) return;
  bool am = c.GetBool("relay.am_relay", false);
  amRelay.store(am, std::memory_order_relaxed);
  // A relay never relays its own tunnels.
  useRelays.store(c.GetBool("relay.use_relays", true) && !am, std::memory_order_relaxed);
}

// ---- initiator ----

void RelayManager::StartRelays(Interface& f, const Addr& target, HandshakeHostInfo& hh,
                               std::span<const uint8_t> packet) {
  // Moves each candidate relay on by at most one step per call. Progress is kept in the host map
  // and the relay states, so the handshake manager simply calls again at its next attempt.
  std::vector<Addr> candidates;
  if (GetUseRelays()) {
    if (auto rl = hh.hostinfo->Remotes()) {
      auto ranges = hostmap.GetPreferredRanges();
      candidates = rl->CopyRelays(*ranges);
    }
  }
  if (candidates.empty()) {
    // Forgetting the list makes the next candidates log at info level again.
    hh.lastRelays.clear();
    return;
  }
  // Copied before `lastRelays` is replaced, because the loop below still needs the old list to
  // choose the log level: info for a relay new to this handshake, debug for a repeated one.
  const std::vector<Addr> previous = hh.lastRelays;
  const bool same = candidates == previous;
  if (!same) hh.lastRelays = candidates;
  l.Log(same ? LogLevel::Debug : LogLevel::Info, "Attempt to relay through hosts",
        {{"relays", addrText(candidates)}});

  for (const Addr& relay : candidates) {
    // The target cannot relay to itself, and neither can this node.
    if (relay == target || isMine(f, relay)) continue;
    const LogLevel lvl =
        std::find(previous.begin(), previous.end(), relay) != previous.end() ? LogLevel::Debug : LogLevel::Info;
    HostInfoPtr relayHI = hostmap.QueryVpnAddr(relay);
    // The relay itself must be reached directly. A tunnel without a valid remote is treated like a
    // missing one, and a handshake with the relay is started instead.
    if (!relayHI || !relayHI->GetRemote().IsValid()) {
      l.Log(lvl, "Establish tunnel to relay target", {{"relay", relay.String()}});
      f.Handshake(relay);
      continue;
    }
    RelayPtr existing = relayHI->relayState.QueryRelayForByIp(target);
    if (!existing) {
      // The entry starts as kRequested without a remote index; EstablishRelay fills that in when
      // the relay answers.
      auto idx = AddRelay(l, relayHI, hostmap, target, std::nullopt, kTerminalType, kRequested);
      if (!idx) {
        l.Info("Failed to add relay to hostmap", {{"relay", relay.String()}, {"error", idx.error()}});
        // One failing relay does not stop the others from being tried.
        continue;
      }
      sendCreateRelayRequest(f, *relayHI, target, *idx);
      continue;
    }
    switch (existing->State) {
      case kEstablished:
        l.Log(lvl, "Send handshake via relay", {{"relay", relay.String()}});
        // Handshake packets go through every established candidate in the list, not just the
        // first.
        f.SendVia(*relayHI, *existing, packet);
        break;
      case kDisestablished:
        // A relay torn down with an old tunnel is asked for again with the same index.
        relayHI->relayState.UpdateRelayForByIpState(target, kRequested);
        [[fallthrough]];
      case kRequested:
        l.Log(lvl, "Re-send CreateRelay request", {{"relay", relay.String()}});
        // The same local index goes out again, so an answer to an earlier request still matches
        // the entry.
        sendCreateRelayRequest(f, *relayHI, target, existing->LocalIndex);
        break;
      default:
        l.Error("Relay unexpected state",
                {{"vpnIp", target.String()}, {"state", existing->State}, {"relay", relay.String()}});
    }
  }
}

// The relay's certificate version decides the address format, as the relay is the one that reads
// the request. With version 1, our first address and the target must both be IPv4.
void RelayManager::sendCreateRelayRequest(Interface& f, HostInfo& relayHost, const Addr& target, uint32_t index) {
  static constexpr relayFormErrors kErrors{
      "can not establish v1 relay with a v6 network because the relay is not running a current velmor version",
      "can not establish v1 relay with a v6 remote network because the relay is not running a current velmor version",
      "Unknown certificate version found while creating relay"};
  VelmorControl m;
  const Addr me = f.myVpnAddrs.empty() ? Addr() : f.myVpnAddrs[0];
  if (!makeCreateRelayRequest(l, m, index, certVersion(relayHost), me, target, kErrors)) return;
  sendRelayControl(l, f, relayHost, m, "Failed to marshal Control message to create relay", false,
                   Attr("relay", firstAddr(relayHost).String()));
}

// ---- control messages ----

void RelayManager::HandleControlMsg(const HostInfoPtr& h, std::span<const uint8_t> plaintext, Interface& f) {
  VelmorControl m;
  if (Error e = m.Unmarshal(plaintext)) {
    l.Error("Failed to unmarshal control message", {{"error", e}});
    return;
  }
  bool v1 = false;
  // Old-format addresses are copied into the new fields, so the handlers read just one form. `v1`
  // remembers the format, so that answers and passed-on requests use it too.
  if (m.OldRelayFromAddr != 0 || m.OldRelayToAddr != 0) {
    v1 = true;
    m.RelayFromAddr = messages::netAddrToProtoAddr(Addr::FromV4Uint32(m.OldRelayFromAddr));
    m.RelayToAddr = messages::netAddrToProtoAddr(Addr::FromV4Uint32(m.OldRelayToAddr));
  }
  // Both handlers dereference these two optional fields without a check, so a message lacking
  // either must stop here.
  if (m.Type == VelmorControl::CreateRelayRequest || m.Type == VelmorControl::CreateRelayResponse) {
    if (!m.RelayFromAddr) {
      l.Debug("Control message received with nil RelayFromAddr", {{"type", static_cast<int>(m.Type)}});
      return;
    }
    if (!m.RelayToAddr) {
      l.Debug("Control message received with nil RelayToAddr", {{"type", static_cast<int>(m.Type)}});
      return;
    }
  }
  switch (m.Type) {
    case VelmorControl::CreateRelayRequest:
      handleCreateRelayRequest(h, m, v1, f);
      return;
    case VelmorControl::CreateRelayResponse:
      handleCreateRelayResponse(*h, m, v1, f);
      return;
    default:
      return;
  }
}

// `h` is the tunnel the request came through and `initiator` the index its sender chose. The role
// follows from `to`: if it is ours we answer, otherwise we pass the request on if we act as a
// relay.
void RelayManager::handleCreateRelayRequest(const HostInfoPtr& h, const VelmorControl& m, bool v1, Interface& f) {
  const Addr from = messages::protoAddrToNetAddr(*m.RelayFromAddr);
  const Addr to = messages::protoAddrToNetAddr(*m.RelayToAddr);
  const uint32_t initiator = m.InitiatorRelayIndex;
  Logger lg = l.With({{"relayFrom", from.String()},
                      {"relayTo", to.String()},
                      {"initiatorRelayIndex", initiator},
                      {"vpnAddrs", addrText(h->vpnAddrs)}});
  lg.Info("handleCreateRelayRequest");

  if (isMine(f, from)) {
    lg.Error("Discarding relay request from myself", {{"myIP", from.String()}});
    return;
  }

  if (isMine(f, to)) {
    // This node is the target: the relay at `h` carries a tunnel from `from` to us.
    if (RelayPtr existing = h->relayState.QueryRelayForByIp(from)) {
      switch (existing->State) {
        case kRequested:
          // We had asked this relay for a path to `from` as well and the two requests crossed. The
          // incoming one supplies the index we were waiting for, so it completes our entry.
          if (!h->relayState.CompleteRelayByIP(from, initiator)) {
            lg.Error("Relay State not found");
            return;
          }
          break;
        case kPeerRequested:
          lg.Error("Unexpected Relay State found",
                   {{"existingRemoteIndex", existing->RemoteIndex}, {"state", existing->State}});
          break;
        case kEstablished:
        case kDisestablished:
          // A repeated request with the known index is answered again. A different index would not
          // match the stored entry, so it is refused rather than overwritten.
          if (existing->RemoteIndex != initiator) {
            lg.Error("Existing relay mismatch with CreateRelayRequest", {{"existingRemoteIndex", existing->RemoteIndex}});
            return;
          }
          if (existing->State == kDisestablished) h->relayState.UpdateRelayForByIpState(from, kEstablished);
          break;
        default:
          break;
      }
    } else {
      // As the target we already know the peer's index, so the entry starts out established.
      auto idx = AddRelay(l, h, hostmap, from, initiator, kTerminalType, kEstablished);
      if (!idx) {
        lg.Error("Failed to add relay", {{"error", idx.error()}});
        return;
      }
    }
    // Read again because the entry may have been created or replaced above; `existing` would still
    // show the old indexes.
    RelayPtr relay = h->relayState.QueryRelayForByIp(from);
    if (!relay) {
      lg.Error("Relay State not found", {{"from", from.String()}});
      return;
    }
    VelmorControl resp;
    resp.Type = VelmorControl::CreateRelayResponse;
    // Each side's index goes back in its own field: if `h` asked with index 700 and our entry has
    // 900, the answer carries initiator 700 and responder 900.
    resp.ResponderRelayIndex = relay->LocalIndex;
    resp.InitiatorRelayIndex = relay->RemoteIndex;
    // The result needs no check: version 2 takes any address, and with `v1` set both addresses
    // were made from IPv4 integers.
    setRelayAddrs(resp, v1 ? 1 : 2, from, to);
    sendRelayControl(l, f, *h, resp, "relayManager Failed to marshal Control CreateRelayResponse message to create relay",
                     true, Attr("vpnAddrs", addrText(h->vpnAddrs)));
    return;
  }

  if (!GetAmRelay()) return;  // neither the target nor a relay

  HostInfoPtr peer = hostmap.QueryVpnAddr(to);
  if (!peer) {
    // The initiator's next attempt finds the tunnel this starts.
    f.Handshake(to);
    return;
  }
  if (!peer->GetRemote().IsValid()) return;  // relays are made only to directly reached peers

  uint32_t index = 0;
  // A relay keeps two entries per path: one on the target's tunnel, keyed by the initiator, and
  // one on the initiator's tunnel, keyed by the target. A repeated request reuses the first one's
  // index.
  if (RelayPtr r = peer->relayState.QueryRelayForByIp(from)) {
    index = r->LocalIndex;
  } else {
    auto idx = AddRelay(l, peer, hostmap, from, std::nullopt, kForwardingType, kRequested);
    if (!idx) return;
    index = *idx;
  }
  // An entry that already existed, whatever its state, goes back to waiting for the target's
  // answer to the request sent below.
  peer->relayState.UpdateRelayForByIpState(from, kRequested);

  const Addr hAddr = firstAddr(*h);
  VelmorControl req;
  req.Type = VelmorControl::CreateRelayRequest;
  req.InitiatorRelayIndex = index;
  // `h`'s first overlay address is named as the sender. In the old format it must be IPv4, so an
  // initiator whose first address is IPv6 is refused here.
  if (setRelayAddrs(req, v1 ? 1 : 2, hAddr, to) != relayAddrForm::ok) {
    lg.Error("Refusing to CreateRelayRequest for a v1 relay with an ipv6 address");
    return;
  }
  sendRelayControl(l, f, *peer, req, "relayManager Failed to marshal Control message to create relay", true,
                   Attr("vpnAddr", to.String()));

  if (!h->relayState.QueryRelayForByIp(to)) {
    // The initiator's half waits as kPeerRequested, with the initiator's index as its remote
    // index, until the target answers.
    auto idx = AddRelay(l, h, hostmap, to, initiator, kForwardingType, kPeerRequested);
    if (!idx) lg.Error("relayManager Failed to allocate a local index for relay", {{"error", idx.error()}});
  }
}

Result<RelayPtr> RelayManager::EstablishRelay(HostInfo& relayHost, const VelmorControl& m) {
  // The entry is found by the local index this node sent in its request, not by address. The
  // responder's index becomes its remote index.
  RelayPtr r = relayHost.relayState.CompleteRelayByIdx(m.InitiatorRelayIndex, m.ResponderRelayIndex);
  if (!r) {
    l.Info("relayManager failed to update relay",
           {{"relay", firstAddr(relayHost).String()},
            {"initiatorRelayIndex", m.InitiatorRelayIndex},
            {"relayFrom", m.RelayFromAddr ? messages::protoAddrToNetAddr(*m.RelayFromAddr).String() : std::string()},
            {"relayTo", m.RelayToAddr ? messages::protoAddrToNetAddr(*m.RelayToAddr).String() : std::string()}});
    return Error::New("unknown relay");
  }
  return r;
}

// `h` is the tunnel to whoever answered: the relay if we are the initiator, the target if we are
// the relay. The type of the completed entry tells the two cases apart.
void RelayManager::handleCreateRelayResponse(HostInfo& h, const VelmorControl& m, bool v1, Interface& f) {
  const Addr from = messages::protoAddrToNetAddr(*m.RelayFromAddr);
  const Addr to = messages::protoAddrToNetAddr(*m.RelayToAddr);
  l.Info("handleCreateRelayResponse", {{"relayFrom", from.String()},
                                       {"relayTo", to.String()},
                                       {"initiatorRelayIndex", m.InitiatorRelayIndex},
                                       {"responderRelayIndex", m.ResponderRelayIndex},
                                       {"vpnAddrs", addrText(h.vpnAddrs)}});
  auto relay = EstablishRelay(h, m);
  if (!relay) {
    l.Error("Failed to update relay for relayTo", {{"error", relay.error()}});
    return;
  }
  if ((*relay)->Type != kForwardingType) return;  // our own relay: the next attempt uses it

  // This node is the relay and the target answered: pass the answer back to the initiator.
  HostInfoPtr peer = hostmap.QueryVpnAddr((*relay)->PeerAddr);
  if (!peer) {
    l.Error("Can't find a HostInfo for peer", {{"relayTo", (*relay)->PeerAddr.String()}});
    return;
  }
  // This is the entry on the initiator's tunnel that handleCreateRelayRequest made, keyed by the
  // target's address.
  RelayPtr peerRelay = peer->relayState.QueryRelayForByIp(to);
  if (!peerRelay) {
    l.Error("peerRelay does not have Relay state for relayTo", {{"relayTo", to.String()}});
    return;
  }
  // Our own request on the initiator's tunnel is still unanswered, which happens when both ends
  // asked at once. Its index is not confirmed yet, so no answer is passed back now.
  if (peerRelay->State == kRequested) return;
  // Packets from the target are forwarded to the initiator only once this entry is established, so
  // it is set before the answer goes out.
  peer->relayState.UpdateRelayForByIpState(to, kEstablished);

  const Addr peerAddr = firstAddr(*peer);
  VelmorControl resp;
  resp.Type = VelmorControl::CreateRelayResponse;
  // The indexes are translated between the two tunnels. Say the initiator asked with 11, our entry
  // on its tunnel is 22, our entry on the target's is 33 and the target chose 44: the answer
  // arriving with 33 and 44 leaves with 11 and 22.
  resp.ResponderRelayIndex = peerRelay->LocalIndex;
  resp.InitiatorRelayIndex = peerRelay->RemoteIndex;
  if (v1) {
    // The initiator's first address replaces the one in the message, so it may be IPv6 even though
    // the answer came in the old format; it is then not passed back.
    if (setRelayAddrs(resp, 1, peerAddr, to) != relayAddrForm::ok) {
      l.Error("Refusing to CreateRelayResponse for a v1 relay with an ipv6 address");
      return;
    }
  } else {
    resp.RelayFromAddr = messages::netAddrToProtoAddr(peerAddr);
    resp.RelayToAddr = m.RelayToAddr;
  }
  sendRelayControl(l, f, *peer, resp, "relayManager Failed to marshal Control CreateRelayResponse message to create relay",
                   true, Attr("vpnAddrs", addrText(peer->vpnAddrs)));
}

}  // namespace tovek::velmor
