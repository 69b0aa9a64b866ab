/*
 * Tests base64url coding, ID token verification and the fetching of the provider's signing keys.
 * The fixture signs claims with its own keys, publishes some of them through a FakeProvider, and
 * passes the tokens to VerifyIDToken() together with a KeySet that loads the published keys over
 * HTTP. Error texts are compared in full, so they show which check refused a token. The KeySet
 * caches what it fetched, and its fetch counter shows when it went back to the provider.
 */
#include "common/oidc/jwt.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tovek/auth/test_idp.h"

namespace tovek::auth {
namespace {

using oidc::Base64URLDecode;
using oidc::Base64URLEncode;
using oidc::KeySet;
using oidc::VerifierConfig;
using oidc::VerifyIDToken;

using testing::FakeProvider;
using testing::KeyType;
using testing::TestKey;

// Seconds since the epoch, the unit of the exp and nbf claims; unixNow(600) is ten minutes ahead.
int64_t unixNow(int64_t plus = 0) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
         plus;
}

TEST(Base64URL, RoundTripsAndRejectsForeignAlphabets) {
  // Lengths 0 to 6 cover each remainder modulo 3. The last string passes its length because it
  // contains a zero byte.
  for (const std::string& s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xff\xfe\x00\x01", 4)}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(s)), s);
  }
  // The 16 bits fb ff split into 62, 63 and, once two zero bits are added, 60: the characters -, _
  // and 8.
  EXPECT_EQ(Base64URLEncode("\xfb\xff"), "-_8");
  EXPECT_EQ(Base64URLDecode("Zm9vYg=="), "foob") << "padding is tolerated";
  EXPECT_FALSE(Base64URLDecode("ab+/"));
  // Four characters give three bytes, and the fifth leaves six bits, too few for another byte.
  EXPECT_FALSE(Base64URLDecode("abcde"));
}

class IDTokenTest : public ::testing::Test {
 protected:
  // The keys are made once and shared by the suite, while gtest builds a new fixture, and so a new
  // FakeProvider, for each test.
  static void SetUpTestSuite() {
    rsa = new TestKey(KeyType::RSA, "rsa-1");
    ec = new TestKey(KeyType::EC256, "ec-1");
    ed = new TestKey(KeyType::Ed25519, "ed-1");
    stranger = new TestKey(KeyType::RSA, "rsa-1");  // same key ID, other key
  }
  static void TearDownTestSuite() {
    delete rsa;
    delete ec;
    delete ed;
    delete stranger;
  }

  nlohmann::json claims() const {
    return {{"iss", idp.Issuer()}, {"sub", "alice"}, {"aud", "tovek"}, {"exp", unixNow(600)}, {"nonce", "n"}};
  }
  VerifierConfig cfg() const { return {idp.Issuer(), "tovek", {"RS256", "PS256", "ES256", "EdDSA"}}; }

  static TestKey *rsa, *ec, *ed, *stranger;
  FakeProvider idp;
};
TestKey *IDTokenTest::rsa, *IDTokenTest::ec, *IDTokenTest::ed, *IDTokenTest::stranger;

TEST_F(IDTokenTest, ChecksSignatureIssuerAudienceAndExpiry) {
  idp.Publish({rsa, ec, ed});
  // Applies one edit to a fresh copy of the good claims, so that such a case differs from a valid
  // token in one point.
  auto with = [&](auto edit) {
    auto c = claims();
    edit(c);
    return c;
  };
  struct Case {
    std::string token;
    std::string error;  // empty: valid
  };
  // The stranger key shares the ID rsa-1, so a published key is found and it is the signature
  // check that fails. Removing a token's first character shifts the six-bit groups of the header,
  // which then no longer decodes to JSON. The exp value 1000000000 is 2001-09-09T01:46:40Z.
  const Case cases[] = {
      {rsa->Sign(claims()), ""},
      {rsa->Sign(claims(), "PS256"), ""},
      {ec->Sign(claims()), ""},
      {ed->Sign(claims()), ""},
      {ec->Sign(claims(), "", ""), ""},  // no key ID: every EC key is tried
      {rsa->Sign(with([](auto& c) { c["aud"] = {"other", "tovek"}; })), ""},
      {stranger->Sign(claims()), "failed to verify signature: signature does not match the published key"},
      {rsa->Sign(claims(), "none"), "token signed with unexpected algorithm \"none\""},
      {rsa->Sign(claims(), "RS512"), "token signed with unexpected algorithm \"RS512\""},
      {ec->Sign(claims(), "ES256", "rsa-1"), "failed to verify signature: no published ES256 key with key ID \"rsa-1\""},
      {rsa->Sign(with([](auto& c) { c["iss"] = "https://evil.example"; })),
       "id token issued by a different provider, expected \"" + idp.Issuer() + "\" got \"https://evil.example\""},
      {rsa->Sign(with([](auto& c) { c["aud"] = "someone-else"; })),
       "expected audience \"tovek\" got \"someone-else\""},
      {rsa->Sign(with([](auto& c) { c.erase("aud"); })), "expected audience \"tovek\" got \"\""},
      {rsa->Sign(with([](auto& c) { c["azp"] = "someone-else"; })),
       "id token authorized party is \"someone-else\", expected \"tovek\""},
      {rsa->Sign(with([](auto& c) { c["exp"] = 1000000000; })),
       "id token has expired (expiry 2001-09-09T01:46:40Z)"},
      {rsa->Sign(with([](auto& c) { c.erase("exp"); })), "id token has no expiry"},
      {rsa->Sign(with([](auto& c) { c["nbf"] = unixNow(3600); })), "id token is not valid yet"},
      {rsa->Sign(claims()) + "!", "malformed token: bad base64url"},
      {rsa->Sign(claims()).substr(1), "malformed token: header is not a JSON object"},
      {"a.b", "malformed token: expected three dot-separated parts"},
  };
  KeySet keys(idp.Issuer() + "/jwks");
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1);
    auto r = VerifyIDToken(Context::Background(), keys, cfg(), cases[i].token);
    if (cases[i].error.empty()) {
      // gtest evaluates the streamed message only when the assertion fails, so error() is not
      // called on a good result.
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->subject, "alice");
      EXPECT_EQ(r->nonce, "n");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), cases[i].error);
    }
  }
}

TEST_F(IDTokenTest, OnlyAlgorithmsTheProviderAnnouncesAreAccepted) {
  idp.Publish({rsa, ec});
  KeySet keys(idp.Issuer() + "/jwks");
  // With no algorithms listed, RS256 is still accepted, while ES256 is refused even though the
  // provider publishes the EC key.
  VerifierConfig onlyDefault{idp.Issuer(), "tovek", {}};
  EXPECT_TRUE(VerifyIDToken(Context::Background(), keys, onlyDefault, rsa->Sign(claims())));
  auto r = VerifyIDToken(Context::Background(), keys, onlyDefault, ec->Sign(claims()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "token signed with unexpected algorithm \"ES256\"");
}

TEST_F(IDTokenTest, UnknownKeyIDFetchesTheKeySetOnceMore) {
  idp.Publish({rsa});
  KeySet keys(idp.Issuer() + "/jwks");
  ASSERT_TRUE(VerifyIDToken(Context::Background(), keys, cfg(), rsa->Sign(claims())));
  EXPECT_EQ(keys.Fetches(), 1);
  ASSERT_TRUE(VerifyIDToken(Context::Background(), keys, cfg(), rsa->Sign(claims())));
  EXPECT_EQ(keys.Fetches(), 1) << "a known key is served from the cache";

  idp.Publish({rsa, ec});  // the provider rotates in a new key
  // The cached set holds only rsa-1, so looking up ec-1 misses and causes the second fetch, which
  // finds it.
  auto r = VerifyIDToken(Context::Background(), keys, cfg(), ec->Sign(claims()));
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_EQ(keys.Fetches(), 2);

  TestKey unpublished(KeyType::Ed25519, "ed-unpublished");
  // This key ID misses as well; the third fetch does not bring it, and verification gives up.
  r = VerifyIDToken(Context::Background(), keys, cfg(), unpublished.Sign(claims()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "failed to verify signature: no published EdDSA key with key ID \"ed-unpublished\"");
  EXPECT_EQ(keys.Fetches(), 3) << "one more fetch, not a loop";
}

TEST_F(IDTokenTest, KeySetThatCannotBeFetchedFailsVerification) {
  KeySet keys(idp.Issuer() + "/missing");
  auto r = VerifyIDToken(Context::Background(), keys, cfg(), rsa->Sign(claims()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "failed to verify signature: fetch keys: " + idp.Issuer() + "/missing: 404 Not Found");
}

// A provider that takes the connection and never answers: the caller's context ends the fetch,
// and its error names the URL and the context's reason.
TEST(KeySetFetch, ContextEndsAFetchThatGetsNoAnswer) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The kernel completes connections to a listening socket, so the client can connect although
  // nothing here calls accept().
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/jwks";

  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(200));
  KeySet keys(url);
  // The key ID, token and signature are dummies: the keys must be fetched first, and that is where
  // the call fails.
  Error err = keys.VerifySignature(ctx, "RS256", "k", "a.b", "sig");
  cancel();
  ::close(fd);
  EXPECT_EQ(err.Message(), "fetch keys: GET \"" + url + "\": context deadline exceeded");
}

}  // namespace
}  // namespace tovek::auth
