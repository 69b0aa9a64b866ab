// Lighthouse messages arriving over tunnels (header type 3), on an outside-reader task:
// 1. decode into the handler's reusable message  2. count by type  3. dispatch: queries and
// updates (lighthouse only), answers and punch notifications (only from a lighthouse).
// Every problem is logged and the message dropped; nothing travels back to the sender.
#include <fmt/format.h>

#include <algorithm>

#include "velmor/header/header.h"
#include "velmor/lighthouse/lighthouse_impl.h"

namespace tovek::velmor {

namespace {

using messages::VelmorMeta;
using messages::VelmorMetaDetails;

// Appends what one node reported about itself (and what was learned of it) in the given form.
void coalesceAnswers(const Logger& l, int version, const CacheCopy& c, VelmorMetaDetails& d) {
  // Each family goes to its own message field, with learned addresses ahead of reported ones.
  // Learned {a4} and reported {b6, c4} give V4AddrPorts = a4, c4 and V6AddrPorts = b6.
  auto appendFamily = [&](bool v4) {
    for (const auto* list : {&c.learned, &c.reported}) {
      for (const auto& ap : *list) {
        if (ap.addr().Is4() != v4) continue;
        if (v4) {
          d.V4AddrPorts.push_back(messages::netAddrToProtoV4AddrPort(ap.addr(), ap.port()));
        } else {
          d.V6AddrPorts.push_back(messages::netAddrToProtoV6AddrPort(ap.addr(), ap.port()));
        }
      }
    }
  };
  appendFamily(true);
  appendFamily(false);
  if (version == 1) {
    for (const auto& r : c.relay) {
      // The version 1 field holds a relay as a 32-bit number, so IPv6 relays are left out; version
      // 2 carries both families.
      if (r.Is4()) d.OldRelayVpnAddrs.push_back(r.V4Uint32());
    }
  } else if (version == 2) {
    for (const auto& r : c.relay) d.RelayVpnAddrs.push_back(messages::netAddrToProtoAddr(r));
  } else {
    l.Debug("unsupported protocol version", {{"op", "coalesceAnswers"}, {"version", version}});
  }
}

}  // namespace

// Holds one message in and one message out at a time, which is why a Handler must not be shared
// between readers. Builders call reply.Reset() first, or fields of the previous message would leak
// into the next.
struct Lighthouse::Handler::State {
  explicit State(Lighthouse& lh) : lh(lh), d(*lh.impl) {}

  void handleHostQuery(const AddrPort& from, std::span<const Addr> fromVpnAddrs, EncWriter& w);
  void sendHostPunchNotification(std::span<const Addr> fromVpnAddrs, const Addr& queryVpnAddr, EncWriter& w);
  void handleHostQueryReply(std::span<const Addr> fromVpnAddrs);
  void handleHostUpdateNotification(const AddrPort& from, std::span<const Addr> fromVpnAddrs, EncWriter& w);
  void handleHostPunchNotification(std::span<const Addr> fromVpnAddrs);
  // Marshals `reply` into pb and sends it; false (logged by the caller) when it does not fit.
  Result<std::span<const uint8_t>> marshalReply();
  void send(EncWriter& w, VelmorMeta::MessageType t, const Addr& to, std::span<const uint8_t> b) {
    if (d.metrics) d.metrics->Tx(t);
    w.SendMessageToVpnAddr(header::kLightHouse, header::kNone, to, b);
  }
  void setReported(RemoteList& rl, const Addr& owner, const Addr& vpnAddr, const VelmorMetaDetails& det);

  Lighthouse& lh;
  Lighthouse::Impl& d;
  VelmorMeta meta;   // the message being handled, reused
  VelmorMeta reply;  // the message being built, reused
  std::array<uint8_t, kLighthouseBufSize> pb{};
};

Lighthouse::Handler::Handler(Lighthouse& lh) : s(std::make_unique<State>(lh)) {}
Lighthouse::Handler::~Handler() = default;

void Lighthouse::Handler::HandleRequest(const AddrPort& from, std::span<const Addr> fromVpnAddrs,
                                        std::span<const uint8_t> payload, EncWriter& w) {
  State& st = *s;
  if (fromVpnAddrs.empty()) return;  // every tunnel has a peer address; nothing to answer otherwise
  if (auto err = st.meta.Unmarshal(payload)) {
    st.d.l.Error("Failed to unmarshal lighthouse packet",
                 {{"error", err}, {"vpnAddrs", listText(fromVpnAddrs)}, {"udpAddr", from.String()}});
    return;
  }
  // The handlers read the details without checking for them, so a message lacking them stops here.
  if (!st.meta.Details) {
    st.d.l.Error("Invalid lighthouse update", {{"vpnAddrs", listText(fromVpnAddrs)}, {"udpAddr", from.String()}});
    return;
  }
  // Counted after decoding but before dispatch, so messages that a handler then drops are
  // included.
  if (st.d.metrics) st.d.metrics->Rx(st.meta.Type);
  switch (st.meta.Type) {
    case VelmorMeta::HostQuery: st.handleHostQuery(from, fromVpnAddrs, w); break;
    case VelmorMeta::HostQueryReply: st.handleHostQueryReply(fromVpnAddrs); break;
    case VelmorMeta::HostUpdateNotification: st.handleHostUpdateNotification(from, fromVpnAddrs, w); break;
    case VelmorMeta::HostPunchNotification: st.handleHostPunchNotification(fromVpnAddrs); break;
    default: break;  // acknowledgements are only counted; the rest are not used
  }
}

// The span points into `pb` and holds only until the next call, so a message must be sent before
// another is marshalled.
Result<std::span<const uint8_t>> Lighthouse::Handler::State::marshalReply() {
  auto n = reply.MarshalTo(pb);
  if (!n) return n.error();
  return std::span<const uint8_t>(pb.data(), *n);
}

// The version found in the query decides the form of the answer, so the asker gets back the format
// it used. The answer goes to the asker's first overlay address, and the punch notification then
// goes to the node asked about.
void Lighthouse::Handler::State::handleHostQuery(const AddrPort& from, std::span<const Addr> fromVpnAddrs,
                                                 EncWriter& w) {
  if (!d.amLighthouse) {
    d.l.Debug("I don't answer queries, but received one", {{"from", from.String()}});
    return;
  }
  const VelmorMetaDetails& det = meta.GetDetails();
  auto q = det.GetVpnAddrAndVersion();
  if (q.err) {
    d.l.Debug("Dropping malformed HostQuery", {{"from", from.String()}, {"details", det.String()}});
    return;
  }
  // Guards the V4Uint32 conversion below, which only suits an IPv4 address.
  if (q.version == 1 && !q.addr.Is4()) {
    d.l.Debug("invalid vpn addr for v1 handleHostQuery",
              {{"vpnAddrs", listText(fromVpnAddrs)}, {"queryVpnAddr", q.addr.String()}});
    return;
  }
  auto entry = d.ownCacheEntry(q.addr);
  if (!entry) return;  // never heard of it: no answer, no punch

  reply.Reset();
  reply.Type = VelmorMeta::HostQueryReply;
  auto& rd = reply.Details.emplace();
  if (q.version == 1) {
    rd.OldVpnAddr = q.addr.V4Uint32();
  } else {
    rd.VpnAddr = messages::netAddrToProtoAddr(q.addr);
  }
  coalesceAnswers(d.l, q.version, *entry, rd);
  auto b = marshalReply();
  if (!b) {
    d.l.Error("Failed to marshal lighthouse host query reply", {{"error", b.error()}, {"vpnAddrs", listText(fromVpnAddrs)}});
    return;
  }
  // The answer has to leave before the next call, which reuses both `reply` and `pb`. If
  // marshalling failed above, no punch is requested either.
  send(w, VelmorMeta::HostQueryReply, fromVpnAddrs[0], *b);
  sendHostPunchNotification(fromVpnAddrs, q.addr, w);
}

// The roles are reversed compared with the answer: the message goes to the queried node and
// carries the asker's addresses, so that both ends can open a path towards each other.
void Lighthouse::Handler::State::sendHostPunchNotification(std::span<const Addr> fromVpnAddrs,
                                                           const Addr& queryVpnAddr, EncWriter& w) {
  // An asker with no cache entry has no addresses to offer, so the queried node is not told.
  auto entry = d.ownCacheEntry(fromVpnAddrs[0]);
  if (!entry) return;
  int version = 0;
  Addr asker = fromVpnAddrs[0];
  auto host = w.GetHostInfo(queryVpnAddr);
  auto* cs = host ? host->ConnectionState() : nullptr;
  // The recipient must be able to decode the message, so the version of its certificate wins when
  // a tunnel to it exists. An asker with several overlay addresses is then named by one that fits
  // the recipient's networks: if only its second address does, that one replaces fromVpnAddrs[0].
  if (cs != nullptr && cs->peerCert && cs->peerCert->Certificate) {
    const auto& peer = *cs->peerCert->Certificate;
    version = static_cast<int>(peer.Version());
    if (auto u = messages::findNetworkUnion(peer.Networks(), fromVpnAddrs)) {
      asker = *u;
    } else {
      d.l.Debug("unable to punch to host, no addresses in common", {{"to", queryVpnAddr.String()}});
    }
  } else {
    auto st = d.filters->certState.Load();
    // With no peer certificate at hand, this node's own initiating version is used. Without a
    // certificate state it stays 0, which ends in "unsupported version" below, and nothing is
    // sent.
    version = st ? static_cast<int>(st->initiatingVersion) : 0;
  }

  reply.Reset();
  reply.Type = VelmorMeta::HostPunchNotification;
  auto& rd = reply.Details.emplace();
  // Collects failures of both the address form and the marshalling, so that they share one log
  // line and one exit.
  Error err;
  if (version == 1) {
    if (asker.Is4()) {
      rd.OldVpnAddr = asker.V4Uint32();
    } else {
      err = Error::New("invalid vpn addr for v1 handleHostQuery");
    }
  } else if (version == 2) {
    rd.VpnAddr = messages::netAddrToProtoAddr(asker);
  } else {
    err = Error::New("unsupported version");
  }
  std::span<const uint8_t> out;
  if (!err) {
    coalesceAnswers(d.l, version, *entry, rd);
    auto b = marshalReply();
    if (b) {
      out = *b;
    } else {
      err = b.error();
    }
  }
  if (err) {
    d.l.Error("Failed to marshal lighthouse host was queried for", {{"error", err}, {"vpnAddrs", listText(fromVpnAddrs)}});
    return;
  }
  send(w, VelmorMeta::HostPunchNotification, queryVpnAddr, out);
}

// `owner` is the node that supplied the report and `vpnAddr` the node it is about. They differ for
// a query reply (the lighthouse and the queried peer) and are equal for an update. The caller must
// hold the lock of `rl`.
void Lighthouse::Handler::State::setReported(RemoteList& rl, const Addr& owner, const Addr& vpnAddr,
                                             const VelmorMetaDetails& det) {
  auto f = d.filters;
  // The filter receives entries in wire form and converts each one before asking allowReported
  // about its address.
  rl.unlockedSetV4(owner, vpnAddr, det.V4AddrPorts, [&f](const Addr& a, const messages::V4AddrPort& e) {
    return f->allowReported(a, messages::protoV4AddrPortToNetAddrPort(e).addr());
  });
  rl.unlockedSetV6(owner, vpnAddr, det.V6AddrPorts, [&f](const Addr& a, const messages::V6AddrPort& e) {
    return f->allowReported(a, messages::protoV6AddrPortToNetAddrPort(e).addr());
  });
  auto relays = det.GetRelays();
  rl.unlockedSetRelay(owner, relays);
}

void Lighthouse::Handler::State::handleHostQueryReply(std::span<const Addr> fromVpnAddrs) {
  // Without this check any tunnel peer could set the underlay addresses of another node.
  if (!lh.IsAnyLighthouseAddr(fromVpnAddrs)) return;
  const VelmorMetaDetails& det = meta.GetDetails();
  auto q = det.GetVpnAddrAndVersion();
  if (q.err) {
    // Logged as an error, but only when debug logging is on.
    if (d.l.Enabled(LogLevel::Debug)) {
      d.l.Error("dropping malformed HostQueryReply", {{"error", q.err}, {"vpnAddrs", listText(fromVpnAddrs)}});
    }
    return;
  }
  {
    // The inner block releases the list lock before triggerHandshake runs, so the handshake code
    // is not entered with the list locked.
    auto [rl, lk] = d.lockedRemoteList(std::span<const Addr>(&q.addr, 1));
    setReported(*rl, fromVpnAddrs[0], q.addr, det);
  }
  // The handshake manager retries this peer at once with the new candidates.
  d.triggerHandshake(q.addr);
}

// The sender is identified by the tunnel it came through, not by the message. A named address only
// has to match one of the tunnel's addresses, and a message naming none is accepted as being about
// the sender.
void Lighthouse::Handler::State::handleHostUpdateNotification(const AddrPort& from, std::span<const Addr> fromVpnAddrs,
                                                              EncWriter& w) {
  if (!d.amLighthouse) {
    d.l.Debug("I am not a lighthouse, do not take host updates", {{"from", from.String()}});
    return;
  }
  const VelmorMetaDetails& det = meta.GetDetails();
  // A nonzero OldVpnAddr marks the version 1 form and also selects the form of the
  // acknowledgement.
  const bool useOld = det.OldVpnAddr != 0;
  if (useOld || det.VpnAddr) {
    // A node reports only about itself.
    Addr named = det.GetVpnAddrAndVersion().addr;
    if (std::find(fromVpnAddrs.begin(), fromVpnAddrs.end(), named) == fromVpnAddrs.end()) {
      d.l.Debug("Host sent invalid update", {{"vpnAddrs", listText(fromVpnAddrs)}, {"answer", named.String()}});
      return;
    }
  }
  // Reports are filed under the first address whichever one was named: a sender with addresses A
  // and B that names B is still stored with owner A, in the list looked up for both.
  const Addr owner = fromVpnAddrs[0];
  {
    auto [rl, lk] = d.lockedRemoteList(fromVpnAddrs);
    setReported(*rl, owner, owner, det);
  }

  reply.Reset();
  reply.Type = VelmorMeta::HostUpdateNotificationAck;
  // Created even when it stays empty, as it does for the newer form, because HandleRequest rejects
  // a message without details.
  auto& rd = reply.Details.emplace();
  if (useOld) {
    // By now the report is already stored; only the acknowledgement is withheld.
    if (!owner.Is4()) {
      d.l.Error("Can not send HostUpdateNotificationAck for a ipv6 vpn ip in a v1 message",
                {{"vpnAddrs", listText(fromVpnAddrs)}});
      return;
    }
    rd.OldVpnAddr = owner.V4Uint32();
  }
  auto b = marshalReply();
  if (!b) {
    d.l.Error("Failed to marshal lighthouse host update ack", {{"error", b.error()}, {"vpnAddrs", listText(fromVpnAddrs)}});
    return;
  }
  send(w, VelmorMeta::HostUpdateNotificationAck, owner, *b);
}

// The receiving side of sendHostPunchNotification: `q.addr` is the node that asked for us, and the
// listed addresses are where it may be reached.
void Lighthouse::Handler::State::handleHostPunchNotification(std::span<const Addr> fromVpnAddrs) {
  if (!lh.IsAnyLighthouseAddr(fromVpnAddrs)) return;
  const VelmorMetaDetails& det = meta.GetDetails();
  auto q = det.GetVpnAddrAndVersion();
  if (q.err) {
    d.l.Debug("dropping invalid HostPunchNotification", {{"details", det.String()}, {"error", q.err}});
    return;
  }
  // Loaded once, so the whole message is judged by the same allow list even if a reload replaces
  // it meanwhile.
  auto ral = d.filters->remoteAllowList.Load();
  for (const auto& e : det.V4AddrPorts) {
    AddrPort ap = messages::protoV4AddrPortToNetAddrPort(e);
    if (ral->Allow(q.addr, ap.addr())) d.punchy.Schedule(ap, q.addr);
  }
  for (const auto& e : det.V6AddrPorts) {
    AddrPort ap = messages::protoV6AddrPortToNetAddrPort(e);
    if (ral->Allow(q.addr, ap.addr())) d.punchy.Schedule(ap, q.addr);
  }
  // Runs once per message, whatever the filter let through: with three addresses and one refused
  // there are two Schedule calls and this one, and with none allowed only this one.
  d.punchy.ScheduleRespond(q.addr);
}

}  // namespace tovek::velmor
