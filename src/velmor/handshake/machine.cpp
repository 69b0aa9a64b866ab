/*
 * Drives a Noise handshake message by message, with the Noise state's message index choosing what
 * each message must carry and which counter its header shows. The initiator starts with Initiate;
 * after that both sides feed packets to ProcessPacket, which decrypts, checks the payload and
 * certificate, and then either finishes or writes the reply through buildResponse. In IX the
 * responder finishes on writing the second message and the initiator on reading it. Indexes,
 * certificates and keys gather in `result` across these calls until complete hands it to the
 * caller.
 */
#include "velmor/handshake/machine.h"

#include <algorithm>
#include <chrono>

#include "velmor/header/header.h"

namespace tovek::velmor::handshake {

// Where detail such as a version number is added to one of these, the longer text is wrapped
// around the sentinel with WithCause, which keeps it as the cause.
const Error ErrUnknownSubtype = Error::Sentinel("unknown handshake subtype");
const Error ErrNoCredential = Error::Sentinel("no handshake credential available for cert version");
const Error ErrAllocIndex = Error::Sentinel("failed to allocate local index");
const Error ErrMachineFailed = Error::Sentinel("handshake machine has failed");
const Error ErrPacketTooShort = Error::Sentinel("packet too short");
const Error ErrSubtypeMismatch = Error::Sentinel("packet subtype does not match handshake machine subtype");

namespace {

// msgs is indexed by message number from 0. A message past its end gets empty flags, meaning it
// must carry nothing.
struct subtypeInfo {
  const char* name;
  std::span<const msgFlags> msgs;
};

// IX: both messages carry indexes, time and a certificate.
constexpr msgFlags kIXMsgs[] = {{true, true}, {true, true}};

// Null means an unknown subtype. The entry and the table it points to are static, so a Machine can
// keep the span for its whole life.
const subtypeInfo* lookupSubtype(uint8_t st) {
  static const subtypeInfo kIX{"ix_psk0", kIXMsgs};
  return st == header::kHandshakeIXPSK0 ? &kIX : nullptr;
}

Error noCredential(cert::Version v) {
  return Error::WithCause(fmt::format("{}: {}", ErrNoCredential.Message(), static_cast<int>(v)), ErrNoCredential);
}

// Wall-clock time, because the value is sent to the peer, where a steady clock of this host would
// mean nothing.
int64_t systemNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The handshake used up counters 1 to MessageIndex, which is 2 after a full IX exchange, and the
// connection state is told so. An index at or beyond the replay window is refused before any state
// is built. The keys and cipher are dereferenced below, hence the null checks.
tovek::Result<std::unique_ptr<noise::ConnectionState>> newConnectionStateFromResult(Result& r) {
  if (r.MessageIndex >= noise::kReplayWindow) {
    return Errorf("handshake message index {} exceeds replay window", r.MessageIndex);
  }
  if (!r.EKey || !r.DKey || r.Cipher == nullptr) return Error::New("handshake result has no cipher states");
  auto e = noise::NewCipherState(*r.EKey, *r.Cipher);
  auto d = noise::NewCipherState(*r.DKey, *r.Cipher);
  return std::make_unique<noise::ConnectionState>(std::move(e), std::move(d), r.MyCert, r.RemoteCert, r.Initiator,
                                                  r.MessageIndex);
}

// The credential of the starting version fixes the static key pair and cipher suite for the whole
// handshake; a later change of myVersion affects just which certificate is sent.
tovek::Result<std::unique_ptr<Machine>> Machine::NewMachine(cert::Version version, GetCredentialFunc getCred,
                                                            VerifierFunc verifier, AllocIndexFunc allocIndex,
                                                            bool initiator, uint8_t subtype) {
  const subtypeInfo* info = lookupSubtype(subtype);
  if (info == nullptr) {
    return Error::WithCause(fmt::format("{}: {}", ErrUnknownSubtype.Message(), subtype), ErrUnknownSubtype);
  }
  // Must run before getCred is moved into the machine below. An empty callback counts as a missing
  // credential, since calling it would throw.
  pki::CredentialPtr cred = getCred ? getCred(version) : nullptr;
  if (!cred) return noCredential(version);

  noise::HandshakeConfig cfg;
  cfg.Suite = cred->cipherSuite;
  cfg.Initiator = initiator;
  cfg.StaticKeypair.Private = cred->privateKey;
  cfg.StaticKeypair.Public = cred->Cert->PublicKey();
  auto hs = noise::HandshakeState::New(std::move(cfg));
  if (!hs) return Wrapf(hs.error(), "build noise state");

  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Machine> m(new Machine());
  m->hs = std::move(*hs);
  m->getCred = std::move(getCred);
  m->verifier = std::move(verifier);
  m->allocIndex = std::move(allocIndex);
  m->result = std::make_unique<Result>();
  m->result->Initiator = initiator;
  m->result->Cipher = cred->cipherSuite.Cipher;
  m->msgs = info->msgs;
  m->myVersion = version;
  m->subtype = subtype;
  m->initiator = initiator;
  m->now = systemNow;
  return m;
}

// Passes the error through so that callers can write return fail(...). Nothing clears the flag
// again.
Error Machine::fail(Error err) {
  failed = true;
  return err;
}

Error Machine::Initiate(std::vector<uint8_t>& out) {
  if (failed) return ErrMachineFailed;
  if (!initiator) return fail(Error::New("initiate called on responder"));
  // Writing the first message moves the index on from 0, which is how a second call is noticed.
  if (hs->MessageIndex() > 0) return fail(Error::New("initiate already called"));
  // The first of the two IX messages yields no cipher states, so split is not looked at
  // afterwards.
  noise::SplitResult split;
  return buildResponse(out, split);
}

// Appends one packet, header then Noise message, to whatever out already holds. The payload is
// prepared first, so a failing credential or index allocator leaves out untouched.
Error Machine::buildResponse(std::vector<uint8_t>& out, noise::SplitResult& split) {
  // Read before WriteMessage moves it on. The header counter is one higher: message 0 goes out
  // with counter 1, the IX reply with counter 2.
  const int idx = hs->MessageIndex();
  msgFlags f = static_cast<size_t>(idx) < msgs.size() ? msgs[idx] : msgFlags{};
  std::vector<uint8_t> payload;
  if (auto err = marshalOutgoing(f, payload)) return fail(err);

  const size_t start = out.size();
  out.resize(start + header::kLen);
  // The remote index is 0 in the first message; later ones name the peer's index.
  header::EncodeFields(std::span(out).subspan(start).first<header::kLen>(), header::kHandshake, subtype,
                       result->RemoteIndex, static_cast<uint64_t>(idx) + 1);
  // On failure the half-built packet is cut off, header included, and what the caller had in out
  // before stays.
  if (auto err = hs->WriteMessage(out, payload, split)) {
    out.resize(start);
    return fail(Wrapf(err, "noise WriteMessage"));
  }
  return {};
}

Error Machine::marshalOutgoing(msgFlags f, std::vector<uint8_t>& payload) {
  if (!f.expectsPayload && !f.expectsCert) return {};
  Details d;
  if (f.expectsPayload) {
    // A machine allocates one local index and reuses it if a later message needs it again.
    if (!indexAllocated) {
      auto idx = allocIndex ? allocIndex() : tovek::Result<uint32_t>(Error::New("no index allocator"));
      if (!idx) {
        return Error::WithCause(fmt::format("{}: {}", ErrAllocIndex.Message(), idx.error().Message()), ErrAllocIndex);
      }
      result->LocalIndex = *idx;
      indexAllocated = true;
    }
    // The responder sends the initiator's index, learned in processPayload, along with its own.
    if (initiator) {
      d.InitiatorIndex = result->LocalIndex;
    } else {
      d.ResponderIndex = result->LocalIndex;
      d.InitiatorIndex = result->RemoteIndex;
    }
    d.Time = static_cast<uint64_t>(now());
  }
  if (f.expectsCert) {
    // Fetched anew because validateCert may have switched myVersion since the machine was built.
    pki::CredentialPtr cred = getCred(myVersion);
    if (!cred) return noCredential(myVersion);
    d.Cert = cred->Bytes;
    d.CertVersion = static_cast<uint32_t>(cred->Cert->Version());
    result->MyCert = cred->Cert;
  }
  MarshalPayload(d, payload);
  return {};
}

Error Machine::ProcessPacket(std::vector<uint8_t>& out, std::span<const uint8_t> packet,
                             std::unique_ptr<Result>& resultOut) {
  if (failed) return ErrMachineFailed;
  if (packet.size() < header::kLen) return ErrPacketTooShort;
  header::H h;
  (void)h.Parse(packet);
  if (h.Subtype != subtype) return ErrSubtypeMismatch;
  if (initiator && hs->MessageIndex() == 0) {
    return fail(Error::New("initiate must be called before ProcessPacket for initiators"));
  }

  // Taken before the read, which advances the index, so the flags are those of the message being
  // read.
  const int readIdx = hs->MessageIndex();
  std::vector<uint8_t> payload;
  noise::SplitResult split;
  if (auto err = hs->ReadMessage(payload, packet.subspan(header::kLen), split)) {
    return Wrapf(err, "noise ReadMessage");
  }
  msgFlags f = static_cast<size_t>(readIdx) < msgs.size() ? msgs[readIdx] : msgFlags{};
  // The Noise state has already taken this message in and cannot read it again, so bad content
  // ends the handshake, unlike the read error above.
  if (auto err = processPayload(payload, f)) return fail(err);

  // Keys after a read mean the peer wrote the last message, so there is nothing to answer and, in
  // IX, this side is the initiator. Otherwise the reply is written, and keys appearing then
  // complete the responder.
  if (split.CS1 || split.CS2) return complete(split, true, resultOut);

  if (auto err = buildResponse(out, split)) return err;
  if (split.CS1 || split.CS2) return complete(split, false, resultOut);
  return {};
}

Error Machine::complete(noise::SplitResult& split, bool initiatorSide, std::unique_ptr<Result>& out) {
  if (!split.CS1 || !split.CS2) return fail(Error::New("noise produced only one cipher key"));
  // Keys alone are not enough: the peer's index and a verified certificate must both have arrived.
  if (!payloadSet || !remoteCertSet) return fail(Error::New("handshake completed without receiving required content"));
  // Split's first state carries initiator-to-responder traffic.
  if (initiatorSide) {
    // CS1 is the sending key here and the receiving key on the responder. With the same assignment
    // on both sides, neither could decrypt the other.
    result->EKey = std::move(split.CS1);
    result->DKey = std::move(split.CS2);
  } else {
    result->EKey = std::move(split.CS2);
    result->DKey = std::move(split.CS1);
  }
  result->MessageIndex = static_cast<uint64_t>(hs->MessageIndex());
  out = std::move(result);
  // The Noise state has no messages left, so any later packet is refused by the read.
  result = std::make_unique<Result>();
  return {};
}

Error Machine::processPayload(std::span<const uint8_t> payload, msgFlags f) {
  if (payload.empty()) {
    if (f.expectsPayload || f.expectsCert) return Error::New("expected handshake content but message was empty");
    return {};
  }
  auto d = UnmarshalPayload(payload);
  if (!d) return Wrapf(d.error(), "unmarshal handshake");
  const bool hasDetails = d->InitiatorIndex != 0 || d->ResponderIndex != 0 || d->Time != 0;
  const bool hasCert = !d->Cert.empty();
  // Content that was not expected is refused just like content that is missing.
  if (hasDetails != f.expectsPayload || hasCert != f.expectsCert) {
    return Error::New("received unexpected handshake content");
  }
  if (f.expectsPayload) {
    uint32_t peerIndex = initiator ? d->ResponderIndex : d->InitiatorIndex;
    // A payload holding just a time passes the check above, so a zero index needs its own test.
    // The accepted index goes into the header of the reply.
    if (peerIndex == 0) return Error::New("peer sent an invalid index in handshake payload");
    result->RemoteIndex = peerIndex;
    result->HandshakeTime = static_cast<int64_t>(d->Time);
    payloadSet = true;
  }
  if (f.expectsCert) {
    if (auto err = validateCert(d->Cert, d->CertVersion)) return err;
  }
  return {};
}

// Rebuilds the peer's certificate with the static key from the Noise exchange, then has the
// verifier judge it. remoteCertSet comes last, so complete refuses a handshake whose certificate
// did not get through every step.
Error Machine::validateCert(std::span<const uint8_t> certBytes, uint32_t certVersion) {
  pki::CredentialPtr cred = getCred(myVersion);
  if (!cred) return noCredential(myVersion);
  // A version beyond one byte cannot be valid; let Recombine refuse it as unrecognized.
  const auto v = static_cast<cert::Version>(certVersion > 0xFF ? 0xFF : certVersion);
  auto rc = cert::Recombine(v, certBytes, hs->PeerStatic(), cred->Cert->Curve());
  if (!rc) return Wrapf(rc.error(), "recombine cert");
  std::shared_ptr<const cert::Certificate> peer = std::move(*rc);
  const auto& ps = hs->PeerStatic();
  // Ties the certificate to the key used in this handshake. The sizes are compared first because
  // std::equal reads ps.size() bytes from the certificate's key.
  if (peer->PublicKey().size() != ps.size() || !std::equal(ps.begin(), ps.end(), peer->PublicKey().begin())) {
    return Error::New("public key mismatch between certificate and handshake");
  }
  // Answer with a certificate of the version the initiator used whenever one is at hand.
  const cert::Version peerVersion = peer->Version();
  // A version 1 machine that reads a version 2 certificate switches to 2 if getCred has one, and
  // marshalOutgoing then sends that. Otherwise it stays with its own version.
  if (peerVersion != myVersion && getCred(peerVersion)) myVersion = peerVersion;

  if (!verifier) return Error::New("verify cert: no verifier");
  auto cached = verifier(peer);
  if (!cached) return Wrapf(cached.error(), "verify cert");
  result->RemoteCert = *cached;
  remoteCertSet = true;
  return {};
}

}  // namespace tovek::velmor::handshake
