// The coordination client against a local test server: request shape, every kind of answer,
// cancellation and time limits, connection reuse, TLS trust, and the server URL check.
#include "tovekd/coord_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <thread>

#include "support/http/test_ca.h"
#include "support/http/test_http_server.h"

namespace tovek::tovekd {
namespace {

using namespace std::chrono_literals;
using tovek::testing::MakeTestCA;
using tovek::testing::TestHTTPServer;
using tovek::testing::TestRequest;
using tovek::testing::TestResponse;

// The transport error test searches messages for the middle part of this token, so a changed token
// has to keep that text or the leak check proves nothing.
constexpr char kToken[] = "eyJ.secret-token.sig";

// The trailing "extra" object is a key the client does not know. The decoding test depends on it
// being here to show that such keys, nested ones included, do not spoil the answer.
constexpr char kEnrollAnswer[] = R"({"name":"desk","user":"alice","device_name":"desk",
  "certificate":"CERT","ca":"CA","network":"100.64.0.0/10","overlay_ip":"100.64.0.7",
  "lighthouses":[{"overlay_ip":"100.64.0.1","endpoints":["203.0.113.1:4242"],"region":"eu"}],
  "relays":["100.64.0.1"],"room":{"code":"K7QM-X2PA","name":"fri"},
  "issued_at":"2026-12-16T06:00:00Z","expires_at":"2026-12-17T06:00:00Z","extra":{"nested":[1,2]}})";

// Sets (or, with nullopt, unsets) an environment variable for a scope and restores the old value.
class scopedEnv {
 public:
  // The old value is copied before anything is set, because setenv and unsetenv may invalidate the
  // pointer getenv returned. The name is kept as a bare pointer, so it has to outlive the object;
  // the callers pass string literals.
  scopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // An empty old_ means the variable did not exist, so it is removed again rather than set to an
  // empty string, which programs can tell apart.
  ~scopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class tempDir {
 public:
  tempDir() {
    // mkdtemp writes the final name over the X characters, so the template has to be a writable
    // array and not a pointer to a literal.
    char tmpl[] = "/tmp/tovek-coord-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~tempDir() { std::filesystem::remove_all(path); }
  std::string path;
};

TEST(CoordClient, SendsRequestsBelowTheServerURL) {
  // One server answers both the plain and the /api cases, so the handler goes by the target.
  // Whatever is neither an enroll nor a rooms request, here the peer list, gets the last answer.
  TestHTTPServer srv([](const TestRequest& r) {
    if (r.target.starts_with("/api/v1/enroll") || r.target.starts_with("/v1/enroll")) return TestResponse{200, kEnrollAnswer};
    if (r.target.find("/v1/rooms") != std::string::npos) return TestResponse{201, R"({"code":"K7QM-X2PA","name":"fri"})"};
    return TestResponse{200, R"({"room":{"code":"K7QM-X2PA","name":"fri"},"peers":[{"name":"a","user":"u","overlay_ip":"100.64.0.2"}]})"};
  });
  struct Case {
    std::string serverURL;
    std::string prefix;
  };
  // One or several trailing slashes must vanish and a path must stay in front of /v1, so "/api/"
  // has to lead to "/api/v1/enroll" without a doubled slash.
  const Case kCases[] = {
      {srv.URL(), ""},
      {srv.URL() + "/", ""},
      {srv.URL() + "///", ""},
      {srv.URL() + "/api", "/api"},
      {srv.URL() + "/api/", "/api"},
  };
  // The server outlives the cases and its request log keeps growing, so this marks where the
  // current case begins: the second case reads entries 3, 4 and 5.
  size_t seen = 0;
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1 << ": " << kCases[i].serverURL);
    coordClient c(kCases[i].serverURL);
    Context ctx = Context::Background();

    api::EnrollRequest er{"0123456789abcdef0123456789abcdef", "desk", "PEM", "K7QM-X2PA"};
    auto enrolled = c.enroll(ctx, kToken, er);
    ASSERT_TRUE(enrolled) << enrolled.error().Message();
    auto room = c.createRoom(ctx, kToken, "fri night");
    ASSERT_TRUE(room) << room.error().Message();
    EXPECT_EQ(room->Code, "K7QM-X2PA");
    // The id holds the characters that would break a query string if sent raw, plus a two-byte
    // UTF-8 letter. The space has to arrive as + and the real plus as %2B, or the server could not
    // tell them apart.
    auto peers = c.peers(ctx, kToken, "dev ice/1?&=+\xc3\xbc");
    ASSERT_TRUE(peers) << peers.error().Message();

    auto reqs = srv.Requests();
    // Asserted before the indexing below. An exact count also catches a call that sends its
    // request twice.
    ASSERT_EQ(reqs.size(), seen + 3);
    const TestRequest& enroll = reqs[seen];
    const TestRequest& create = reqs[seen + 1];
    const TestRequest& list = reqs[seen + 2];
    seen = reqs.size();

    EXPECT_EQ(enroll.method, "POST");
    EXPECT_EQ(enroll.target, kCases[i].prefix + "/v1/enroll");
    // Comparing the raw text pins the key order and the newline after the JSON, not just the
    // values.
    EXPECT_EQ(enroll.body,
              R"({"device_id":"0123456789abcdef0123456789abcdef","device_name":"desk","public_key":"PEM","room":"K7QM-X2PA"})"
              "\n");
    EXPECT_EQ(create.method, "POST");
    EXPECT_EQ(create.target, kCases[i].prefix + "/v1/rooms");
    EXPECT_EQ(create.body, "{\"name\":\"fri night\"}\n");
    EXPECT_EQ(list.method, "GET");
    EXPECT_EQ(list.target, kCases[i].prefix + "/v1/peers?device_id=dev+ice%2F1%3F%26%3D%2B%C3%BC");
    EXPECT_EQ(list.body, "");
    for (const TestRequest* r : {&enroll, &create, &list}) {
      // Header names are looked up in lower case, and at() throws on a missing one, which
      // GoogleTest reports as a failure of this test.
      EXPECT_EQ(r->headers.at("authorization"), std::string("Bearer ") + kToken);
      // Expected on the GET as well, although that request has no body.
      EXPECT_EQ(r->headers.at("content-type"), "application/json");
    }
  }
}

TEST(CoordClient, DecodesAnswersAndIgnoresUnknownKeys) {
  TestHTTPServer srv([](const TestRequest&) { return TestResponse{200, kEnrollAnswer}; });
  coordClient c(srv.URL());
  // An empty request is enough, since the handler gives the same answer whatever it is sent.
  auto e = c.enroll(Context::Background(), kToken, api::EnrollRequest{});
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->User, "alice");
  EXPECT_EQ(e->OverlayIP, "100.64.0.7");
  ASSERT_EQ(e->Lighthouses.size(), 1u);
  EXPECT_EQ(e->Lighthouses[0].Endpoints, std::vector<std::string>{"203.0.113.1:4242"});
  // The room is optional in the answer, so its presence is asserted before it is dereferenced.
  ASSERT_TRUE(e->Room);
  EXPECT_EQ(e->Room->Code, "K7QM-X2PA");
  // Formatting the parsed time back to text shows that it was read as an instant in UTC and lost
  // nothing on the way.
  EXPECT_EQ(FormatRFC3339(e->ExpiresAt), "2026-12-17T06:00:00Z");
}

TEST(CoordClient, MapsEveryKindOfAnswer) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // the error message; "" = success; "decode" = a JSON decoding error
    // True for the 404 rows whatever their body, since the status decides and not the text.
    bool notFound = false;
  };
  // A non-empty string under "error" becomes the message; an empty string, a number, HTML or no
  // body falls back to the status line, as {"error":42} with 400 gives "server: 400 Bad Request".
  // A 401 has a fixed message and ignores the body, a 302 is reported instead of followed, and a
  // 2xx answer still fails if its body does not decode.
  const Case kCases[] = {
      {200, R"({"code":"K7QM-X2PA","name":"x","more":true})", ""},
      {201, R"({"code":"K7QM-X2PA"})", ""},
      {401, R"({"error":"token expired"})", "the server rejected the sign-in, please sign in again"},
      {401, "", "the server rejected the sign-in, please sign in again"},
      {404, R"({"error":"no such room"})", "server: no such room", true},
      {404, "not found", "server: 404 Not Found", true},
      {500, R"({"error":"database down"})", "server: database down"},
      {502, "<html><body>Bad Gateway</body></html>", "server: 502 Bad Gateway"},
      {503, R"({"error":""})", "server: 503 Service Unavailable"},
      {400, R"({"error":42})", "server: 400 Bad Request"},
      {302, "", "server: 302 Found"},
      {200, "<html>surprise</html>", "decode"},
      {200, "", "decode"},
      {200, R"({"code":7})", "decode"},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    const Case& tc = kCases[i];
    SCOPED_TRACE(::testing::Message() << "case " << i + 1 << ": " << tc.status << " " << tc.body);
    // The handler refers to tc, which works because each case has its own server, gone before tc
    // is.
    TestHTTPServer srv([&](const TestRequest&) { return TestResponse{tc.status, tc.body}; });
    auto room = coordClient(srv.URL()).createRoom(Context::Background(), kToken, "x");
    if (tc.want.empty()) {
      ASSERT_TRUE(room) << room.error().Message();
      EXPECT_EQ(room->Code, "K7QM-X2PA");
      continue;
    }
    ASSERT_FALSE(room);
    Error err = room.error();
    // Checked ahead of the branches below so that decoding errors and 401 answers are covered too:
    // neither may pass for a missing room.
    EXPECT_EQ(isNotFound(err), tc.notFound);
    if (tc.want == "decode") {
      // The server did answer with success here, so the error must not carry a status. Its wording
      // belongs to the JSON decoder, so the test asks only that there is some.
      EXPECT_EQ(err.As<statusError>(), nullptr) << err.Message();
      EXPECT_FALSE(err.Message().empty());
      continue;
    }
    EXPECT_EQ(err.Message(), tc.want);
    // A rejected sign-in is recognised by identity, through Is, while the other failures carry
    // their status for callers to read.
    if (tc.status == 401) {
      EXPECT_TRUE(err.Is(errSignInRejected()));
    } else {
      ASSERT_NE(err.As<statusError>(), nullptr);
      EXPECT_EQ(err.As<statusError>()->status, tc.status);
    }
  }
}

TEST(CoordClient, NotFoundIsSeenThroughAnyWrapping) {
  Error notFound = Error::Make<statusError>(404, "no such room");
  Error wrapped = notFound;
  // Depth 0 tests the bare error; after that WithCause and Wrap take turns, so the search has to
  // pass through both kinds of layer.
  for (int depth = 0; depth < 4; ++depth) {
    SCOPED_TRACE(::testing::Message() << "depth " << depth);
    EXPECT_TRUE(isNotFound(wrapped));
    wrapped = depth % 2 ? Error::Wrap("enroll", wrapped) : Error::WithCause("join room (K7QM-X2PA): x", wrapped);
  }
  // Four layers leave only one "enroll: " because WithCause shows its own text and hides that of
  // its cause, while Wrap puts its prefix before the message below it.
  EXPECT_EQ(wrapped.Message(), "enroll: join room (K7QM-X2PA): x");
  EXPECT_FALSE(isNotFound(Error::Wrap("enroll", Error::Make<statusError>(500, "database down"))));
  // The same words without the type do not count: the decision rests on the statusError in the
  // chain, not on the message.
  EXPECT_FALSE(isNotFound(Error::New("server: 404 Not Found")));
  EXPECT_FALSE(isNotFound(Error()));
}

TEST(CoordClient, CancellingTheContextAbortsAtOnce) {
  TestHTTPServer srv([](const TestRequest&) { return TestResponse::Hang(); });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The thread gets its own copy of cancel and shares the server by reference, so it has to be
  // joined before this function returns.
  std::thread canceller([&, cancel = cancel] {
    // Cancel only once the request is in the server's hands.
    while (srv.Requests().empty()) std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto peers = coordClient(srv.URL()).peers(ctx, kToken, "dev");
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, which returns from the function on failure: destroying a
  // thread that is still joinable ends the whole test program.
  canceller.join();
  ASSERT_FALSE(peers);
  EXPECT_TRUE(peers.error().Is(Canceled())) << peers.error().Message();
  EXPECT_EQ(peers.error().Message(), "Get \"" + srv.URL() + "/v1/peers?device_id=dev\": context canceled");
  // The transfer loop wakes on cancellation; it does not wait out its 10 s poll backstop.
  EXPECT_LT(took, 5s);
}

TEST(CoordClient, DeadlinesAndTheTimeLimitEndAHungRequest) {
  TestHTTPServer srv([](const TestRequest&) { return TestResponse::Hang(); });
  {
    // The deadline comes from the caller's context here, so the error has to be recognisable as
    // DeadlineExceeded.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
    auto room = coordClient(srv.URL()).createRoom(ctx, kToken, "x");
    // Called after the request has returned, so it cannot be what ended it.
    cancel();
    ASSERT_FALSE(room);
    EXPECT_TRUE(room.error().Is(DeadlineExceeded())) << room.error().Message();
  }
  {
    // The background context never ends, which leaves the client's own limit as the only thing
    // that can stop this request. That limit shows up as a "timed out" text behind the method and
    // URL.
    coordClient c(srv.URL());
    c.setTimeout(200ms);
    auto room = c.createRoom(Context::Background(), kToken, "x");
    ASSERT_FALSE(room);
    EXPECT_TRUE(room.error().Message().starts_with("Post \"" + srv.URL() + "/v1/rooms\": "))
        << room.error().Message();
    EXPECT_NE(room.error().Message().find("timed out"), std::string::npos) << room.error().Message();
  }
}

TEST(CoordClient, TransportErrorsNameMethodAndURLButNeverTheToken) {
  // A server is started and destroyed just to learn a port that nobody listens on any more, so
  // that the connection is refused. The port is read while the server still exists.
  uint16_t port;
  {
    TestHTTPServer gone([](const TestRequest&) { return TestResponse{}; });
    port = gone.Port();
  }
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto peers = coordClient(base).peers(Context::Background(), kToken, "dev");
  ASSERT_FALSE(peers);
  std::string msg = peers.error().Message();
  EXPECT_TRUE(msg.starts_with("Get \"" + base + "/v1/peers?device_id=dev\": ")) << msg;
  EXPECT_EQ(msg.find("secret-token"), std::string::npos) << msg;
}

// Each pass creates and drops its own client, so one connection for three requests means that
// connections are kept somewhere that outlives a client.
TEST(CoordClient, ReusesTheConnectionAcrossClients) {
  TestHTTPServer srv([](const TestRequest&) { return TestResponse{200, R"({"peers":[]})"}; });
  for (int i = 0; i < 3; ++i) {
    auto peers = coordClient(srv.URL()).peers(Context::Background(), kToken, "dev");
    ASSERT_TRUE(peers) << peers.error().Message();
  }
  EXPECT_EQ(srv.Requests().size(), 3u);
  EXPECT_EQ(srv.Connections(), 1);
}

TEST(CoordClient, TrustsServersThroughTheUsualEnvironment) {
  tempDir dir;
  // Each CA gets its own directory so that the files of one cannot replace those of the other.
  std::filesystem::create_directory(dir.path + "/server");
  std::filesystem::create_directory(dir.path + "/other");
  auto ca = MakeTestCA(dir.path + "/server");
  ASSERT_TRUE(ca) << ca.error().Message();
  auto other = MakeTestCA(dir.path + "/other", "some other CA");
  ASSERT_TRUE(other) << other.error().Message();
  TestHTTPServer srv([](const TestRequest&) { return TestResponse{200, R"({"peers":[]})"}; }, ca->ServerTLS());
  ASSERT_TRUE(srv.URL().starts_with("https://"));

  // The machine's own trust settings must not help: only what each case names is trusted.
  scopedEnv noDir("SSL_CERT_DIR", std::nullopt);
  struct Case {
    // An empty optional removes the variable for the case, so a value from the machine running the
    // test cannot leak in.
    std::optional<std::string> certFile;
    std::optional<std::string> caBundle;
    bool trusted;
  };
  // The untrusted cases come first, so none of them can meet a connection that a trusted case left
  // open. The third one names the right CA in CURL_CA_BUNDLE and still has to fail.
  const Case kCases[] = {
      {other->caCert, std::nullopt, false},
      {std::nullopt, other->caCert, false},
      {other->caCert, ca->caCert, false},  // SSL_CERT_FILE wins
      {ca->caCert, std::nullopt, true},
      {std::nullopt, ca->caCert, true},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1);
    // Both variables are in place before the client is created, and they return to their old
    // values at the end of each pass.
    scopedEnv file("SSL_CERT_FILE", kCases[i].certFile);
    scopedEnv bundle("CURL_CA_BUNDLE", kCases[i].caBundle);
    size_t before = srv.Requests().size();
    auto peers = coordClient(srv.URL()).peers(Context::Background(), kToken, "dev");
    if (kCases[i].trusted) {
      EXPECT_TRUE(peers) << peers.error().Message();
      EXPECT_EQ(srv.Requests().size(), before + 1);
    } else {
      ASSERT_FALSE(peers);
      // Only this word is checked, as the rest of the text comes from the TLS library.
      EXPECT_NE(peers.error().Message().find("certificate"), std::string::npos) << peers.error().Message();
      // An unchanged count shows that the handshake failed before the request, and the bearer
      // token in it, was sent.
      EXPECT_EQ(srv.Requests().size(), before);
    }
  }
}

TEST(CheckServerURL, AcceptsHTTPSAndLoopbackHTTPOnly) {
  constexpr char kHTTPS[] = "server URL must use https";
  struct Case {
    std::string url;
    std::string want;  // "" = accepted
  };
  const Case kCases[] = {
      {"https://coord.example.com", ""},
      {"https://coord.example.com/", ""},
      {"https://coord.example.com:8443/tovek/", ""},
      {"https://user@coord.example.com", ""},
      {"https://[2001:db8::1]:443", ""},
      {"HTTPS://coord.example.com", ""},
      {"http://localhost", ""},
      {"http://localhost:8080", ""},
      {"http://127.0.0.1", ""},
      {"http://127.0.0.1:9/prefix?x=1", ""},
      {"http://coord.example.com", kHTTPS},
      {"http://127.0.0.2:80", kHTTPS},
      {"http://127.1", kHTTPS},
      {"http://[::1]:8080", kHTTPS},
      {"http://LOCALHOST", kHTTPS},
      {"http://localhost.example.com", kHTTPS},
      {"ftp://coord.example.com", kHTTPS},
      {"ws://localhost", kHTTPS},
      {"coord.example.com", "invalid server URL \"coord.example.com\""},
      {"localhost:8080", "invalid server URL \"localhost:8080\""},
      {"", "invalid server URL \"\""},
      {"https://", "invalid server URL \"https://\""},
      {"https:///path", "invalid server URL \"https:///path\""},
      {"https://coord example.com", "invalid server URL \"https://coord example.com\""},
      {"https://coord.example.com:https", "invalid server URL \"https://coord.example.com:https\""},
      {"https://coord.example.com\n", "invalid server URL \"https://coord.example.com\\n\""},
      {"://coord.example.com", "invalid server URL \"://coord.example.com\""},
      {"https://[::1", "invalid server URL \"https://[::1\""},
  };
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1 << ": " << kCases[i].url);
    // An accepted URL yields an empty error with an empty message, so one comparison serves both
    // outcomes. A refused URL is quoted with escapes: the newline shows as a backslash and an n.
    EXPECT_EQ(checkServerURL(kCases[i].url).Message(), kCases[i].want);
  }
}

}  // namespace
}  // namespace tovek::tovekd
