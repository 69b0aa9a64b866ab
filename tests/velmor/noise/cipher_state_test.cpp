// Transport cipher states: nonce layouts, the counter limit, in-place sealing and tamper checks.
#include "velmor/noise/cipher_state.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace tovek::velmor::noise {
namespace {

const std::array<uint8_t, 32> kKey = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                      17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Moves a fresh copy of kKey into a transport state. Calling it twice with one cipher gives two
// states that can open each other's packets.
std::unique_ptr<CipherState> makeState(const CipherFunc& f) {
  NoiseCipherState ncs(f, kKey);
  auto cs = NewCipherState(ncs, f);
  EXPECT_FALSE(ncs.Valid());  // the key now lives only in the wrapper
  return cs;
}

TEST(CipherState, NonceLayoutPerCipher) {
  struct Case {
    const CipherFunc* f;
    uint64_t n;
    std::array<uint8_t, 12> nonce;
  };
  // Both layouts start with four zero bytes followed by the 64-bit counter, big-endian for AES-GCM
  // and little-endian for ChaChaPoly. The counter 0x0102030405060708 has eight different bytes, so
  // any swap shows.
  const Case cases[] = {
      {&CipherChaChaPoly(), 1, {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0}},
      {&CipherAESGCM(), 1, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {&CipherAESGCM(), 0x0102030405060708, {0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {&CipherChaChaPoly(), 0x0102030405060708, {0, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    auto cs = makeState(*cases[i].f);
    std::array<uint8_t, 12> nb;
    // A filler other than zero proves that the leading zero bytes are written by the call and not
    // left over from the buffer.
    nb.fill(0xEE);
    // Four bytes of plaintext and a 16-byte tag fill 20 of the 32 bytes. The rest stays zero in
    // both buffers, so comparing whole arrays also catches a write past the end.
    std::array<uint8_t, 32> out{};
    ASSERT_TRUE(cs->EncryptDanger(out, {}, cases[i].n, std::span<const uint8_t>(kKey).first(4), nb));
    EXPECT_EQ(nb, cases[i].nonce);
    // The nonce really is the one the AEAD saw: the same key in a Noise state at that counter agrees.
    Aead ref(cases[i].f->Kind(), kKey);
    std::array<uint8_t, 32> refOut{};
    ASSERT_TRUE(ref.Seal(refOut, cases[i].nonce, {}, std::span<const uint8_t>(kKey).first(4)));
    EXPECT_EQ(out, refOut);
  }
}

TEST(CipherState, RoundTripInPlaceAndRejectsTampering) {
  for (const CipherFunc* f : {&CipherAESGCM(), &CipherChaChaPoly()}) {
    SCOPED_TRACE(std::string(f->Name()));
    auto enc = makeState(*f);
    auto dec = makeState(*f);
    EXPECT_EQ(enc->Overhead(), 16u);
    std::array<uint8_t, 12> nb;
    // Packet layout: 16 bytes of header used as associated data, 100 of plaintext, and 16 of room
    // for the tag.
    std::vector<uint8_t> pkt(16 + 100 + 16);
    for (size_t i = 0; i < pkt.size(); ++i) pkt[i] = static_cast<uint8_t>(i);
    const std::vector<uint8_t> plain(pkt.begin() + 16, pkt.begin() + 116);
    std::span<const uint8_t> ad(pkt.data(), 16);
    // Output and plaintext start at the same byte, so sealing overwrites the plaintext; the copy
    // in plain is what later checks compare with.
    auto ct = enc->EncryptDanger(std::span(pkt).subspan(16), ad, 7, std::span(pkt).subspan(16, 100), nb);
    ASSERT_TRUE(ct);
    EXPECT_EQ(ct->size(), 116u);

    // Takes the packet by value, so the spans refer to a private copy, and turns any refusal into
    // nullopt.
    auto open = [&](std::vector<uint8_t> p, uint64_t n) {
      std::vector<uint8_t> out(100);
      auto r = dec->DecryptDanger(out, std::span(p).first(16), n, std::span(p).subspan(16), nb);
      return r ? std::optional(std::vector<uint8_t>(r->begin(), r->end())) : std::nullopt;
    };
    EXPECT_EQ(open(pkt, 7), plain);
    EXPECT_EQ(open(pkt, 8), std::nullopt);  // wrong counter
    // One offset for each protected part: 0 lies in the associated data, 20 in the ciphertext, and
    // the last byte in the tag.
    for (size_t at : {size_t{0}, size_t{20}, pkt.size() - 1}) {
      auto bad = pkt;
      bad[at] ^= 1;
      EXPECT_EQ(open(bad, 7), std::nullopt) << "flipped byte " << at;
    }
    std::vector<uint8_t> out(100);
    EXPECT_FALSE(dec->DecryptDanger(out, {}, 7, std::span(pkt).first(10), nb));  // shorter than a tag
    // The packet was sealed at counter 7; opening at 9 builds another nonce, so authentication
    // fails.
    EXPECT_TRUE(dec->DecryptDanger(out, ad, 9, std::span(pkt).subspan(16), nb).error().Is(ErrAuthFailed));
    // Open in place.
    auto r = dec->DecryptDanger(std::span(pkt).subspan(16), ad, 7, std::span(pkt).subspan(16), nb);
    ASSERT_TRUE(r);
    EXPECT_TRUE(std::equal(r->begin(), r->end(), plain.begin(), plain.end()));
  }
}

TEST(CipherState, RefusesExhaustedCounter) {
  auto cs = makeState(CipherAESGCM());
  std::array<uint8_t, 12> nb;
  // An empty plaintext produces just the tag, so 16 bytes are enough.
  std::array<uint8_t, 16> out;
  // The limit is exclusive: kMaxMessageCounter - 1 is the last counter accepted, and everything
  // tried from the limit up is refused.
  EXPECT_TRUE(cs->EncryptDanger(out, {}, kMaxMessageCounter - 1, {}, nb));
  EXPECT_TRUE(cs->EncryptDanger(out, {}, kMaxMessageCounter, {}, nb).error().Is(ErrMessageCounterExhausted));
  EXPECT_EQ(cs->EncryptDanger(out, {}, ~0ull, {}, nb).error().Message(), "message counter exhausted");
}

}  // namespace
}  // namespace tovek::velmor::noise
