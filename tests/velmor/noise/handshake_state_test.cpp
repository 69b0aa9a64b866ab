// The Noise IX engine against the published IX vectors (both ciphers), plus roll-back of failed
// reads and the P-256 adapter.
#include "velmor/noise/handshake_state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace tovek::velmor::noise {
namespace {

// Reads two digits at a time, so "0aff" gives {10, 255}; a lone trailing digit is ignored, and
// std::stoi throws on a pair that does not start with a number.
std::vector<uint8_t> unhex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Writes lower-case digits, so the strings in the vector file have to be lower case to compare
// equal.
std::string hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Derives the public half, so the vectors need to supply private keys alone. The result is
// dereferenced unchecked, which requires a private key the curve accepts.
DHKey keyFromPrivate(const DHFunc& dh, const std::string& privHex) {
  DHKey k;
  k.Private = SecretBytes(unhex(privHex));
  k.Public = *dh.PublicKey(k.Private.span());
  return k;
}

// A file that cannot be opened leaves the stream empty, and json::parse then throws, which fails
// the test instead of skipping the vectors.
nlohmann::json loadVectors() {
  std::ifstream f(std::string(TOVEK_SOURCE_DIR) + "/tests/data/noise/ix_vectors.json");
  std::stringstream ss;
  ss << f.rdbuf();
  return nlohmann::json::parse(ss.str());
}

// The vectors fix the ephemeral keys as well as the static ones, which makes every handshake byte
// repeatable and lets the wire text be compared exactly.
TEST(NoiseIX, ReproducesPublishedVectors) {
  auto doc = loadVectors();
  ASSERT_EQ(doc["vectors"].size(), 2u);
  for (const auto& v : doc["vectors"]) {
    const std::string name = v["protocol_name"];
    SCOPED_TRACE(name);
    // Any name without "ChaChaPoly" falls back to AES-GCM; the ProtocolName check below would
    // expose a wrong choice.
    CipherSuite suite{&DH25519(), name.find("ChaChaPoly") != std::string::npos ? &CipherChaChaPoly() : &CipherAESGCM()};
    HandshakeConfig ic{suite, {}, true, unhex(v["init_prologue"]), keyFromPrivate(DH25519(), v["init_static"]),
                       keyFromPrivate(DH25519(), v["init_ephemeral"])};
    HandshakeConfig rc{suite, {}, false, unhex(v["resp_prologue"]), keyFromPrivate(DH25519(), v["resp_static"]),
                       keyFromPrivate(DH25519(), v["resp_ephemeral"])};
    auto init = HandshakeState::New(std::move(ic));
    auto resp = HandshakeState::New(std::move(rc));
    ASSERT_TRUE(init && resp);
    EXPECT_EQ((*init)->ProtocolName(), name);

    const auto& msgs = v["messages"];
    ASSERT_GE(msgs.size(), 6u);
    // One result per side. They stay without cipher states after message 0 and are filled while
    // message 1 is written and read.
    SplitResult is, rs;
    std::vector<uint8_t> wire, got;
    // Message 0: initiator -> responder.
    ASSERT_FALSE((*init)->WriteMessage(wire, unhex(msgs[0]["payload"]), is));
    EXPECT_EQ(hex(wire), msgs[0]["ciphertext"]);
    ASSERT_FALSE((*resp)->ReadMessage(got, wire, rs));
    EXPECT_EQ(hex(got), msgs[0]["payload"]);
    // Message 1: responder -> initiator; both sides split.
    wire.clear();
    got.clear();
    ASSERT_FALSE((*resp)->WriteMessage(wire, unhex(msgs[1]["payload"]), rs));
    EXPECT_EQ(hex(wire), msgs[1]["ciphertext"]);
    ASSERT_FALSE((*init)->ReadMessage(got, wire, is));
    EXPECT_EQ(hex(got), msgs[1]["payload"]);
    ASSERT_TRUE(is.CS1 && is.CS2 && rs.CS1 && rs.CS2);
    // Equal hashes on both sides show that each mixed in the same prologue, keys and payloads in
    // the same order.
    EXPECT_EQ(hex((*init)->ChannelBinding()), v["handshake_hash"]);
    EXPECT_EQ(hex((*resp)->ChannelBinding()), v["handshake_hash"]);
    // The responder was never configured with this key; it learned it from message 0.
    EXPECT_EQ(hex((*resp)->PeerStatic()), hex(*DH25519().PublicKey(unhex(v["init_static"]))));

    // Transport messages alternate direction, cs1 for initiator -> responder.
    for (size_t i = 2; i < msgs.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "message " << i);
      // Even indexes come from the initiator, so message 2 is sealed with its CS1 and opened with
      // the responder's CS1, while message 3 uses CS2 on both sides. Encrypt and Decrypt take no
      // counter argument, so the messages have to be run in file order.
      bool fromInit = i % 2 == 0;
      NoiseCipherState& enc = fromInit ? *is.CS1 : *rs.CS2;
      NoiseCipherState& dec = fromInit ? *rs.CS1 : *is.CS2;
      wire.clear();
      got.clear();
      ASSERT_FALSE(enc.Encrypt(wire, {}, unhex(msgs[i]["payload"])));
      EXPECT_EQ(hex(wire), msgs[i]["ciphertext"]);
      ASSERT_FALSE(dec.Decrypt(got, {}, wire));
      EXPECT_EQ(hex(got), msgs[i]["payload"]);
    }
  }
}

// A damaged second message is refused and leaves the initiator able to read the good one.
TEST(NoiseIX, FailedReadRollsBack) {
  // Both curves are run because their public keys differ in length, 32 bytes against 65, which
  // moves the parts of the message.
  for (const DHFunc* dh : {&DH25519(), &DHP256()}) {
    SCOPED_TRACE(std::string(dh->Name()));
    CipherSuite suite{dh, &CipherAESGCM()};
    // Without a fixed ephemeral key the bytes differ from run to run, so this test compares the
    // two sides with each other and not with stored text.
    auto init = HandshakeState::New({suite, {}, true, {}, *dh->GenerateKeypair({}), std::nullopt});
    auto resp = HandshakeState::New({suite, {}, false, {}, *dh->GenerateKeypair({}), std::nullopt});
    ASSERT_TRUE(init && resp);
    SplitResult is, rs;
    std::vector<uint8_t> m0, m1, p;
    ASSERT_FALSE((*init)->WriteMessage(m0, std::vector<uint8_t>{1, 2, 3}, is));
    ASSERT_FALSE((*resp)->ReadMessage(p, m0, rs));
    ASSERT_FALSE((*resp)->WriteMessage(m1, std::vector<uint8_t>{4, 5}, rs));

    // Copied out, because the reads below work on the very state this hash belongs to.
    std::vector<uint8_t> hashBefore((*init)->ChannelBinding().begin(), (*init)->ChannelBinding().end());
    // The second message is the ephemeral key in clear, the encrypted static key, then the
    // encrypted payload. DHLen() + 3 is thus inside the encrypted static key, at byte 35 for
    // X25519 and 68 for P-256. The cases fail at different depths, after different amounts of key
    // mixing.
    const std::vector<std::vector<uint8_t>> bad = {
        {m1.begin(), m1.end() - 1},                                // truncated
        [&] { auto b = m1; b.back() ^= 1; return b; }(),          // damaged payload tag
        [&] { auto b = m1; b[dh->DHLen() + 3] ^= 0x80; return b; }(),  // damaged static key
        {m1.begin(), m1.begin() + 5},                             // shorter than a key
    };
    for (size_t i = 0; i < bad.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "case " << i + 1);
      p.clear();
      EXPECT_TRUE((*init)->ReadMessage(p, bad[i], is));
      // A refused read must hand out no plaintext, set no cipher states, and leave both the
      // message index and the hash where they were. The index is 1 because the initiator has
      // already written message 0.
      EXPECT_TRUE(p.empty());
      EXPECT_FALSE(is.CS1);
      EXPECT_EQ((*init)->MessageIndex(), 1);
      EXPECT_EQ(hex((*init)->ChannelBinding()), hex(hashBefore));
    }
    p.clear();
    // This is the same state that refused four messages. It can open the intact one only if each
    // failure restored the keys and the hash.
    ASSERT_FALSE((*init)->ReadMessage(p, m1, is));
    EXPECT_EQ(p, (std::vector<uint8_t>{4, 5}));
    EXPECT_EQ(hex((*init)->ChannelBinding()), hex((*resp)->ChannelBinding()));
    // A read or write after the last message is refused.
    EXPECT_TRUE((*init)->WriteMessage(m0, {}, is));
  }
}

TEST(NoiseIX, ProtocolNames) {
  struct Case {
    const DHFunc* dh;
    const CipherFunc* cipher;
    const char* want;
  };
  // The name joins the pattern, curve, cipher and hash with underscores, so the curve and cipher
  // functions must report exactly these spellings.
  const Case cases[] = {{&DH25519(), &CipherAESGCM(), "Noise_IX_25519_AESGCM_SHA256"},
                        {&DHP256(), &CipherChaChaPoly(), "Noise_IX_P256_ChaChaPoly_SHA256"}};
  for (const auto& c : cases) {
    auto hs = HandshakeState::New({{c.dh, c.cipher}, {}, true, {}, *c.dh->GenerateKeypair({}), std::nullopt});
    ASSERT_TRUE(hs);
    EXPECT_EQ((*hs)->ProtocolName(), c.want);
  }
}

TEST(P256Adapter, AgreesAndRejectsBadKeys) {
  const DHFunc& dh = DHP256();
  EXPECT_EQ(dh.DHLen(), 65u);
  auto a = dh.GenerateKeypair({});
  auto b = dh.GenerateKeypair({});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->Public.size(), 65u);
  // 0x04 marks an uncompressed point: one marker byte plus two 32-byte coordinates makes the 65
  // bytes expected above. The shared secret below is only 32 bytes long, so DHLen() describes
  // public keys and not the secret.
  EXPECT_EQ(a->Public[0], 0x04);
  auto ab = dh.DH(a->Private.span(), b->Public);
  auto ba = dh.DH(b->Private.span(), a->Public);
  ASSERT_TRUE(ab && ba);
  EXPECT_EQ(hex(ab->span()), hex(ba->span()));
  EXPECT_EQ(ab->size(), 32u);

  auto offCurve = b->Public;
  // Byte 64 is the last byte of the Y coordinate. Changing it alone leaves X as it was, so the
  // pair no longer satisfies the curve equation.
  offCurve[64] ^= 1;
  EXPECT_EQ(dh.DH(a->Private.span(), offCurve).error().Message(), "unable to unmarshal pubkey: invalid public key");
  // Private scalars run from 1 to the group order minus 1; zero and the order itself are the
  // nearest values outside that range.
  std::vector<uint8_t> zero(32, 0), order = unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  EXPECT_EQ(dh.DH(zero, b->Public).error().Message(), "unable to unmarshal private key: invalid private key");
  EXPECT_EQ(dh.DH(order, b->Public).error().Message(), "unable to unmarshal private key: invalid private key");

  // A supplied random source drives key generation.
  RandomSource fixed = [](std::span<uint8_t> out) {
    // Every call yields the same bytes, 1, 2, 3 and so on, and the empty Error reports success.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i + 1);
    return Error();
  };
  auto k1 = dh.GenerateKeypair(fixed), k2 = dh.GenerateKeypair(fixed);
  ASSERT_TRUE(k1 && k2);
  // Equal public keys show that nothing besides the supplied source enters key generation.
  EXPECT_EQ(k1->Public, k2->Public);
}

}  // namespace
}  // namespace tovek::velmor::noise
