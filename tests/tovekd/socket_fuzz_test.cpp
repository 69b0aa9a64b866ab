// A bounded black-box fuzz run of the control socket: a few thousand seeded random requests
// (methods, paths, header sizes and counts, bodies, chunked, truncated, pipelined, abandoned
// halfway) against the built service, which must keep answering GET /status throughout and
// stop cleanly at the end. TOVEKD_FUZZ_SEED replays a run.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <random>

#include <fmt/format.h>

#include "tovekd/harness.h"

namespace tovek::tovekd::blackbox {
namespace {

constexpr int kRequests = 3000;
// The run stops early after this long (a slow sanitizer build on a busy machine).
constexpr auto kBudget = 30s;
// Connections left open (unanswered, half-sent) at once; the oldest is closed to make room.
constexpr size_t kOpenWindow = 24;
constexpr int kStatusEvery = 50;

class RequestGen {
 public:
  explicit RequestGen(uint64_t seed) : rng_(seed) {}

  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < size_t(percent); }

  std::string bytes(size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(below(256));
    return s;
  }
  std::string token(size_t n) {
    static constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.~!";
    std::string s;
    for (size_t i = 0; i < n; ++i) s += kChars[below(kChars.size())];
    return s;
  }

  std::string method() {
    static const char* kMethods[] = {"GET", "POST", "HEAD", "PUT", "DELETE", "OPTIONS", "PATCH", "CONNECT", "TRACE"};
    switch (below(10)) {
      case 0: return token(1 + below(20));
      case 1: return bytes(1 + below(8));
      default: return kMethods[below(std::size(kMethods))];
    }
  }

  std::string path() {
    static const char* kPaths[] = {"/status", "/hold", "/login", "/logout", "/connect", "/disconnect",
                                   "/room/create", "/room/join", "/room/leave", "/name"};
    switch (below(10)) {
      case 0: return "/" + token(below(200));
      case 1: return "/" + std::string(below(20000), 'p');
      case 2: return bytes(1 + below(30));
      case 3: return "http://tovekd" + std::string(kPaths[below(std::size(kPaths))]) + "?x=" + token(5);
      case 4: return "*";
      default: return kPaths[below(std::size(kPaths))];
    }
  }

  std::string version() {
    switch (below(12)) {
      case 0: return "HTTP/1.0";
      case 1: return "HTTP/2.0";
      case 2: return token(below(10));
      default: return "HTTP/1.1";
    }
  }

  std::string headers() {
    std::string h = chance(90) ? "Host: tovekd\r\n" : "";
    // Mostly small heads; now and then many fields or large ones (each costs the service a drain).
    size_t count = chance(95) ? below(6) : below(300);
    for (size_t i = 0; i < count; ++i) {
      size_t size = chance(98) ? below(64) : chance(50) ? below(20000) : 60000 + below(20000);
      switch (below(8)) {
        case 0: h += token(1 + below(10)) + ": " + bytes(size) + "\r\n"; break;
        case 1: h += "Connection: " + std::string(chance(50) ? "close" : "keep-alive") + "\r\n"; break;
        case 2: h += token(size + 1) + "\r\n"; break;  // no colon
        default: h += "X-" + token(1 + below(10)) + ": " + token(size) + "\r\n"; break;
      }
    }
    return h;
  }

  std::string body() {
    switch (below(6)) {
      case 0: return R"({"code":"k7qm x2pa"})";
      case 1: return R"({"name":")" + token(below(40)) + "\"}";
      case 2: return bytes(below(2000));
      case 3: return std::string(chance(10) ? below(300000) : below(3000), '{');
      case 4: return R"({"server_url":"http://x","oidc":{"issuer":"http://y"},"refresh_token":"r","id_token":"i"})";
      default: return "";
    }
  }

  // One request: a head and a body framed (or mis-framed) by length or chunks.
  std::string request() {
    std::string req = method() + " " + path() + " " + version() + "\r\n" + headers();
    std::string b = body();
    switch (below(6)) {
      case 0: {  // chunked, sometimes malformed, sometimes with trailers
        req += "Transfer-Encoding: chunked\r\n\r\n";
        size_t at = 0;
        while (at < b.size()) {
          size_t n = std::min(b.size() - at, 1 + below(5000));
          req += (chance(95) ? fmt::format("{:x}", n) : token(1 + below(20))) + "\r\n" + b.substr(at, n) + "\r\n";
          at += n;
        }
        req += "0\r\n";
        if (chance(30)) req += "X-Trailer: " + std::string(chance(50) ? 10 : 70000, 't') + "\r\n";
        req += "\r\n";
        return req;
      }
      case 1:  // a length that lies
        return req + "Content-Length: " + std::to_string(chance(50) ? b.size() + below(100) : below(1u << 31)) +
               "\r\n\r\n" + b;
      case 2:
        return req + "Content-Length: " + token(1 + below(6)) + "\r\n\r\n" + b;
      case 3:
        return req + "\r\n";
      default:
        return req + "Content-Length: " + std::to_string(b.size()) + "\r\n\r\n" + b;
    }
  }

 private:
  std::mt19937_64 rng_;
};

uint64_t seedFromEnv() {
  if (const char* s = std::getenv("TOVEKD_FUZZ_SEED")) return std::strtoull(s, nullptr, 10);
  return std::random_device()();
}

TEST(TovekdSocketFuzz, RandomRequestsNeverStopTheServiceOrItsStatus) {
  TempDir dir;
  Daemon d(dir, {"-state", dir / "state", "-idle-exit", "0"});
  ASSERT_TRUE(d.ready());
  const uint64_t seed = seedFromEnv();
  SCOPED_TRACE(::testing::Message() << "TOVEKD_FUZZ_SEED=" << seed);
  RequestGen gen(seed);

  std::deque<int> open;
  auto start = std::chrono::steady_clock::now();
  int sent = 0;
  for (; sent < kRequests && std::chrono::steady_clock::now() - start < kBudget; ++sent) {
    std::string raw = gen.request();
    // Pipelined: a few requests in one go.
    if (gen.chance(15)) {
      for (size_t i = 1 + gen.below(4); i > 0; --i) raw += gen.request();
    }
    // Truncated: the client stops sending part of the way in.
    if (gen.chance(20)) raw.resize(gen.below(raw.size() + 1));
    int fd = dialUnix(d.sock());
    ASSERT_GE(fd, 0) << "request " << sent << ": the service stopped accepting";
    // The service may answer and hang up before everything is sent.
    sendAll(fd, raw);
    switch (gen.below(8)) {
      case 0: {  // the client waits a moment for an answer
        ::shutdown(fd, SHUT_WR);
        std::string buf;
        readResponse(fd, buf, false, 20ms);
        ::close(fd);
        break;
      }
      case 1:
      case 2:
        ::close(fd);
        break;
      case 3: {  // reset instead of an orderly close
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::close(fd);
        break;
      }
      default:
        open.push_back(fd);
        if (open.size() > kOpenWindow) {
          ::close(open.front());
          open.pop_front();
        }
    }
    if (sent % kStatusEvery == 0) {
      auto r = request(d.sock(), "GET", "/status");
      ASSERT_TRUE(r && r->status == 200) << "request " << sent << ": no status; " << d.stderrText();
    }
  }
  for (int fd : open) ::close(fd);
  RecordProperty("requests", sent);
  std::printf("sent %d random requests (seed %llu)\n", sent, static_cast<unsigned long long>(seed));

  auto r = request(d.sock(), "GET", "/status");
  ASSERT_TRUE(r && r->status == 200) << d.stderrText();
  EXPECT_TRUE(d.running());
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(20s), 0) << d.stderrText();
  // No connection's trouble ever surfaced as a failure of the server.
  EXPECT_EQ(d.stderrText().find("level=ERROR"), std::string::npos) << d.stderrText();
}

}  // namespace
}  // namespace tovek::tovekd::blackbox
