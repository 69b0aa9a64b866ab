// The outside reader, peer -> tun:
// 1. socket batch (recvmmsg)  2. header parse and sanity drops  3. tunnel by index (lock-free
// read)  4. replay check and open in place  5. roaming note  6. by type: data -> firewall (the
// reader's conntrack cache first) -> queued for tun; control types to their handlers
// 7. one tun batch write at the end of the socket batch.
// One task per routine; its buffers are its own. No lock per packet on an established tunnel
// beyond the replay window's short lock.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "velmor/firewall/reject.h"
#include "velmor/hostmap/table_helpers.h"
#include "velmor/runtime/interface.h"
#include "velmor/runtime/readers.h"

namespace tovek::velmor {

namespace {

// Roaming back to the address a tunnel just left is ignored for this long.
constexpr std::chrono::seconds kRoamSuppress{2};
// Rejects larger than this are not sent back over the tunnel.
constexpr size_t kMaxOutsideReject = 1048;

// Two hex digits per byte without a separator: the bytes 10 and 255 give "0aff".
std::string hexText(std::span<const uint8_t> b) { return fmt::format("{:02x}", fmt::join(b, "")); }

}  // namespace

// Runs for the whole life of the reader task. ListenOut calls back once per datagram and once per
// finished batch; both callbacks work on the one reader made here, so it has to outlive the call.
void Interface::listenOut(int i) {
  udp::Conn& conn = *routineSocket(i);
  auto r = newOutsideReader(i);
  outsideReader& rr = *r;
  Error err = conn.ListenOut([&](const AddrPort& from, std::span<uint8_t> datagram) { outsideDatagram(rr, from, datagram); },
                             [&] { outsideBatchEnd(rr); });
  // Writes packets still queued if ListenOut returned before a batch end; after a normal batch end
  // the queue is empty and this does nothing.
  flushTun(rr);
  if (err) outsideReadFailed(err);
  l.Debug("underlay reader is done", {{"reader", i}});
}

// The buffers are sized here once, so the packet path reuses them. `q` also selects the tun queue
// that flushTun writes to.
std::unique_ptr<Interface::outsideReader> Interface::newOutsideReader(int i) {
  auto r = std::make_unique<outsideReader>(*lightHouse, *hostMap);
  r->q = i;
  r->ticker = firewall::ConntrackCacheTicker::New(ctx, l, conntrackCacheTimeout);
  r->out.assign(kOutSize, 0);
  return r;
}

void Interface::outsideDatagram(outsideReader& r, const AddrPort& from, std::span<uint8_t> datagram) {
  if (!r.batchStarted) {
    // Once per socket batch: the cache generation and the reload snapshot.
    r.cache = firewall::GetCache(r.ticker.get());
    refresh(r.snap);
    r.now = std::chrono::steady_clock::now();
    r.batchStarted = true;
  }
  ViaSender via;
  // An IPv4-mapped IPv6 source becomes plain IPv4 here. Without this, the comparison with the
  // tunnel's remote address could see the same peer as two addresses and treat it as roaming.
  via.UdpAddr = AddrPort(from.addr().Unmap(), from.port());
  readOutsidePackets(via, datagram, r, r.cache);
}

// The queued spans point into the socket's receive slots, so they must be written before those
// slots are filled again. Clearing the flag makes the next datagram take a new snapshot, cache and
// time.
void Interface::outsideBatchEnd(outsideReader& r) {
  flushTun(r);
  r.batchStarted = false;
}

void Interface::outsideReadFailed(const Error& e) {
  // A read error is expected while the interface shuts down, so only an error outside shutdown is
  // logged and handed to onFatal.
  if (closed.load() || ctx.Done()) return;
  l.Error("Error while reading inbound packet, closing", {{"error", e}});
  onFatal(e);
}

void Interface::flushTun(outsideReader& r) {
  if (r.tunN == 0) return;
  Error e = readers[static_cast<size_t>(r.q)]->WriteBatch(std::span(r.tunBatch.data(), r.tunN));
  // The queue is emptied even when the write failed: the batch is dropped and logged, not tried
  // again.
  r.tunN = 0;
  if (e) l.Error("Failed to write to tun", {{"error", e}});
}

// Counts the bad packet and tells the caller whether to log it. Callers test the result before
// they build the attributes, so hex dumps and header text cost nothing when debug logging is off.
bool Interface::countInvalid() {
  messageMetrics->RxInvalid();
  return l.Enabled(LogLevel::Debug);
}

void Interface::logInvalid(const ViaSender& via, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::vector<Attr> a(attrs);
  a.emplace_back("from", via.String());
  l.Log(LogLevel::Debug, msg, a);
}

void Interface::readOutsidePackets(const ViaSender& via, std::span<uint8_t> packet, outsideReader& r,
                                   firewall::ConntrackCache* cache) {
  header::H& h = r.h;
  // Everything below reads header fields, so a datagram shorter than a header ends here. Lengths 0
  // and 1 return silently; 2 up to kLen - 1 count as invalid.
  if (packet.size() < header::kLen) {
    // 0 and 1 byte are hole punches and keep-alives: dropped without a word.
    if (packet.size() > 1) {
      if (countInvalid()) logInvalid(via, "Error while parsing inbound packet",
                  {{"error", header::ErrHeaderTooShort}, {"packet", hexText(packet)}});
    }
    return;
  }
  (void)h.Parse(packet);
  if (h.Version != header::kVersion) {
    if (countInvalid()) logInvalid(via, "Unexpected header version received", {{"header", h.String()}});
    return;
  }
  if (!h.IsValidSubType()) {
    if (countInvalid()) logInvalid(via, "Unexpected packet received", {{"header", h.String()}});
    return;
  }
  // An underlay source inside our own overlay networks means the datagram has already been through
  // a tunnel. Relayed packets skip the test, as their outer packet passed it before.
  if (!via.IsRelayed && myVpnNetworksTable.Contains(via.UdpAddr.addr())) {
    if (countInvalid()) logInvalid(via, "Refusing to process double encrypted packet");
    return;
  }
  // Data messages are left out of the per-type receive counts, which also covers relayed data,
  // since both have type kMessage.
  if (h.Type != header::kMessage) messageMetrics->Rx(h.Type, h.Subtype);

  // Handshakes and receive errors are handled before the tunnel lookup: a handshake may have no
  // tunnel yet, and a receive error is a bare header with nothing to decrypt.
  if (h.Type == header::kHandshake) {
    handshakeManager->HandleIncoming(via, packet, h);
    return;
  }
  if (h.Type == header::kRecvError) {
    handleRecvError(via.UdpAddr, h);
    return;
  }

  const bool relayed = h.Type == header::kMessage && h.Subtype == header::kMessageRelay;
  // `host` may refer into the reader's own table, valid until this reader's next lookup; the
  // relay path, the only one that comes back here (for the inner packet), holds its own copy.
  HostInfoPtr relayHost;
  // Relay packets carry a relay index, which is looked up in the host map; other types carry a
  // tunnel index, found in the reader's own table. Binding by reference avoids touching the shared
  // reference count for each packet.
  const HostInfoPtr& host =
      relayed ? (relayHost = hostMap->QueryRelayIndex(h.RemoteIndex)) : r.hosts.QueryIndex(h.RemoteIndex);
  noise::ConnectionState* ci = host ? host->ConnectionState() : nullptr;
  if (ci == nullptr) {
    // For a relayed packet `via.UdpAddr` is the relay's address, so an answer would go to the
    // relay and not to the peer that used the index.
    if (!via.IsRelayed) maybeSendRecvError(via.UdpAddr, h.RemoteIndex);
    return;
  }
  // Keeps the length arithmetic here and in handleOutsideRelayPacket from wrapping below zero.
  // With a 16-byte header and, say, a 16-byte overhead, 31 bytes are refused and 32 pass with an
  // empty payload.
  if (packet.size() < header::kLen + ci->dKey->Overhead()) {
    if (countInvalid()) logInvalid(via, "packet too small", {{"length", packet.size()}});
    return;
  }

  if (relayed) {
    // The outer packet is only verified, not decrypted: its payload is a complete inner datagram,
    // which is either forwarded or read again by this function.
    if (Error e = ci->VerifyRelay(l, h.MessageCounter, packet, r.nb)) {
      if (countInvalid()) logInvalid(via, "Failed to verify relay packet", {{"error", e}, {"header", h.String()}});
      return;
    }
    handleOutsideRelayPacket(host, via, packet, r, cache);
    return;
  }

  // Opened in place: the plaintext replaces the ciphertext right behind the header.
  auto plain = ci->Decrypt(l, h.MessageCounter, packet.subspan(header::kLen), packet, r.nb);
  if (!plain) {
    if (countInvalid()) logInvalid(via, "Failed to decrypt packet", {{"error", plain.error()}, {"header", h.String()}});
    return;
  }

  // Roaming and the liveness note come after decryption, so only a packet that proved it belongs
  // to this tunnel can move its remote address or keep it alive.
  handleHostRoaming(*host, via);
  connectionManager->In(*host);

  switch (h.Type) {
    case header::kMessage:
      if (h.Subtype == header::kMessageNone) {
        handleOutsideMessagePacket(*host, *ci, *plain, r, cache);
      } else {
        l.Error("IsValidSubType was true, but unexpected message subtype seen",
                {{"from", via.String()}, {"header", h.String()}});
      }
      return;
    case header::kLightHouse:
      r.lhh.HandleRequest(via.UdpAddr, host->vpnAddrs, *plain, *this);
      return;
    case header::kTest:
      // A request is answered with its own payload. A reply needs no work here, because In() above
      // has already noted the traffic.
      if (h.Subtype == header::kTestRequest) {
        send(header::kTest, header::kTestReply, ci, *host, *plain, r.nb, r.out);
      } else if (h.Subtype != header::kTestReply) {
        l.Error("IsValidSubType was true, but unexpected test subtype seen",
                {{"from", via.String()}, {"header", h.String()}});
      }
      return;
    case header::kCloseTunnel:
      host->logger(l).Info("Close tunnel received, tearing down.", {{"from", via.String()}});
      closeTunnel(host);
      return;
    case header::kControl:
      relayManager->HandleControlMsg(host, *plain, *this);
      return;
    default:
      l.Error("IsValidSubType was true, but unexpected message type seen",
              {{"from", via.String()}, {"header", h.String()}});
  }
}

void Interface::handleOutsideMessagePacket(HostInfo& host, noise::ConnectionState& ci, std::span<uint8_t> plain,
                                           outsideReader& r, firewall::ConntrackCache* cache) {
  firewall::Packet& fp = r.fwPacket;
  if (Error e = firewall::newPacket(plain, true, fp)) {
    l.Warn("Error while validating inbound packet", {{"error", e}, {"packet", hexText(plain)}});
    return;
  }
  // The firewall works on the snapshot and time taken at the batch's first datagram, so a reload
  // takes effect with the next batch, not in the middle of one.
  if (Error reason = r.snap.fw->Drop(fp, true, peerView(host, ci), *r.snap.ca, cache, r.now)) {
    rejectOutside(plain, host, ci, r);
    if (l.Enabled(LogLevel::Debug)) {
      host.logger(l).Debug("dropping inbound packet", {{"fwPacket", fp.MarshalJSON()}, {"reason", reason}});
    }
    return;
  }
  // With 64 packets queued, the 65th writes those 64 first and then takes slot 0. `plain` is
  // queued as a span, not copied.
  if (r.tunN == r.tunBatch.size()) flushTun(r);
  r.tunBatch[r.tunN++] = plain;
}

void Interface::rejectOutside(std::span<const uint8_t> plain, HostInfo& host, noise::ConnectionState& ci,
                              outsideReader& r) {
  if (!r.snap.fw->InboundSendReject) return;
  // The reject is built from the dropped packet into the reader's own buffer. An empty result
  // means there is nothing to send; otherwise it goes back through the same tunnel, sealed in
  // `r.out`.
  std::span<uint8_t> rej = firewall::CreateRejectPacket(plain, r.reject);
  if (rej.empty()) return;
  if (rej.size() > kMaxOutsideReject) {
    l.Info("rejectOutside: packet too big, not sending", {{"packet", hexText(plain)}, {"outPacket", hexText(rej)}});
    return;
  }
  send(header::kMessage, header::kMessageNone, &ci, host, rej, r.nb, r.out);
}

void Interface::handleOutsideRelayPacket(const HostInfoPtr& host, const ViaSender& via, std::span<uint8_t> packet,
                                         outsideReader& r, firewall::ConntrackCache* cache) {
  noise::ConnectionState* ci = host->ConnectionState();
  const size_t overhead = ci->dKey->Overhead();
  const uint32_t relayIndex = r.h.RemoteIndex;
  // The inner datagram lies between the header and the trailing overhead: with 16 bytes of each, a
  // 132-byte packet holds 100 inner bytes. The caller has checked that the subtraction cannot
  // wrap.
  std::span<uint8_t> inner = packet.subspan(header::kLen, packet.size() - header::kLen - overhead);

  handleHostRoaming(*host, via);
  connectionManager->In(*host);
  connectionManager->RelayUsed(relayIndex);

  RelayPtr relay = host->relayState.QueryRelayForByIdx(relayIndex);
  if (!relay) {
    l.Error("HostInfo missing remote relay index", {{"relayRemoteIndex", relayIndex}});
    return;
  }
  switch (relay->Type) {
    case kForwardingType: {
      // Finds the tunnel to the relay's far peer together with the relay entry on it that belongs
      // to this sender; forwarding needs both.
      auto target = hostMap->QueryVpnAddrsRelayFor(host->vpnAddrs, relay->PeerAddr);
      if (!target) {
        l.Info("Failed to find target host info by ip",
               {{"relayTo", relay->PeerAddr.String()},
                {"relayFrom", host->vpnAddrs.empty() ? std::string() : host->vpnAddrs[0].String()},
                {"error", target.error()}});
        return;
      }
      const auto& [targetHI, targetRelay] = *target;
      // The far side must have answered its relay request first; until then the packet is logged
      // and dropped.
      if (targetRelay->State != kEstablished) {
        l.Info("Unexpected target relay state", {{"relayTo", relay->PeerAddr.String()},
                                                 {"relayFrom", host->vpnAddrs[0].String()},
                                                 {"targetRelayState", targetRelay->State}});
        return;
      }
      if (targetRelay->Type == kForwardingType) {
        // The inner datagram already sits behind a header-sized gap: rewrap it where it lies.
        SendVia(*targetHI, *targetRelay, inner, r.nb, packet, true);
      } else if (targetRelay->Type == kTerminalType) {
        l.Error("Unexpected Relay Type of Terminal");
      } else {
        l.Debug("Unexpected targetRelay Type", {{"from", via.String()}, {"relayType", targetRelay->Type}});
      }
      return;
    }
    case kTerminalType: {
      // Our own tunnel ends here, so the inner datagram is read as if it had just arrived, marked
      // as relayed and with the relay attached.
      ViaSender inward;
      inward.UdpAddr = via.UdpAddr;
      inward.relayHI = host;
      inward.relay = relay;
      inward.IsRelayed = true;
      // This parses the inner header into `r.h`, so nothing after this call may rely on the outer
      // one.
      readOutsidePackets(inward, inner, r, cache);
      return;
    }
    default:
      l.Debug("Unexpected relay type", {{"from", via.String()}, {"relayType", relay->Type}});
  }
}

void Interface::handleHostRoaming(HostInfo& host, const ViaSender& via) {
  // A relayed packet shows the relay's underlay address, which must not become the peer's remote.
  if (via.IsRelayed) return;
  AddrPort cur = host.GetRemote();
  if (via.UdpAddr == cur) return;
  if (!lightHouse->AllowAll(host.vpnAddrs, via.UdpAddr.addr())) {
    l.Debug("lighthouse.remote_allow_list denied roaming", {{"newAddr", via.UdpAddr.String()}});
    return;
  }
  auto now = hostMap->clock().Now();
  auto [lastRoam, lastRoamRemote] = host.LastRoam();
  // Late packets from the old path would otherwise flip the address back and forth. If a tunnel
  // moves from A to B at 0 s, a packet from A at 1 s is ignored and one at 2 s is accepted, while
  // an address C is taken at once. A zero time means the tunnel has not roamed yet.
  if (lastRoam != std::chrono::steady_clock::time_point{} && via.UdpAddr == lastRoamRemote &&
      now - lastRoam < kRoamSuppress) {
    if (l.Enabled(LogLevel::Debug)) {
      host.logger(l).Debug("Suppressing roam back to previous remote", {{"suppressSeconds", int64_t{2}},
                                                                        {"udpAddr", cur.String()},
                                                                        {"newAddr", via.UdpAddr.String()}});
    }
    return;
  }
  host.logger(l).Info("Host roamed to new udp ip/port.", {{"udpAddr", cur.String()}, {"newAddr", via.UdpAddr.String()}});
  // Records the address being left, which is the one the suppression above compares with next
  // time.
  host.SetLastRoam(now, cur);
  host.SetRemote(via.UdpAddr);
}

}  // namespace tovek::velmor
