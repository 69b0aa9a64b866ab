// One side of one Noise IX handshake between two engines.
//
// The machine writes and reads handshake packets (16-byte header, then the Noise message whose
// payload carries the certificate and the tunnel indexes), rebuilds and verifies the peer's
// certificate, and hands over both cipher states in a `Result`. It knows nothing of hosts,
// timers or sockets: the handshake manager supplies credentials, verification and index
// allocation as callbacks, sends what the machine produces, and uses a machine from one task at
// a time under its own locking.
//
// States: new -> (initiator) first message written -> complete; any fatal error -> failed, after
// which every call fails. Header checks and Noise read errors are not fatal, so a forged or
// damaged packet cannot kill a pending handshake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "common/error.h"
#include "velmor/cert/ca_pool.h"
#include "velmor/cert/cert.h"
#include "velmor/handshake/payload.h"
#include "velmor/tunnel/connection_state.h"
#include "velmor/noise/handshake_state.h"
#include "velmor/pki/cert_state.h"

namespace tovek::velmor::handshake {

extern const Error ErrUnknownSubtype;         // "unknown handshake subtype"
extern const Error ErrNoCredential;           // "no handshake credential available for cert version"
extern const Error ErrAllocIndex;             // "failed to allocate local index"
extern const Error ErrMachineFailed;          // "handshake machine has failed"
extern const Error ErrPacketTooShort;         // "packet too short"
extern const Error ErrSubtypeMismatch;        // "packet subtype does not match handshake machine subtype"

// What a completed handshake yields.
struct Result {
  std::unique_ptr<noise::NoiseCipherState> EKey;  // sending
  std::unique_ptr<noise::NoiseCipherState> DKey;  // receiving
  const noise::CipherFunc* Cipher = nullptr;
  std::shared_ptr<const cert::Certificate> MyCert;
  cert::CachedCertificatePtr RemoteCert;
  uint32_t RemoteIndex = 0;
  uint32_t LocalIndex = 0;
  int64_t HandshakeTime = 0;  // the peer's clock, Unix nanoseconds
  uint64_t MessageIndex = 0;  // handshake messages so far; they used counters 1..MessageIndex
  bool Initiator = false;
};

// The tunnel's connection state from a completed handshake. Fails with "handshake message index
// %d exceeds replay window" when the handshake used too many counters.
tovek::Result<std::unique_ptr<noise::ConnectionState>> newConnectionStateFromResult(Result& r);

using GetCredentialFunc = std::function<pki::CredentialPtr(cert::Version)>;
using VerifierFunc =
    std::function<tovek::Result<cert::CachedCertificatePtr>(std::shared_ptr<const cert::Certificate>)>;
using AllocIndexFunc = std::function<tovek::Result<uint32_t>()>;

struct msgFlags {
  bool expectsPayload = false;
  bool expectsCert = false;
};

class Machine {
 public:
  // Fails for an unknown subtype, a version without credential, or a Noise state that cannot be
  // built ("build noise state: %w").
  static tovek::Result<std::unique_ptr<Machine>> NewMachine(cert::Version version, GetCredentialFunc getCred,
                                                            VerifierFunc verifier, AllocIndexFunc allocIndex,
                                                            bool initiator, uint8_t subtype);

  // Appends the first handshake packet to `out` (initiator only, once).
  Error Initiate(std::vector<uint8_t>& out);
  // Reads a received handshake packet (header included). Appends the reply packet to `out` when
  // there is one, and sets `result` when the handshake completed with this packet.
  Error ProcessPacket(std::vector<uint8_t>& out, std::span<const uint8_t> packet, std::unique_ptr<Result>& result);

  bool Failed() const { return failed; }
  uint8_t Subtype() const { return subtype; }
  int MessageIndex() const { return hs->MessageIndex(); }
  cert::Version MyVersion() const { return myVersion; }

  // Test hook: the clock used for the payload's time stamp (Unix nanoseconds).
  std::function<int64_t()> now;

 private:
  Machine() = default;
  Error fail(Error err);
  Error buildResponse(std::vector<uint8_t>& out, noise::SplitResult& split);
  Error marshalOutgoing(msgFlags f, std::vector<uint8_t>& payload);
  Error processPayload(std::span<const uint8_t> payload, msgFlags f);
  Error validateCert(std::span<const uint8_t> certBytes, uint32_t certVersion);
  Error complete(noise::SplitResult& split, bool initiatorSide, std::unique_ptr<Result>& out);

  std::unique_ptr<noise::HandshakeState> hs;
  GetCredentialFunc getCred;
  AllocIndexFunc allocIndex;
  VerifierFunc verifier;
  std::unique_ptr<Result> result;
  std::span<const msgFlags> msgs;
  cert::Version myVersion = cert::Version::k1;
  uint8_t subtype = 0;
  bool initiator = false;
  bool indexAllocated = false;
  bool remoteCertSet = false;
  bool payloadSet = false;
  bool failed = false;
};

}  // namespace tovek::velmor::handshake
