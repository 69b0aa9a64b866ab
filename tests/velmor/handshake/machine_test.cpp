// The handshake machine end to end between two in-memory identities, its payload codec, and the
// ways a bad packet is refused.
#include "velmor/handshake/machine.h"

#include <gtest/gtest.h>

#include "velmor/header/header.h"
#include "velmor/pki/test_identity.h"

namespace tovek::velmor::handshake {
namespace {

using cert::Version;
using testid::MakeCA;
using testid::MakeNode;
using testid::TestCA;
using testid::TestNode;

// Runs two handshake machines against each other in memory and checks results, refusals and
// payload bytes. A Side bundles an identity, the CA pool it verifies peers with, the index it
// hands out and its machine, which newMachine creates from the other three. The initiator's
// Initiate produces the first packet, the responder's ProcessPacket turns it into a reply and a
// Result, and the initiator's ProcessPacket takes that reply to get its own Result. Connection
// states made from both Results then exchange data through seal and open. Raw first messages and
// payloads cover what an ordinary machine would not send.
struct Side {
  TestNode node;
  std::shared_ptr<cert::CAPool> pool;
  uint32_t index;
  std::unique_ptr<Machine> m;
};

// The callbacks capture copies of the shared pointers and the index, so the machine does not
// depend on the Side staying in place. Failure is recorded and gives null, which a caller has to
// check before use.
std::unique_ptr<Machine> newMachine(const Side& s, Version v, bool initiator) {
  pki::CertStatePtr st = s.node.state;
  auto pool = s.pool;
  uint32_t idx = s.index;
  auto m = Machine::NewMachine(
      v, [st](Version ver) { return st->GetCredential(ver); },
      [pool](std::shared_ptr<const cert::Certificate> c) {
        return pool->VerifyCertificate(std::chrono::system_clock::now(), std::move(c));
      },
      [idx]() -> tovek::Result<uint32_t> { return idx; }, initiator, header::kHandshakeIXPSK0);
  EXPECT_TRUE(m) << m.error().Message();
  return m ? std::move(*m) : nullptr;
}

std::vector<uint8_t> open(noise::ConnectionState& cs, const std::vector<uint8_t>& pkt, uint64_t counter) {
  // The packet's size is more than enough, as the plaintext lacks the header and tag. Decrypt
  // returns the part it filled, and that is what gets copied out.
  std::vector<uint8_t> out(pkt.size());
  std::array<uint8_t, 12> nb;
  auto r = cs.Decrypt(Logger(), counter, out, pkt, nb);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? std::vector<uint8_t>(r->begin(), r->end()) : std::vector<uint8_t>{};
}

// Hands back the counter it used, because open needs the same value to decrypt.
std::vector<uint8_t> seal(noise::ConnectionState& cs, uint32_t remoteIndex, const std::vector<uint8_t>& payload,
                          uint64_t& counter) {
  auto [c, ok] = cs.NextMessageCounter();
  EXPECT_TRUE(ok);
  counter = c;
  // The extra 16 bytes hold the authentication tag.
  std::vector<uint8_t> pkt(header::kLen + payload.size() + 16);
  // Filled in before encryption because the call below is given these header bytes along with the
  // payload.
  header::EncodeFields(std::span(pkt).first<header::kLen>(), header::kMessage, 0, remoteIndex, c);
  std::array<uint8_t, 12> nb;
  EXPECT_TRUE(cs.eKey->EncryptDanger(std::span(pkt).subspan(header::kLen), std::span(pkt).first(header::kLen), c,
                                     payload, nb));
  return pkt;
}

TEST(Machine, CompletesForEveryVersionCurveAndCipher) {
  struct Versions {
    const char* name;
    // Which certificate versions each node holds, as opposed to the version its machine starts
    // with.
    bool initV1, initV2;
    Version initVersion;
    bool respV1, respV2;
    Version respVersion;
    Version wantResp;  // the version the responder answers with
  };
  // The mixed rows show the choice. A responder holding both answers in the initiator's version,
  // even when its own default is the other one. One holding only v2 answers a v1 initiator with
  // v2, so the two ends finish with certificates of different versions.
  const Versions versions[] = {
      {"v1", true, false, Version::k1, true, false, Version::k1, Version::k1},
      {"v2", false, true, Version::k2, false, true, Version::k2, Version::k2},
      {"v1 to both", true, false, Version::k1, true, true, Version::k2, Version::k1},
      {"v2 to both", false, true, Version::k2, true, true, Version::k1, Version::k2},
      {"v1 to v2 only", true, false, Version::k1, false, true, Version::k2, Version::k2},
  };
  for (cert::Curve curve : {cert::Curve::CURVE25519, cert::Curve::P256}) {
    TestCA ca = MakeCA(curve);
    auto pool = testid::PoolOf({&ca});
    for (const char* cipher : {"aes", "chachapoly"}) {
      for (const auto& v : versions) {
        SCOPED_TRACE(testing::Message() << cert::CurveName(curve) << " " << cipher << " " << v.name);
        // The sides get different indexes, so a mix-up of local and remote would show.
        Side a{MakeNode(ca, v.initV1, v.initV2, cipher, {"10.42.0.1/16"}), pool, 1111, nullptr};
        Side b{MakeNode(ca, v.respV1, v.respV2, cipher, {"10.42.0.2/16"}), pool, 2222, nullptr};
        a.m = newMachine(a, v.initVersion, true);
        b.m = newMachine(b, v.respVersion, false);
        ASSERT_TRUE(a.m && b.m);

        std::vector<uint8_t> first, reply, none;
        ASSERT_FALSE(a.m->Initiate(first));
        EXPECT_EQ(first[0], 0x10);
        header::H h;
        ASSERT_FALSE(h.Parse(first));
        // The initiator does not know the peer's index yet, so it sends 0. Its own index travels
        // in the payload, and the reply's header below is already addressed to 1111.
        EXPECT_EQ(h.RemoteIndex, 0u);
        EXPECT_EQ(h.MessageCounter, 1u);

        std::unique_ptr<Result> rb, ra;
        ASSERT_FALSE(b.m->ProcessPacket(reply, first, rb));
        ASSERT_TRUE(rb);
        ASSERT_FALSE(h.Parse(reply));
        EXPECT_EQ(h.RemoteIndex, 1111u);
        EXPECT_EQ(h.MessageCounter, 2u);
        ASSERT_FALSE(a.m->ProcessPacket(none, reply, ra));
        ASSERT_TRUE(ra);
        // The second message completes the exchange, so the initiator has nothing more to send.
        EXPECT_TRUE(none.empty());

        EXPECT_EQ(ra->LocalIndex, 1111u);
        EXPECT_EQ(ra->RemoteIndex, 2222u);
        EXPECT_EQ(rb->LocalIndex, 2222u);
        EXPECT_EQ(rb->RemoteIndex, 1111u);
        // Both sides count the two handshake messages, which used counters 1 and 2. Data therefore
        // starts at 3, as checked after the first seal.
        EXPECT_EQ(ra->MessageIndex, 2u);
        EXPECT_EQ(rb->MessageIndex, 2u);
        EXPECT_TRUE(ra->Initiator);
        EXPECT_FALSE(rb->Initiator);
        EXPECT_NE(ra->HandshakeTime, 0);
        EXPECT_EQ(rb->MyCert->Version(), v.wantResp);
        EXPECT_EQ(ra->RemoteCert->Certificate->Version(), v.wantResp);
        // Each side's view of the peer is compared with the certificate the peer says it used, in
        // both directions.
        EXPECT_EQ(ra->RemoteCert->Fingerprint, *rb->MyCert->Fingerprint());
        EXPECT_EQ(rb->RemoteCert->Fingerprint, *ra->MyCert->Fingerprint());
        EXPECT_EQ(ra->Cipher->Name(), std::string(cipher) == "aes" ? "AESGCM" : "ChaChaPoly");

        auto ca_ = newConnectionStateFromResult(*ra);
        auto cb = newConnectionStateFromResult(*rb);
        ASSERT_TRUE(ca_ && cb);
        EXPECT_EQ((*ca_)->Curve(), curve);
        const std::vector<uint8_t> ping = {'p', 'i', 'n', 'g'}, pong = {'p', 'o', 'n', 'g', '!'};
        uint64_t c1 = 0, c2 = 0;
        // Sealed with the receiver's index, as a real sender would do. One packet each way shows
        // that both key pairs match.
        auto p1 = seal(**ca_, 2222, ping, c1);
        EXPECT_EQ(c1, 3u);
        EXPECT_EQ(open(**cb, p1, c1), ping);
        auto p2 = seal(**cb, 1111, pong, c2);
        EXPECT_EQ(open(**ca_, p2, c2), pong);
      }
    }
  }
}

// Refusals here happen before the noise state moves on, so the initiator can keep waiting for the
// genuine reply. Without that, one damaged packet would end the handshake.
TEST(Machine, DamagedReplyIsRefusedWithoutKillingTheMachine) {
  TestCA ca = MakeCA(cert::Curve::CURVE25519);
  auto pool = testid::PoolOf({&ca});
  Side a{MakeNode(ca, true, false, "aes"), pool, 7, nullptr};
  Side b{MakeNode(ca, true, false, "aes", {"10.42.0.9/16"}), pool, 8, nullptr};
  a.m = newMachine(a, Version::k1, true);
  b.m = newMachine(b, Version::k1, false);
  std::vector<uint8_t> first, reply, out;
  ASSERT_FALSE(a.m->Initiate(first));
  std::unique_ptr<Result> r;
  ASSERT_FALSE(b.m->ProcessPacket(reply, first, r));

  auto damaged = reply;
  // The last 16 bytes are the tag of the encrypted payload, so one flipped bit there makes
  // authentication fail.
  damaged[damaged.size() - 3] ^= 0x40;
  auto otherSubtype = reply;
  // Byte 1 of the header is the subtype; the rest of the packet remains genuine.
  otherSubtype[1] = 1;
  struct Case {
    std::vector<uint8_t> pkt;
    std::string prefix;
  };
  // The 40-byte cut still has a whole header and fails inside noise, while 15 bytes are too few
  // for the header itself.
  const Case cases[] = {
      {damaged, "noise ReadMessage: "},
      {std::vector<uint8_t>(reply.begin(), reply.begin() + 40), "noise ReadMessage: "},
      {std::vector<uint8_t>(reply.begin(), reply.begin() + 15), "packet too short"},
      {otherSubtype, "packet subtype does not match handshake machine subtype"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    std::unique_ptr<Result> none;
    Error err = a.m->ProcessPacket(out, cases[i].pkt, none);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with(cases[i].prefix)) << err.Message();
    EXPECT_FALSE(a.m->Failed());
    EXPECT_FALSE(none);
  }
  std::unique_ptr<Result> done;
  // The same machine now accepts the untouched reply, which shows that none of the four attempts
  // changed its state.
  ASSERT_FALSE(a.m->ProcessPacket(out, reply, done));
  ASSERT_TRUE(done);
  EXPECT_EQ(done->RemoteIndex, 8u);
}

TEST(Machine, CallOrderAndCallbackErrors) {
  TestCA ca = MakeCA(cert::Curve::CURVE25519);
  auto pool = testid::PoolOf({&ca});
  Side a{MakeNode(ca, true, false, "aes"), pool, 7, nullptr};
  auto st = a.node.state;
  auto cred = [st](Version v) { return st->GetCredential(v); };
  auto verify = [pool](std::shared_ptr<const cert::Certificate> c) {
    return pool->VerifyCertificate(std::chrono::system_clock::now(), std::move(c));
  };
  auto idx = []() -> tovek::Result<uint32_t> { return 5u; };

  auto bad = Machine::NewMachine(Version::k1, cred, verify, idx, true, 9);
  EXPECT_EQ(bad.error().Message(), "unknown handshake subtype: 9");
  EXPECT_TRUE(bad.error().Is(ErrUnknownSubtype));
  // The node was made with a v1 certificate only, so asking for version 2 finds no credential.
  auto noCred = Machine::NewMachine(Version::k2, cred, verify, idx, true, 0);
  EXPECT_EQ(noCred.error().Message(), "no handshake credential available for cert version: 2");

  std::vector<uint8_t> out;
  auto resp = std::move(*Machine::NewMachine(Version::k1, cred, verify, idx, false, 0));
  EXPECT_EQ(resp->Initiate(out).Message(), "initiate called on responder");
  // Calling in the wrong order is final: the machine is marked failed, and later calls report that
  // instead of the first cause.
  EXPECT_TRUE(resp->Failed());
  EXPECT_EQ(resp->Initiate(out).Message(), "handshake machine has failed");

  auto init = std::move(*Machine::NewMachine(Version::k1, cred, verify, idx, true, 0));
  std::unique_ptr<Result> r;
  // Long enough to hold a header, so the refusal is about the missing Initiate and not about the
  // length.
  std::vector<uint8_t> pkt(40, 0);
  pkt[0] = 0x10;
  EXPECT_EQ(init->ProcessPacket(out, pkt, r).Message(), "initiate must be called before ProcessPacket for initiators");
  EXPECT_TRUE(init->Failed());

  auto init2 = std::move(*Machine::NewMachine(Version::k1, cred, verify, idx, true, 0));
  ASSERT_FALSE(init2->Initiate(out));
  EXPECT_EQ(init2->Initiate(out).Message(), "initiate already called");

  auto failAlloc = []() -> tovek::Result<uint32_t> { return Error::New("index space exhausted"); };
  auto init3 = std::move(*Machine::NewMachine(Version::k1, cred, verify, failAlloc, true, 0));
  Error err = init3->Initiate(out);
  EXPECT_EQ(err.Message(), "failed to allocate local index: index space exhausted");
  // The text gains a prefix, but the error can still be matched by kind.
  EXPECT_TRUE(err.Is(ErrAllocIndex));
  EXPECT_TRUE(init3->Failed());
}

// A hand-made initiator that sends any payload it is given.
std::vector<uint8_t> rawFirstMessage(const TestNode& n, const std::vector<uint8_t>& payload) {
  auto cred = n.state->GetCredential(Version::k1);
  noise::HandshakeConfig cfg;
  cfg.Suite = cred->cipherSuite;
  cfg.Initiator = true;
  cfg.StaticKeypair.Private = cred->privateKey;
  // The static public key comes from the certificate, so it belongs to the private key above and
  // the responder can rebuild the certificate with it.
  cfg.StaticKeypair.Public = cred->Cert->PublicKey();
  auto hs = noise::HandshakeState::New(std::move(cfg));
  // Starts as a bare header and WriteMessage adds the noise message behind it, giving a complete
  // packet.
  std::vector<uint8_t> pkt(header::kLen);
  header::EncodeFields(std::span(pkt).first<header::kLen>(), header::kHandshake, 0, 0, 1);
  noise::SplitResult split;
  EXPECT_FALSE((*hs)->WriteMessage(pkt, payload, split));
  return pkt;
}

TEST(Machine, ResponderRefusesBadPayloads) {
  TestCA ca = MakeCA(cert::Curve::CURVE25519);
  TestCA other = MakeCA(cert::Curve::CURVE25519, testid::Now() - std::chrono::hours(1),
                        testid::Now() + std::chrono::hours(24), "other ca");
  auto pool = testid::PoolOf({&ca});
  TestNode a = MakeNode(ca, true, false, "aes");
  TestNode stranger = MakeNode(other, true, false, "aes");
  Side b{MakeNode(ca, true, false, "aes", {"10.42.0.9/16"}), pool, 8, nullptr};
  // The credential's bytes leave out the public key, because the handshake already carries it as
  // the static key. The fully marshaled certificate below includes it and is refused for that
  // reason.
  const auto certBytes = a.state->GetCredential(Version::k1)->Bytes;
  const auto fullCert = *a.state->v1Cert->Marshal();

  auto payload = [](Details d) {
    std::vector<uint8_t> p;
    MarshalPayload(d, p);
    return p;
  };
  struct Case {
    const TestNode* from;
    std::vector<uint8_t> payload;
    const char* err;
  };
  // Details lists certificate, initiator index, responder index, time and certificate version. A
  // certificate without an index and an index without a certificate are both unexpected content.
  // In the fourth row the 9 sits in the responder's field and the initiator's index is 0, which is
  // invalid. The last row is well formed but signed by a CA outside the pool.
  const Case cases[] = {
      {&a, {}, "expected handshake content but message was empty"},
      {&a, payload({certBytes, 0, 0, 0, 1}), "received unexpected handshake content"},
      {&a, payload({{}, 5, 0, 1, 0}), "received unexpected handshake content"},
      {&a, payload({certBytes, 0, 9, 1, 1}), "peer sent an invalid index in handshake payload"},
      {&a, {0x0A, 0x01, 0x10}, "unmarshal handshake: invalid handshake details"},
      {&a, {0x0A}, "unmarshal handshake: invalid handshake message"},
      {&a, payload({fullCert, 5, 0, 1, 1}), "recombine cert: certificate has unexpected pubkey present"},
      {&a, payload({certBytes, 5, 0, 1, 7}), "recombine cert: certificate version unrecognized"},
      {&stranger, payload({stranger.state->GetCredential(Version::k1)->Bytes, 5, 0, 1, 1}),
       "verify cert: could not find ca for the certificate"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    // A new machine for each case. Noise has already consumed the message when these payloads are
    // refused, so unlike a damaged reply they leave the machine failed.
    auto m = newMachine(b, Version::k1, false);
    std::vector<uint8_t> out;
    std::unique_ptr<Result> r;
    EXPECT_EQ(m->ProcessPacket(out, rawFirstMessage(*cases[i].from, cases[i].payload), r).Message(), cases[i].err);
    EXPECT_TRUE(m->Failed());
    // No answer is written for a refused first message.
    EXPECT_TRUE(out.empty());
  }
  // The well-formed payload completes the responder's side.
  auto m = newMachine(b, Version::k1, false);
  std::vector<uint8_t> out;
  std::unique_ptr<Result> r;
  ASSERT_FALSE(m->ProcessPacket(out, rawFirstMessage(a, payload({certBytes, 5, 0, 1, 1})), r));
  EXPECT_TRUE(r);
}

TEST(Payload, EncodesTheDocumentedBytes) {
  std::vector<uint8_t> out;
  MarshalPayload({{0xC1, 0xC2, 0xC3}, 300, 0, 1, 1}, out);
  // The outer field 1 holds 0x0C = 12 bytes: 5 for the certificate, 3 for the index, 2 for the
  // time and 2 for the version. The index 300 is a varint, low 7 bits first: 0xAC gives 44 and
  // 0x02 adds 2 * 128. The responder index is 0 and so is left out.
  const std::vector<uint8_t> want = {0x0A, 0x0C, 0x0A, 0x03, 0xC1, 0xC2, 0xC3, 0x10, 0xAC, 0x02, 0x28, 0x01, 0x40, 0x01};
  EXPECT_EQ(out, want);
  auto d = UnmarshalPayload(out);
  ASSERT_TRUE(d);
  EXPECT_EQ(*d, (Details{{0xC1, 0xC2, 0xC3}, 300, 0, 1, 1}));

  std::vector<uint8_t> empty;
  MarshalPayload({}, empty);
  // With nothing set the outer field is still written, with length 0.
  EXPECT_EQ(empty, (std::vector<uint8_t>{0x0A, 0x00}));
}

TEST(Payload, DecodingRules) {
  struct Case {
    std::vector<uint8_t> in;
    const char* err;  // nullptr: decodes to `want`
    Details want;
  };
  // In the first row the index goes from 1 to 3. The two long varints hold the same value, 0x10
  // shifted left by 28 bits, or 2^32: one too large for an index but fine as a time. The inner
  // errors blame the details and the outer ones the message: a length of 5 with one byte left,
  // field number 0, and field 1 sent as a plain number.
  const Case cases[] = {
      // Two details messages merge; a repeated field keeps its last value; unknown fields skipped.
      {{0x0A, 0x02, 0x10, 0x01, 0x0A, 0x04, 0x18, 0x02, 0x10, 0x03, 0x12, 0x01, 0x00}, nullptr, {{}, 3, 2, 0, 0}},
      {{0x0A, 0x03, 0x60, 0x07, 0x28}, "invalid handshake details", {}},
      {{0x0A, 0x02, 0x42, 0x00}, "invalid handshake details", {}},                                 // version as bytes
      {{0x0A, 0x06, 0x10, 0x80, 0x80, 0x80, 0x80, 0x10}, "invalid handshake details", {}},       // index > 32 bits
      {{0x0A, 0x06, 0x28, 0x80, 0x80, 0x80, 0x80, 0x10}, nullptr, {{}, 0, 0, 1ull << 32, 0}},    // time is 64-bit
      {{0x0A, 0x05, 0x01}, "invalid handshake message", {}},
      {{0x00}, "invalid handshake message", {}},
      {{0x08, 0x01}, "invalid handshake message", {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    auto d = UnmarshalPayload(cases[i].in);
    if (cases[i].err) {
      EXPECT_EQ(d.error().Message(), cases[i].err);
    } else {
      ASSERT_TRUE(d) << d.error().Message();
      EXPECT_EQ(*d, cases[i].want);
    }
  }
}

TEST(ConnectionStateFromResult, RefusesAnIndexBeyondTheWindow) {
  Result r;
  // Only the index is set, so the refusal has to come before the keys or certificates of the
  // Result are used.
  r.MessageIndex = 1024;
  EXPECT_EQ(newConnectionStateFromResult(r).error().Message(), "handshake message index 1024 exceeds replay window");
}

}  // namespace
}  // namespace tovek::velmor::handshake
