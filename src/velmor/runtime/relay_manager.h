// Relays: when two nodes cannot reach each other directly, a third node both reach carries their
// tunnel. This node asks a relay (over its own tunnel to it) to create a relay to the target;
// the relay passes the request on to the target, the target answers, the relay passes the answer
// back; from then on the handshake and all tunnel traffic travel wrapped through the relay (the
// packet path does the wrapping and forwarding).
//
// Index roles in one relayed tunnel A -> R -> B: A's terminal entry (on its record of R) has
// A's index a; R's forwarding entry for A (on its record of A) has r1 with remote a; R's
// forwarding entry for B (on its record of B) has r2; B's terminal entry (on its record of R)
// has b with remote r2. Requests carry a (A -> R) and r2 (R -> B); the answers carry (r2, b)
// and (a, r1). Relayed datagrams carry the receiver's relay index in their header.
//
// Owned by the engine. `StartRelays` runs on the handshake manager's task (with the pending
// entry's mutex held); `HandleControlMsg` on the outside readers, several at once. The two flags
// are atomics replaced by configuration reloads. Every failure is logged and the message or
// attempt dropped; the handshake's retries call StartRelays again.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/context.h"
#include "common/error.h"
#include "common/logger.h"
#include "velmor/config/config.h"
#include "velmor/handshake_manager/handshake_host_info.h"
#include "velmor/hostmap/host_info.h"
#include "velmor/hostmap/hostmap.h"
#include "velmor/lighthouse/reload_guard.h"
#include "velmor/messages/messages.h"

namespace tovek::velmor {

class Interface;

// Allocates a relay index on `relayHost` for the peer at the far end, under the host map's write
// lock: draws up to 32 random indexes that no tunnel or relay uses, makes `relayHost` the
// primary of its addresses and stores the new entry in its relay state. Errors: the index
// source's, "relay hostinfo is no longer in the hostmap", "failed to generate unique
// localIndexId".
Result<uint32_t> AddRelay(const Logger& l, const HostInfoPtr& relayHost, HostMap& hm, const Addr& peerAddr,
                          std::optional<uint32_t> remoteIdx, int relayType, int state);

// Writes the two relay addresses in the form a peer with a certificate of `version` reads:
// version 1 as IPv4 numbers (both must be IPv4), version 2 as full addresses.
enum class relayAddrForm { ok, fromNotV4, toNotV4, unknownVersion };
relayAddrForm setRelayAddrs(messages::VelmorControl& m, int version, const Addr& from, const Addr& to);

// What to log when a relay's certificate cannot carry the request's addresses.
struct relayFormErrors {
  const char* fromNotV4;
  const char* toNotV4;
  const char* unknownVersion;
};
// Fills `m` as a CreateRelayRequest with `index` and the addresses in the relay's form; false
// (after logging the matching text) when the relay cannot read them.
bool makeCreateRelayRequest(const Logger& l, messages::VelmorControl& m, uint32_t index, int version,
                            const Addr& from, const Addr& to, const relayFormErrors& errors);

// Marshals `m` and sends it over `h` as a control message, then logs "send CreateRelayRequest"
// or "send CreateRelayResponse" with relayFrom, relayTo, the initiator index, the responder index
// (responses, or with `withResponder`) and `who`. A marshal failure logs `marshalErr` instead.
void sendRelayControl(const Logger& l, Interface& f, HostInfo& h, const messages::VelmorControl& m,
                      std::string_view marshalErr, bool withResponder, const Attr& who);

class RelayManager {
 public:
  RelayManager(Logger l, HostMap& hm) : l(std::move(l)), hostmap(hm) {}
  ~RelayManager();
  // Reads relay.am_relay and relay.use_relays now and on every reload that changes either.
  static std::unique_ptr<RelayManager> NewRelayManager(const Context& ctx, Logger l, HostMap& hm, config::C& c);

  bool GetAmRelay() const { return amRelay.load(std::memory_order_relaxed); }
  // Never true on a relay: a relay does not use relays for its own tunnels.
  bool GetUseRelays() const { return useRelays.load(std::memory_order_relaxed); }

  // Every handshake attempt towards `target`: asks each relay candidate of the target to carry
  // the tunnel, or sends the handshake packet through the ones that already do. Must hold the
  // pending entry's mutex (its `lastRelays` is ours).
  void StartRelays(Interface& f, const Addr& target, HandshakeHostInfo& hh, std::span<const uint8_t> packet);
  // A decrypted control message (header type 6) from the peer of `h`.
  void HandleControlMsg(const HostInfoPtr& h, std::span<const uint8_t> plaintext, Interface& f);
  // Completes the entry a CreateRelayResponse answers; "unknown relay" when there is none.
  Result<RelayPtr> EstablishRelay(HostInfo& relayHost, const messages::VelmorControl& m);

  // Sends a CreateRelayRequest for `target` with `index` to the relay at `relayHost`, in the form
  // its certificate's version reads.
  void sendCreateRelayRequest(Interface& f, HostInfo& relayHost, const Addr& target, uint32_t index);

 private:
  void reload(config::C& c, bool initial);
  void handleCreateRelayRequest(const HostInfoPtr& h, const messages::VelmorControl& m, bool v1, Interface& f);
  void handleCreateRelayResponse(HostInfo& h, const messages::VelmorControl& m, bool v1, Interface& f);

  Logger l;
  HostMap& hostmap;
  std::atomic<bool> amRelay{false};
  std::atomic<bool> useRelays{true};
  std::shared_ptr<ReloadGuard<RelayManager>> reloadGuard;
};

}  // namespace tovek::velmor
