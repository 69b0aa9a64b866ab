// The control socket under bad or unusual clients: whatever they send, the service stays up and
// keeps answering everyone else.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "tovekd/harness.h"

namespace tovek::tovekd::blackbox {
namespace {

class TovekdServer : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(d.ready()); }
  void TearDown() override {
    auto r = request(d.sock(), "GET", "/status");
    ASSERT_TRUE(r) << "the service stopped answering";
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(d.running());
    // An orderly stop after all that; sanitizer reports would change the exit status.
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(10s), 0) << d.stderrText();
    // A client's fault ends its own connection and is no error of the service.
    EXPECT_EQ(d.stderrText().find("level=ERROR"), std::string::npos) << d.stderrText();
  }
  TempDir dir;
  Daemon d{dir, {"-state", dir / "state", "-idle-exit", "0"}};
};

TEST_F(TovekdServer, MalformedRequestsGetBadRequestAndAClosedConnection) {
  struct Case { std::string raw; int status; };
  const Case cases[] = {
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03garbage\r\n\r\n", 400},
      {"GET /status HTTP/9.9\r\n\r\n", 400},
      {"GET /status HTTP/1.1\r\nContent-Length: nope\r\n\r\n", 400},
      {"GET /status HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET /status HTTP/1.1\r\nX: " + std::string(2 << 20, 'a') + "\r\n\r\n", 431},
      // Once enough to stop the whole service: one field past the HTTP parser's own 64 KiB.
      {"GET /status HTTP/1.1\r\nX: " + std::string(70000, 'a') + "\r\n\r\n", 431},
      {"GET /status HTTP/1.1\r\n" + std::string(1000, 'x') + ": y\r\n" + std::string(17000, 'h') + ":\r\n\r\n", 431},
      // Chunk lines and trailer fields are read whole, through the same bounded buffer as heads;
      // the wait for a command once read on into such a full buffer and failed the connection.
      {"POST /disconnect HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-T: " +
           std::string(70000, 't') + "\r\n\r\n",
       431},
      {"GET /status HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + std::string(40000, 't') + "\r\n\r\n",
       431},
      {"POST /name HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2;x=" + std::string(40000, 'e') + "\r\n{}\r\n0\r\n\r\n",
       431},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1);
    int fd = dialUnix(d.sock());
    ASSERT_GE(fd, 0);
    sendAll(fd, cases[i].raw);  // the service may hang up before all is sent
    std::string buf;
    auto r = readResponse(fd, buf, true, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, cases[i].status);
    EXPECT_EQ(r->headers["connection"], "close");
    EXPECT_TRUE(waitClosed(fd, 5s));
    ::close(fd);
  }
}

TEST_F(TovekdServer, SlowOrSilentClientsAreDroppedAfterFiveSecondsIdleOnesAfterTen) {
  int silent = dialUnix(d.sock());
  int half = dialUnix(d.sock());
  ASSERT_GE(silent, 0);
  ASSERT_GE(half, 0);
  ASSERT_TRUE(sendAll(half, "GET /status HTTP/1.1\r\nHost: tov"));
  // A kept-alive connection that has finished a request may wait a while for its next one.
  int idle = dialUnix(d.sock());
  ASSERT_TRUE(sendAll(idle, "GET /status HTTP/1.1\r\nHost: tovekd\r\n\r\n"));
  std::string buf;
  ASSERT_TRUE(readResponse(idle, buf, false, 5s));
  // A body that never completes is not timed either.
  int slowBody = dialUnix(d.sock());
  ASSERT_TRUE(sendAll(slowBody, "POST /name HTTP/1.1\r\nHost: tovekd\r\nContent-Length: 20\r\n\r\n{\"na"));

  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitClosed(silent, 8s));
  EXPECT_TRUE(waitClosed(half, 3s));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 7s);

  ASSERT_TRUE(sendAll(idle, "GET /status HTTP/1.1\r\nHost: tovekd\r\n\r\n"));
  auto again = readResponse(idle, buf, false, 5s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
  ASSERT_TRUE(sendAll(slowBody, "me\":\"Zed\"}        "));
  std::string buf2;
  auto named = readResponse(slowBody, buf2, false, 5s);
  ASSERT_TRUE(named);
  EXPECT_EQ(named->status, 204);

  // Idle from its last answer on, the kept-alive connection is closed after ten seconds.
  auto answered = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitClosed(idle, 15s));
  EXPECT_GE(std::chrono::steady_clock::now() - answered, 9s);
  for (int fd : {silent, half, idle, slowBody}) ::close(fd);
}

TEST_F(TovekdServer, ConnectionsPastTheCapAreClosedAtOnceAndLoggedOnce) {
  constexpr int kCap = 256;
  std::vector<int> fds;
  // Each one answered, so the service has surely taken it in.
  for (int i = 0; i < kCap; ++i) {
    int fd = dialUnix(d.sock());
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
    std::string buf;
    ASSERT_TRUE(sendAll(fd, "GET /status HTTP/1.1\r\nHost: tovekd\r\n\r\n"));
    auto r = readResponse(fd, buf, false, 5s);
    ASSERT_TRUE(r && r->status == 200) << i;
  }
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    int fd = dialUnix(d.sock());
    ASSERT_GE(fd, 0);
    sendAll(fd, "GET /status HTTP/1.1\r\nHost: tovekd\r\n\r\n");
    std::string buf;
    EXPECT_FALSE(readResponse(fd, buf, false, 5s));
    ::close(fd);
  }
  std::string err = d.stderrText();
  size_t first = err.find("msg=\"control socket connection limit reached\" limit=256");
  EXPECT_NE(first, std::string::npos) << err;
  EXPECT_EQ(err.find("connection limit reached", err.find('\n', first)), std::string::npos) << err;

  // Freed slots take new connections again.
  for (int i = 0; i < 10; ++i) ::close(fds[size_t(i)]);
  EXPECT_TRUE(eventually(
      [&] {
        auto r = request(d.sock(), "GET", "/status");
        return r && r->status == 200;
      },
      5s));
  for (size_t i = 10; i < fds.size(); ++i) ::close(fds[i]);
}

TEST_F(TovekdServer, TwoHundredConcurrentClientsAllGetAnswers) {
  constexpr int kClients = 200;
  std::vector<int> fds;
  for (int i = 0; i < kClients; ++i) {
    int fd = dialUnix(d.sock());
    ASSERT_GE(fd, 0) << i;
    fds.push_back(fd);
  }
  // Every connection is open before any sends, then all send at once.
  for (int fd : fds) ASSERT_TRUE(sendAll(fd, "GET /status HTTP/1.1\r\nHost: tovekd\r\n\r\n"));
  int ok = 0;
  for (int fd : fds) {
    std::string buf;
    auto r = readResponse(fd, buf, false, 10s);
    ok += r && r->status == 200;
    ::close(fd);
  }
  EXPECT_EQ(ok, kClients);
}

TEST_F(TovekdServer, ClientsThatVanishMidRequestLeaveNoTrace) {
  const std::string parts[] = {
      "GET /sta",
      "POST /room/join HTTP/1.1\r\nHost: tovekd\r\nContent-Length: 100\r\n\r\n{\"code\":",
      "POST /connect HTTP/1.1\r\nHost: tovekd\r\nContent-Length: 0\r\n\r\n",
      "GET /hold HTTP/1.1\r\nHost: tovekd\r\n\r\n",
  };
  for (int round = 0; round < 20; ++round) {
    for (const auto& p : parts) {
      int fd = dialUnix(d.sock());
      ASSERT_GE(fd, 0);
      sendAll(fd, p);
      // Half of them reset the connection instead of closing it.
      if (round % 2) {
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      ::close(fd);
    }
  }
}

TEST_F(TovekdServer, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
  int fd = dialUnix(d.sock());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(sendAll(fd,
                      "GET /status HTTP/1.1\r\nHost: tovekd\r\n\r\n"
                      "POST /room/join HTTP/1.1\r\nHost: tovekd\r\nContent-Length: 15\r\n\r\n{\"code\":\"bad\"}"
                      "GET /nothing HTTP/1.1\r\nHost: tovekd\r\n\r\n"
                      "POST /disconnect HTTP/1.1\r\nHost: tovekd\r\n\r\n"));
  std::string buf;
  int want[] = {200, 400, 404, 204};
  for (int w : want) {
    auto r = readResponse(fd, buf, false, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, w);
  }
  ::close(fd);
}

}  // namespace
}  // namespace tovek::tovekd::blackbox
