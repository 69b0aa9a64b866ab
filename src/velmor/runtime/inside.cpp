// The inside reader, tun -> peer:
// 1. tun read (a batch, each packet at kInsideOffset of its own slot)  2. parse (no allocation)
// 3. local drops  4. tunnel lookup or handshake (the packet is held meanwhile)  5. firewall
// 6. seal in place  7. queue in the socket batch; one sendmmsg at the end of the tun batch.
// One task per routine; its buffers are its own. No lock per packet on an established tunnel.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <tuple>

#include "velmor/firewall/reject.h"
#include "velmor/hostmap/table_helpers.h"
#include "velmor/runtime/interface.h"
#include "velmor/runtime/readers.h"
#include "velmor/tun/routes.h"

namespace tovek::velmor {

namespace {

const CacheCallback kNoCache;

std::string hexText(std::span<const uint8_t> b) { return fmt::format("{:02x}", fmt::join(b, "")); }

}  // namespace

void Interface::listenIn(tun::Queue& reader, int i) {
  auto r = newInsideReader(i);
  for (;;) {
    auto n = reader.ReadBatch(r->readSpans, kInsideOffset, r->sizes);
    if (!n) {
      insideReadFailed(n.error(), i);
      break;
    }
    insideBatch(*r, *n);
  }
  l.Debug("overlay reader is done", {{"reader", i}});
}

std::unique_ptr<Interface::insideReader> Interface::newInsideReader(int i) {
  auto r = std::make_unique<insideReader>(*hostMap);
  r->q = i;
  r->ticker = firewall::ConntrackCacheTicker::New(ctx, l, conntrackCacheTimeout);
  r->slots.assign(kReaderBatch, std::vector<uint8_t>(kOutSize));
  for (auto& s : r->slots) r->slotSpans.emplace_back(s);
  for (auto& s : r->slots) r->readSpans.emplace_back(s.data(), kInsideOffset + kMaxPacket);
  r->out.assign(kOutSize, 0);
  r->w = writers[static_cast<size_t>(i)];
  insideReader* rp = r.get();
  r->cacheCb = [this, rp](HandshakeHostInfo& hh) {
    hh.cachePacket(l, header::kMessage, header::kMessageNone, rp->current, sendMessageNowCb, *cachedPacketsDropped);
  };
  return r;
}

void Interface::insideBatch(insideReader& r, size_t n) {
  firewall::ConntrackCache* cache = firewall::GetCache(r.ticker.get());
  refresh(r.snap);
  r.now = std::chrono::steady_clock::now();
  for (size_t k = 0; k < n; ++k) {
    std::span<uint8_t> slot = r.slotSpans[k];
    consumeInsidePacket(slot.subspan(kInsideOffset, r.sizes[k]), slot, r, cache);
  }
  if (r.batch.Size() != 0) {
    if (Error e = r.w->WriteBatch(r.batch)) l.Error("Failed to write outgoing packet", {{"error", e}});
    r.batch.Clear();
  }
}

void Interface::insideReadFailed(const Error& e, int i) {
  if (closed.load() || ctx.Done()) return;
  l.Error("Error while reading outbound packet, closing", {{"error", e}, {"reader", i}});
  onFatal(e);
}

void Interface::consumeInsidePacket(std::span<uint8_t> packet, std::span<uint8_t> slot, insideReader& r,
                                    firewall::ConntrackCache* cache) {
  firewall::Packet& fp = r.fwPacket;
  if (Error e = firewall::newPacket(packet, false, fp)) {
    if (l.Enabled(LogLevel::Debug)) {
      l.Debug("Error while validating outbound packet", {{"packet", hexText(packet)}, {"error", e}});
    }
    return;
  }
  const Addr& dst = fp.RemoteAddr;
  if (dropLocalBroadcast && myBroadcastAddrsTable.Contains(dst)) return;
  if (myVpnAddrsTable.Contains(dst)) return;  // for ourselves: the kernel should not send it here
  if (dropMulticast && dst.IsMulticast()) return;

  // An established tunnel to an overlay address is found in the reader's own table; routes,
  // pending handshakes and first packets take the general path.
  HostInfo* host = nullptr;
  HostInfoPtr found;  // a tunnel found the slow way, kept while its packet is handled
  bool ready = true;
  if (myVpnNetworksTable.Contains(dst)) host = r.hosts.QueryVpnAddr(dst).get();
  if (host != nullptr) {
    hostMap->MaybePromote(*host, this);
  } else {
    r.current = packet;
    std::tie(found, ready) = getOrHandshakeConsiderRouting(fp, r.cacheCb);
    r.current = {};
    host = found.get();
  }
  if (!host) {
    rejectInside(packet, r.out, r.q, *r.snap.fw);
    if (l.Enabled(LogLevel::Debug)) {
      l.Debug("dropping outbound packet, vpnAddr not in our vpn networks or in unsafe networks",
              {{"vpnAddr", dst.String()}, {"fwPacket", fp.MarshalJSON()}});
    }
    return;
  }
  if (!ready) return;  // held by the pending handshake

  noise::ConnectionState* ci = host->ConnectionState();
  if (ci == nullptr) return;
  if (Error reason = r.snap.fw->Drop(fp, false, peerView(*host, *ci), *r.snap.ca, cache, r.now)) {
    rejectInside(packet, r.out, r.q, *r.snap.fw);
    if (l.Enabled(LogLevel::Debug)) {
      host->logger(l).Debug("dropping outbound packet", {{"fwPacket", fp.MarshalJSON()}, {"reason", reason}});
    }
    return;
  }
  sendNoMetrics(header::kMessage, header::kMessageNone, ci, *host, nullptr, packet, r.nb, slot, r.q, &r.batch);
}

std::pair<HostInfoPtr, bool> Interface::getOrHandshakeConsiderRouting(const firewall::Packet& fp,
                                                                      const CacheCallback& cacheCallback) {
  const Addr& dst = fp.RemoteAddr;
  if (myVpnNetworksTable.Contains(dst)) return handshakeManager->GetOrHandshake(dst, cacheCallback);

  // TODO: RoutesFor copies the gateway list; fine while unsafe routes are not used here.
  tun::Gateways gws = inside->RoutesFor(dst);
  if (gws.empty()) return {nullptr, false};
  if (gws.size() == 1) return handshakeManager->GetOrHandshake(gws[0].addr(), cacheCallback);

  tun::Balanced pick = tun::BalancePacket(fp.LocalPort, fp.RemotePort, gws);
  if (!pick.ok) {
    l.Error("Gateway buckets not calculated, fallback from ECMP to random routing. Please report this bug.");
  }
  auto [chosen, ready] = handshakeManager->GetOrHandshake(pick.addr, kNoCache);
  if (ready) return {chosen, true};
  if (l.Enabled(LogLevel::Debug)) {
    l.Debug("Calculated gateway for ECMP not available, attempting other gateways",
            {{"destination", dst.String()}, {"originalGateway", pick.addr.String()}});
  }
  for (const auto& g : gws) {
    if (g.addr() == pick.addr) continue;
    auto [h, ok] = handshakeManager->GetOrHandshake(g.addr(), kNoCache);
    if (ok) return {h, true};
  }
  return {handshakeManager->StartHandshake(pick.addr, cacheCallback), false};
}

void Interface::rejectInside(std::span<const uint8_t> packet, std::span<uint8_t> out, int q,
                             const firewall::Firewall& fw) {
  if (!fw.OutboundSendReject) return;
  std::span<uint8_t> rej = firewall::CreateRejectPacket(packet, out);
  if (rej.empty()) return;
  auto w = readers[static_cast<size_t>(q)]->Write(rej);
  if (!w) l.Error("Failed to write to tun", {{"error", w.error()}});
}

}  // namespace tovek::velmor
