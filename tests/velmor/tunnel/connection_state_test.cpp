// ConnectionState: counters, replay window around decryption, relay tags, parallel receivers.
#include "velmor/tunnel/connection_state.h"

#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "velmor/header/header.h"

namespace tovek::velmor::noise {
namespace {

// The two keys differ so that each direction has its own: what a seals with kKeyA opens only with
// b's receiving key.
const std::array<uint8_t, 32> kKeyA = {7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7,
                                       7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 7, 1};
const std::array<uint8_t, 32> kKeyB = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9,
                                       9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 2};

// Key setup and the finished state must get the same f, as a key loaded for one cipher means
// nothing to the other. The caller owns the returned state.
std::unique_ptr<CipherState> state(const CipherFunc& f, std::span<const uint8_t> key) {
  NoiseCipherState n(f, key);
  return NewCipherState(n, f);
}

// Two ends of one tunnel: a's sending key is b's receiving key and the other way round.
struct Pair {
  // messageIndex is the last counter the handshake used, and both ends must get the same value.
  // With the default 2, sending starts at 3, and the receiver treats 1 and 2 as seen.
  explicit Pair(const CipherFunc& f, uint64_t messageIndex = 2)
      : a(state(f, kKeyA), state(f, kKeyB), nullptr, nullptr, true, messageIndex),
        b(state(f, kKeyB), state(f, kKeyA), nullptr, nullptr, false, messageIndex) {}
  ConnectionState a, b;
};

// A data packet from `from` with `counter`: header, ciphertext, tag.
std::vector<uint8_t> seal(ConnectionState& from, uint64_t counter, std::span<const uint8_t> payload) {
  std::vector<uint8_t> pkt(header::kLen + payload.size() + kTagSize);
  // Written before encryption, because the header bytes are the associated data the tag covers.
  // Encoding it afterwards would make the packet fail authentication.
  header::EncodeFields(std::span(pkt).first<header::kLen>(), header::kMessage, header::kMessageNone, 99, counter);
  std::array<uint8_t, kNonceSize> nb;
  // The caller picks the counter and NextMessageCounter is bypassed, so a test can seal 10, then
  // 5000, then 11, in whatever order the replay window needs.
  auto r = from.eKey->EncryptDanger(std::span(pkt).subspan(header::kLen), std::span(pkt).first(header::kLen),
                                    counter, payload, nb);
  EXPECT_TRUE(r);
  return pkt;
}

// Runs one packet through Decrypt and passes an error on unchanged, so callers can match it with
// Is. The buffer is as long as the whole packet, so the result is cut to the range Decrypt
// returned and copied out before the buffer goes away.
Result<std::vector<uint8_t>> open(ConnectionState& to, uint64_t counter, const std::vector<uint8_t>& pkt) {
  std::vector<uint8_t> out(pkt.size());
  std::array<uint8_t, kNonceSize> nb;
  auto r = to.Decrypt(Logger(), counter, out, pkt, nb);
  if (!r) return r.error();
  return std::vector<uint8_t>(r->begin(), r->end());
}

TEST(ConnectionState, CountersStartAfterTheHandshake) {
  Pair p(CipherAESGCM(), 2);
  EXPECT_EQ(p.a.MessageCounter(), 2u);
  auto [c, ok] = p.a.NextMessageCounter();
  EXPECT_EQ(c, 3u);
  EXPECT_TRUE(ok);
  const std::vector<uint8_t> payload = {1, 2, 3};
  // Neither packet was delivered before and both are sealed correctly, so the refusal comes from
  // the starting state of the window alone. Counter 3 is the first one it lets through.
  for (uint64_t seen : {1, 2}) {
    EXPECT_TRUE(open(p.b, seen, seal(p.a, seen, payload)).error().Is(ErrAlreadySeen)) << seen;
  }
  EXPECT_EQ(*open(p.b, 3, seal(p.a, 3, payload)), payload);
}

TEST(ConnectionState, CounterExhaustion) {
  Pair p(CipherChaChaPoly(), 0xFFFFFEFFFFFFFFFDull);
  struct Case {
    uint64_t counter;
    bool usable;
  };
  // Starting at ...FD, the first call gives ...FE, the last usable counter. The second reaches the
  // limit ...FF and is refused, and later calls stay there instead of growing or wrapping to a
  // used nonce.
  const Case cases[] = {{0xFFFFFEFFFFFFFFFEull, true},
                        {0xFFFFFEFFFFFFFFFFull, false},
                        {0xFFFFFEFFFFFFFFFFull, false},
                        {0xFFFFFEFFFFFFFFFFull, false}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "call " << i + 1);
    auto [c, ok] = p.a.NextMessageCounter();
    EXPECT_EQ(c, cases[i].counter);
    EXPECT_EQ(ok, cases[i].usable);
    EXPECT_EQ(p.a.MessageCounter(), cases[i].counter);
  }
}

TEST(ConnectionState, DecryptRefusesReplaysButNotForgeries) {
  for (const CipherFunc* f : {&CipherAESGCM(), &CipherChaChaPoly()}) {
    SCOPED_TRACE(std::string(f->Name()));
    Pair p(*f);
    const std::vector<uint8_t> payload(200, 0x5A);
    auto pkt = seal(p.a, 10, payload);

    // A forged copy fails authentication and does not burn the counter.
    auto forged = pkt;
    forged[header::kLen + 5] ^= 0xFF;
    EXPECT_TRUE(open(p.b, 10, forged).error().Is(ErrAuthFailed));
    // Same for a header changed in flight (it is the associated data).
    auto badHeader = pkt;
    badHeader[4] ^= 1;
    EXPECT_TRUE(open(p.b, 10, badHeader).error().Is(ErrAuthFailed));

    // Counter 10 still opens after two failed attempts, which shows that the window is marked only
    // once authentication succeeds. Otherwise a forged packet could block the genuine one.
    EXPECT_EQ(*open(p.b, 10, pkt), payload);
    auto again = open(p.b, 10, pkt);
    EXPECT_TRUE(again.error().Is(ErrAlreadySeen));
    EXPECT_EQ(again.error().Message(), "already seen");

    // Far ahead, then the old one falls out of the window.
    EXPECT_TRUE(open(p.b, 5000, seal(p.a, 5000, payload)));
    // Counter 11 was never delivered, but it lies 4989 behind 5000, beyond what the window
    // remembers. It gets the same error as a true replay, since the receiver can no longer tell
    // the two apart.
    EXPECT_TRUE(open(p.b, 11, seal(p.a, 11, payload)).error().Is(ErrAlreadySeen));
    // Short packets are refused before anything is touched.
    EXPECT_FALSE(open(p.b, 5001, std::vector<uint8_t>(10)));
  }
}

TEST(ConnectionState, VerifyRelayChecksTheTrailingTag) {
  Pair p(CipherAESGCM());
  // Relay hop: header, inner packet unchanged, then a tag over both.
  std::vector<uint8_t> inner = {0x11, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 9, 0xAA, 0xBB};
  std::vector<uint8_t> pkt(header::kLen + inner.size() + kTagSize);
  header::EncodeFields(std::span(pkt).first<header::kLen>(), header::kMessage, header::kMessageRelay, 5, 3);
  std::copy(inner.begin(), inner.end(), pkt.begin() + header::kLen);
  const size_t adLen = header::kLen + inner.size();
  std::array<uint8_t, kNonceSize> nb;
  // The plaintext is empty, so the output is just the tag, written at adLen. Header and inner
  // packet go in as associated data: authenticated, but left readable.
  ASSERT_TRUE(p.a.eKey->EncryptDanger(std::span(pkt).subspan(adLen), std::span(pkt).first(adLen), 3, {}, nb));

  auto tampered = pkt;
  tampered[header::kLen + 16] ^= 1;  // inner payload byte
  // The failed check must leave counter 3 unused, or the genuine packet on the next line would be
  // refused as a replay.
  EXPECT_TRUE(p.b.VerifyRelay(Logger(), 3, tampered, nb).Is(ErrAuthFailed));
  EXPECT_FALSE(p.b.VerifyRelay(Logger(), 3, pkt, nb));
  EXPECT_TRUE(p.b.VerifyRelay(Logger(), 3, pkt, nb).Is(ErrAlreadySeen));
}

// Many receivers race on the same packets: every counter is accepted exactly once.
TEST(ConnectionState, ParallelReceiversAcceptEachCounterOnce) {
  Pair p(CipherChaChaPoly());
  constexpr uint64_t kPackets = 400;
  std::vector<std::vector<uint8_t>> pkts;
  // Counters run from 3 to 402, because 1 and 2 already count as seen in a fresh Pair.
  for (uint64_t c = 3; c < 3 + kPackets; ++c) pkts.push_back(seal(p.a, c, std::vector<uint8_t>(64, uint8_t(c))));
  std::atomic<int> accepted{0}, refused{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&] {
      // Each thread goes through the counters in ascending order, so none moves the window past a
      // counter it has not tried itself. A slow thread may find a counter too old, but by then
      // another has accepted it.
      for (uint64_t i = 0; i < kPackets; ++i) {
        auto r = open(p.b, 3 + i, pkts[i]);
        if (r) {
          ++accepted;
        } else {
          EXPECT_TRUE(r.error().Is(ErrAlreadySeen));
          ++refused;
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(accepted.load(), int(kPackets));
  // Four threads make 1600 attempts on 400 counters, so 1200 must lose. A check and a mark that
  // were not atomic together would let two threads accept one counter and lower this number.
  EXPECT_EQ(refused.load(), int(3 * kPackets));
}

}  // namespace
}  // namespace tovek::velmor::noise
