// Sending over a tunnel: 1. take the counter (refuse past the limit)  2. header  3. traffic flag
// and rebind re-query  4. move the payload behind the header, seal in place  5. write to the
// remote (or queue in the reader's batch), or wrap for each relay until one takes it.
// No lock and no allocation on the direct path; the counter is one atomic add.
#include <cstring>

#include "velmor/hostmap/table_helpers.h"
#include "velmor/runtime/interface.h"
#include "velmor/runtime/readers.h"

namespace tovek::velmor {

// Each thread gets one buffer set, allocated on its first send and reused until the thread ends,
// so later sends allocate nothing here and share no buffers with other threads.
Interface::scratch& Interface::threadScratch() {
  thread_local std::unique_ptr<scratch> s;
  if (!s) s = std::make_unique<scratch>();
  return *s;
}

namespace {

// The thread's scratch buffers for one send, or a private set when the thread is already inside
// a send that uses them.
class scratchUse {
 public:
  // A nested use sees `busy` and builds its own set, so the outer send's half-built datagram is
  // not overwritten. `s_` then refers to that private set, so the destructor clears its flag and
  // leaves the outer one set.
  explicit scratchUse(Interface::scratch& s) : s_(s.busy ? own_.emplace() : s) { s_.busy = true; }
  ~scratchUse() { s_.busy = false; }
  std::span<uint8_t, 12> nb() { return s_.nb; }
  std::span<uint8_t> out() { return s_.out; }

 private:
  // Must stay declared before `s_`: members initialise in declaration order, and the initialiser
  // of `s_` may emplace into this one.
  std::optional<Interface::scratch> own_;
  Interface::scratch& s_;
};

}  // namespace

// Nullopt means the caller must drop the packet. The counter goes into both the header and the
// seal, and sealing twice under one key and counter would break the cipher's guarantees.
std::optional<uint64_t> Interface::takeCounter(noise::ConnectionState& ci, const HostInfo& host,
                                               std::string_view exhausted) {
  auto [c, ok] = ci.NextMessageCounter();
  if (ok) return c;
  messageMetrics->TxExhausted();
  // Once per tunnel, not once per refused packet.
  if (ci.TakeExhaustionNotice()) host.logger(l).Error(exhausted);
  return std::nullopt;
}

void Interface::send(header::MessageType t, header::MessageSubType st, noise::ConnectionState* ci, HostInfo& host,
                     std::span<const uint8_t> payload, std::span<uint8_t, 12> nb, std::span<uint8_t> out) {
  messageMetrics->Tx(t, st);
  sendNoMetrics(t, st, ci, host, nullptr, payload, nb, out, 0, nullptr);
}

// Sends to `remote` whatever address the host record holds, and never falls back to relays.
void Interface::sendTo(header::MessageType t, header::MessageSubType st, noise::ConnectionState* ci, HostInfo& host,
                       const AddrPort& remote, std::span<const uint8_t> payload, std::span<uint8_t, 12> nb,
                       std::span<uint8_t> out) {
  messageMetrics->Tx(t, st);
  sendNoMetrics(t, st, ci, host, &remote, payload, nb, out, 0, nullptr);
}

void Interface::sendNoMetrics(header::MessageType t, header::MessageSubType st, noise::ConnectionState* ci,
                              HostInfo& host, const AddrPort* remote, std::span<const uint8_t> payload,
                              std::span<uint8_t, 12> nb, std::span<uint8_t> out, int q, udp::SendBatch* batch) {
  // Without a sending key the packet is dropped silently, before a counter is spent. Callers can
  // therefore pass a null connection state.
  if (ci == nullptr || !ci->eKey) return;
  AddrPort to = remote != nullptr ? *remote : host.GetRemote();
  // Relays are used only when the caller named no address and the host has no valid one.
  const bool useRelay = remote == nullptr && !to.IsValid();
  // The relay path keeps 16 bytes in front for the relay hop's header, and room for its tag.
  const size_t off = useRelay ? header::kLen : 0;
  const size_t overhead = ci->eKey->Overhead();
  // With a 100-byte payload and a 16-byte tag, a direct datagram needs 16 + 100 + 16 = 132 bytes.
  // A relayed one needs 16 more in front and 16 more behind, 164 in all.
  const size_t need = off + header::kLen + payload.size() + overhead + (useRelay ? overhead : 0);
  if (out.size() < need) {
    l.Error("Failed to encrypt outgoing packet",
            {{"error", "output buffer too small"}, {"udpAddr", to.String()}, {"length", payload.size()}});
    return;
  }

  // Taken after the size check, so a buffer that is too small costs no counter. Any failure below
  // leaves a gap in the sequence; the number is not handed back.
  auto c = takeCounter(*ci, host, "Dropping outbound packets, tunnel message counter is exhausted");
  if (!c) return;

  std::span<uint8_t> hdr = out.subspan(off, header::kLen);
  std::span<uint8_t> body = out.subspan(off + header::kLen, payload.size());
  // The payload may already sit where it is sealed (tun packets are read there), or overlap it.
  if (payload.data() != body.data() && !payload.empty()) std::memmove(body.data(), payload.data(), payload.size());
  // Written only after the payload has moved: a payload overlapping the header's bytes would
  // otherwise be overwritten before it was copied.
  header::EncodeFields(hdr.first<header::kLen>(), t, st, host.remoteIndexId.load(std::memory_order_relaxed), *c);
  connectionManager->Out(host);

  if (t != header::kCloseTunnel) {
    int8_t rc = rebindCount.load(std::memory_order_relaxed);
    // Compared for inequality rather than order, so the 8-bit count may wrap: 127 to -128 still
    // reads as a change.
    if (host.lastRebindCount.load(std::memory_order_relaxed) != rc) {
      if (!host.vpnAddrs.empty() && !lightHouse->AmLighthouse() && !lightHouse->IsLighthouseAddr(host.vpnAddrs[0])) {
        lightHouse->QueryServer(host.vpnAddrs[0]);
      }
      // Stored even when the query was skipped, so each change of the count is handled once per
      // host and not again on every packet.
      host.lastRebindCount.store(rc, std::memory_order_relaxed);
      if (l.Enabled(LogLevel::Debug)) {
        l.Debug("Lighthouse update triggered for punch due to rebind counter", {{"vpnAddrs", ListText(host.vpnAddrs)}});
      }
    }
  }

  // The header is the associated data, so it must be final by now; changing a byte afterwards
  // would make the peer reject the packet. The output span starts at the payload and runs to the
  // end of the buffer, which leaves room for the tag.
  auto sealed = ci->eKey->EncryptDanger(out.subspan(off + header::kLen), hdr, *c, body, nb);
  if (!sealed) {
    l.Error("Failed to encrypt outgoing packet", {{"error", sealed.error()}, {"udpAddr", to.String()}, {"counter", *c}});
    return;
  }
  std::span<uint8_t> datagram = out.subspan(off, header::kLen + sealed->size());

  if (!useRelay) {
    // A batch that does not take the datagram falls through to an immediate write.
    if (batch != nullptr && batch->Add(datagram, to)) return;
    // An out-of-range `q` selects writer 0; a negative one becomes a huge unsigned value and lands
    // there too.
    udp::Conn* w = writers[static_cast<size_t>(q) < writers.size() ? static_cast<size_t>(q) : 0];
    if (Error e = w->WriteTo(datagram, to)) {
      l.Error("Failed to write outgoing packet", {{"error", e}, {"udpAddr", to.String()}});
    }
    return;
  }

  for (const Addr& relay : host.relayState.CopyRelayIps()) {
    auto found = hostMap->QueryVpnAddrsRelayFor(host.vpnAddrs, relay);
    if (!found) {
      // A relay with no usable entry for this peer is removed, so later sends do not look it up
      // again, and the next one is tried.
      host.relayState.DeleteRelay(relay);
      l.Info("sendNoMetrics failed to find HostInfo", {{"relay", relay.String()}, {"error", found.error()}});
      continue;
    }
    // The sealed datagram already sits 16 bytes into `out`, exactly where SendVia expects its
    // payload, hence `noCopy`. The nonce buffer is free again after the first seal. SendVia
    // reports no result, so a failure inside it does not move on to the next relay.
    SendVia(*found->first, *found->second, datagram, nb, out.subspan(0, off + datagram.size() + overhead), true);
    break;
  }
}

void Interface::SendVia(HostInfo& relayHost, const Relay& relay, std::span<const uint8_t> payload,
                        std::span<uint8_t, 12> nb, std::span<uint8_t> out, bool noCopy) {
  noise::ConnectionState* ci = relayHost.ConnectionState();
  if (ci == nullptr || !ci->eKey) return;
  auto c = takeCounter(*ci, relayHost, "Dropping outbound relay packets, tunnel message counter is exhausted");
  if (!c) return;
  // The header carries the index the receiver knows this relay by, while the usage mark at the end
  // takes our own local index.
  header::EncodeFields(out.first<header::kLen>(), header::kMessage, header::kMessageRelay, relay.RemoteIndex, *c);
  connectionManager->Out(relayHost);
  const size_t overhead = ci->eKey->Overhead();
  if (out.size() < payload.size() + overhead + header::kLen) {
    l.Error("SendVia out buffer not large enough for relay", {{"outCap", out.size()},
                                                              {"payloadLen", payload.size()},
                                                              {"headerLen", header::kLen},
                                                              {"cipherOverhead", overhead}});
    return;
  }
  std::span<uint8_t> body = out.subspan(header::kLen, payload.size());
  // With `noCopy` the payload must already lie directly behind the header space, because the seal
  // below reads it from there.
  if (!noCopy && !payload.empty()) std::memmove(body.data(), payload.data(), payload.size());
  // The payload travels in the clear but authenticated: header and payload are the associated
  // data of an empty plaintext, so the tag is all that is produced.
  std::span<const uint8_t> ad = out.first(header::kLen + payload.size());
  // For a 132-byte inner datagram the associated data is 16 + 132 = 148 bytes, the tag lands at
  // offset 148, and 164 bytes go out.
  auto tag = ci->eKey->EncryptDanger(out.subspan(header::kLen + payload.size()), ad, *c, {}, nb);
  if (!tag) {
    l.Info("Failed to EncryptDanger in sendVia", {{"error", tag.error()}});
    return;
  }
  std::span<const uint8_t> datagram = out.first(header::kLen + payload.size() + tag->size());
  if (Error e = outside->WriteTo(datagram, relayHost.GetRemote())) {
    l.Info("Failed to WriteTo in sendVia", {{"error", e}});
  }
  // Reached after a failed write as well, but not when the packet was dropped earlier.
  connectionManager->RelayUsed(relay.LocalIndex);
}

// Here the datagram lies outside the scratch buffer, so it is copied in behind the new header.
void Interface::SendVia(HostInfo& relayHost, const Relay& relay, std::span<const uint8_t> datagram) {
  scratchUse s(threadScratch());
  SendVia(relayHost, relay, datagram, s.nb(), s.out(), false);
}

void Interface::SendTo(header::MessageType t, header::MessageSubType st, HostInfo& host, const AddrPort& to,
                       std::span<const uint8_t> payload) {
  scratchUse s(threadScratch());
  sendTo(t, st, host.ConnectionState(), host, to, payload, s.nb(), s.out());
}

void Interface::SendMessageToHostInfo(header::MessageType t, header::MessageSubType st, HostInfo& host,
                                      std::span<const uint8_t> payload, std::span<uint8_t, 12> nb,
                                      std::span<uint8_t> out) {
  send(t, st, host.ConnectionState(), host, payload, nb, out);
}

void Interface::SendMessageToHostInfo(header::MessageType t, header::MessageSubType st, HostInfo& host,
                                      std::span<const uint8_t> payload) {
  scratchUse s(threadScratch());
  SendMessageToHostInfo(t, st, host, payload, s.nb(), s.out());
}

// Only the remote address of `fp` is filled in, as the lookup is by destination. While the tunnel
// is not ready, the callback lets the pending handshake keep the payload along with the function
// that sends it later. That function captures `this`, so the interface must outlive pending
// handshakes.
void Interface::SendMessageToVpnAddr(header::MessageType t, header::MessageSubType st, const Addr& vpnAddr,
                                     std::span<const uint8_t> payload, std::span<uint8_t, 12> nb,
                                     std::span<uint8_t> out) {
  firewall::Packet fp;
  fp.RemoteAddr = vpnAddr;
  auto [host, ready] = getOrHandshakeConsiderRouting(fp, [&](HandshakeHostInfo& hh) {
    hh.cachePacket(
        l, t, st, payload,
        [this](header::MessageType ct, header::MessageSubType cst, HostInfo& h, std::span<const uint8_t> p,
               std::span<uint8_t, 12> cnb, std::span<uint8_t> cout) {
          // The buffers come from whoever flushes the cache, so their size is checked; if too
          // small, the overload using the thread's scratch takes over.
          if (cout.size() < p.size() + kOutSlack) {
            SendMessageToHostInfo(ct, cst, h, p);
          } else {
            SendMessageToHostInfo(ct, cst, h, p, cnb, cout);
          }
        },
        *cachedPacketsDropped);
  });
  if (!host) {
    if (l.Enabled(LogLevel::Debug)) {
      l.Debug("dropping SendMessageToVpnAddr, vpnAddr not in our vpn networks or in unsafe routes",
              {{"vpnAddr", vpnAddr.String()}});
    }
    return;
  }
  if (!ready) return;
  send(t, st, host->ConnectionState(), *host, payload, nb, out);
}

void Interface::SendMessageToVpnAddr(header::MessageType t, header::MessageSubType st, const Addr& vpnAddr,
                                     std::span<const uint8_t> payload) {
  scratchUse s(threadScratch());
  SendMessageToVpnAddr(t, st, vpnAddr, payload, s.nb(), s.out());
}

// Sends a cached packet once its tunnel exists. The firewall check happens here because it needs
// the peer's view, which comes from the connection state. The type argument is ignored: the packet
// goes out as kMessage.
void Interface::sendMessageNow(header::MessageType /*t*/, header::MessageSubType st, HostInfo& host,
                               std::span<const uint8_t> p, std::span<uint8_t, 12> nb, std::span<uint8_t> out) {
  firewall::Packet fp;
  if (Error e = firewall::newPacket(p, false, fp)) {
    l.Warn("error while parsing outgoing packet for firewall check", {{"error", e}});
    return;
  }
  noise::ConnectionState* ci = host.ConnectionState();
  if (ci == nullptr) return;
  auto ca = pki->GetCAPool();
  if (Error reason = GetFirewall()->Drop(fp, false, peerView(host, *ci), *ca, nullptr,
                                         std::chrono::steady_clock::now())) {
    if (l.Enabled(LogLevel::Debug)) {
      host.logger(l).Debug("dropping cached packet", {{"fwPacket", fp.MarshalJSON()}, {"reason", reason}});
    }
    return;
  }
  // Only the output buffer is replaced; the caller's nonce buffer has a fixed size and still
  // serves.
  if (out.size() < p.size() + kOutSlack) {
    scratchUse s(threadScratch());
    sendNoMetrics(header::kMessage, st, ci, host, nullptr, p, nb, s.out(), 0, nullptr);
    return;
  }
  sendNoMetrics(header::kMessage, st, ci, host, nullptr, p, nb, out, 0, nullptr);
}

}  // namespace tovek::velmor
