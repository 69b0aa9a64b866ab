// Receive errors: a bare header telling a peer that we hold no tunnel for the index it used, so
// it can drop its side at once instead of waiting for the tunnel to time out.
#include <array>

#include "velmor/runtime/interface.h"
#include "velmor/runtime/recv_error_config.h"

namespace tovek::velmor {

std::string RecvErrorConfigText(RecvErrorConfig c) {
  switch (c) {
    case RecvErrorConfig::kAlways:
      return "always";
    case RecvErrorConfig::kNever:
      return "never";
    case RecvErrorConfig::kPrivate:
      return "private";
  }
  // Reached only for a value outside the enum, which is printed as its number.
  return fmt::format("invalid({})", static_cast<int32_t>(c));
}

bool ShouldRecvError(RecvErrorConfig c, const Addr& addr) {
  switch (c) {
    case RecvErrorConfig::kAlways:
      return true;
    case RecvErrorConfig::kNever:
      return false;
    case RecvErrorConfig::kPrivate:
      // Unmap lets an IPv4-mapped IPv6 address be judged by the IPv4 address inside it.
      return addr.Unmap().IsPrivate();
  }
  fmt::print(stderr, "invalid recvErrorConfig value: {}\n", static_cast<int32_t>(c));
  std::abort();
}

// `index` is the one the peer used in its packet, for which no tunnel was found here.
void Interface::maybeSendRecvError(const AddrPort& addr, uint32_t index) {
  if (ShouldRecvError(SendRecvErrorConfig(), addr.addr())) sendRecvError(addr, index);
}

void Interface::sendRecvError(const AddrPort& addr, uint32_t index) {
  // Counted before the write, so failed sends are included.
  messageMetrics->Tx(header::kRecvError, 0);
  // The message is the header alone, with a message counter of 0, and is sent unencrypted because
  // no tunnel keys exist for it.
  std::array<uint8_t, header::kLen> b{};
  header::EncodeFields(b, header::kRecvError, 0, index, 0);
  if (Error e = outside->WriteTo(b, addr)) {
    l.Error("Failed to write outgoing packet", {{"error", e}, {"udpAddr", addr.String()}});
    return;
  }
  if (l.Enabled(LogLevel::Debug)) l.Debug("Recv error sent", {{"index", index}, {"udpAddr", addr.String()}});
}

void Interface::handleRecvError(const AddrPort& addr, const header::H& h) {
  if (!ShouldRecvError(AcceptRecvErrorConfig(), addr.addr())) {
    if (l.Enabled(LogLevel::Debug)) {
      l.Debug("Recv error received, ignoring", {{"index", h.RemoteIndex}, {"udpAddr", addr.String()}});
    }
    return;
  }
  if (l.Enabled(LogLevel::Debug)) {
    l.Debug("Recv error received", {{"index", h.RemoteIndex}, {"udpAddr", addr.String()}});
  }
  // The index in the error is the one we put in our packets, the peer's index for the tunnel, so
  // the lookup goes through the reverse map.
  HostInfoPtr host = hostMap->QueryReverseIndex(h.RemoteIndex);
  if (!host) {
    if (l.Enabled(LogLevel::Debug)) l.Debug("Did not find remote index in main hostmap", {{"remoteIndex", h.RemoteIndex}});
    return;
  }
  AddrPort remote = host->GetRemote();
  // The source must equal the tunnel's current remote. Without a valid remote there is nothing to
  // compare, and the teardown goes on.
  if (remote.IsValid() && remote != addr) {
    l.Info("Someone spoofing recv_errors?", {{"addr", addr.String()}, {"hostinfoRemote", remote.String()}});
    return;
  }
  // The tunnel is closed first, then the handshake manager drops what it holds for the same host.
  closeTunnel(host);
  handshakeManager->DeleteHostInfo(*host);
}

}  // namespace tovek::velmor
