// Black-box tests of the `tovekd` program: command line, state file, lifetime and the control
// socket's routes, against the real binary with its socket handed over by activation.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <regex>

#include "common/api.h"
#include "tovekd/harness.h"

namespace tovek::tovekd::blackbox {
namespace {

// Compared byte for byte with the program's error output, including the tab after four spaces, so
// a new flag or a changed default must be entered here too.
constexpr const char* kUsage =
    "usage: tovekd [flags] [install|stop|uninstall]\n"
    "  -idle-exit duration\n"
    "    \texit after this long without the app attached, 0 keeps running (default 30s)\n"
    "  -state string\n"
    "    \tdirectory for keys, tokens and logs (default \"/var/lib/tovek\")\n";

// The body the control socket sends with a refusal: one JSON object and a newline. Going through
// MarshalJSON escapes quotes inside the message, as in the room code error.
std::string errorBody(const std::string& msg) { return MarshalJSON(api::ToJSON(api::ErrorBody{msg})) + "\n"; }

// The host name is pasted in without JSON escaping, so the result matches only on a machine whose
// name needs none.
std::string signedOutStatus() {
  return R"({"phase":"logged_out","name":")" + hostName() +
         R"(","name_is_default":true,"peers":[],"broadcasts_forwarded":0})" + "\n";
}

// Help exits with 0 and a bad flag with 2, both with the usage on the error stream. Comparing the
// whole stream also shows that nothing else is logged and that the reason comes before the usage.
TEST(TovekdCommandLine, HelpAndBadFlagsPrintTheUsage) {
  struct Case { std::vector<std::string> args; int status; std::string err; };
  const Case cases[] = {
      {{"-h"}, 0, kUsage},
      {{"--help"}, 0, kUsage},
      {{"-verbose"}, 2, std::string("flag provided but not defined: -verbose\n") + kUsage},
      {{"-idle-exit", "later"}, 2, std::string("invalid value \"later\" for flag -idle-exit: parse error\n") + kUsage},
      {{"-state"}, 2, std::string("flag needs an argument: -state\n") + kUsage},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1);
    TempDir dir;
    auto r = runToExit(dir, cases[i].args);
    EXPECT_EQ(r.status, cases[i].status);
    EXPECT_EQ(r.err, cases[i].err);
  }
}

// A known word and a made-up one get the same answer. The word is refused before the directory
// given by -state is created, so a mistaken command leaves nothing behind.
TEST(TovekdCommandLine, PositionalWordFailsWithoutTouchingTheStateDirectory) {
  for (const char* word : {"install", "stop", "uninstall", "frobnicate"}) {
    SCOPED_TRACE(word);
    TempDir dir;
    auto r = runToExit(dir, {"-state", dir / "state", word});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, std::string(word) + ": use packaging/tovekd.service with systemd on Linux\n");
    EXPECT_FALSE(exists(dir / "state"));
  }
}

TEST(TovekdStateFile, FirstStartWritesOnlyADeviceIDPrivately) {
  TempDir dir;
  std::string state = dir / "state";
  // An idle time of 0 turns the idle exit off, so the service stays up until the test signals it.
  Daemon d(dir, {"-state", state, "-idle-exit", "0"});
  ASSERT_TRUE(d.ready());
  std::string text = readFile(state + "/state.json");
  // The pattern must match the whole file, so a further key written at first start, even an empty
  // one, would fail.
  EXPECT_TRUE(std::regex_match(text, std::regex("\\{\n  \"device_id\": \"[0-9a-f]{32}\"\n\\}"))) << text;
  EXPECT_EQ(fileMode(state + "/state.json"), 0600u);
  EXPECT_EQ(fileMode(state), 0700u);
  EXPECT_EQ(fileMode(state + "/tovekd.log"), 0600u);
  // The activated socket is the service manager's: its mode stays as it was made.
  unsigned sockMode = fileMode(d.sock());
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(10s), 0);
  // The socket file must also still be there after the service has stopped, since the next start
  // uses the same path.
  EXPECT_EQ(fileMode(d.sock()), sockMode);

  // A second start keeps the device ID.
  Daemon again(dir, {"-state", state, "-idle-exit", "0"});
  // Reuses the directory only after the first process has been waited for, so the two never share
  // it while running.
  ASSERT_TRUE(again.ready());
  EXPECT_EQ(readFile(state + "/state.json"), text);
  std::string log = readFile(state + "/tovekd.log");
  EXPECT_NE(log.find("level=INFO msg=\"tovekd listening for the UI\""), std::string::npos) << log;
}

// The expected causes hold \" where the message has a plain quote, because the log line puts the
// error in quotes and escapes those inside. Each cause is only the start of the message, which
// leaves the parser's wording after it open.
TEST(TovekdStateFile, UnreadableStateStopsTheServiceAndIsLeftAlone) {
  struct Case { const char* content; const char* cause; };
  const Case cases[] = {
      {"{\"device_id\": ", "load state: json: "},
      {"[1,2]", "load state: json: cannot unmarshal array into State"},
      {"{\"token\": {\"expiry\": \"soon\"}}", "load state: parsing time \\\"soon\\\""},
      {"{\"device_id\": \"feedface\"} trailing", "load state: json: invalid character \\\"t\\\" after top-level value"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1);
    TempDir dir;
    std::string state = dir / "state";
    ::mkdir(state.c_str(), 0700);
    writeFile(state + "/state.json", cases[i].content);
    // Runs with the default idle time. The expected status of 1 tells a refusal apart from an idle
    // exit, which ends with 0.
    auto r = runToExit(dir, {"-state", state});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("level=ERROR msg=\"tovekd stopped\" err=\"" + std::string(cases[i].cause)), std::string::npos)
        << r.err;
    // Overwriting a file it cannot parse would lose the device ID and key for good, so the service
    // must leave the text exactly as found.
    EXPECT_EQ(readFile(state + "/state.json"), cases[i].content);
    EXPECT_NE(readFile(state + "/tovekd.log").find("tovekd stopped"), std::string::npos);
  }
}

// The clock starts before the process does, so the time measured covers start-up plus the full
// second of idling. That makes 1s a firm lower bound, while the 4s limit leaves room for a slow
// start.
TEST(TovekdLifetime, ExitsAfterTheIdleTimeoutWithoutAnApp) {
  TempDir dir;
  auto start = std::chrono::steady_clock::now();
  Daemon d(dir, {"-state", dir / "state", "-idle-exit", "1s"});
  EXPECT_EQ(d.wait(10s), 0);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 4s);
  EXPECT_NE(d.stderrText().find("msg=\"no app attached, exiting\" idle=1s"), std::string::npos) << d.stderrText();
}

// Two clients hold the service open with an idle time of 1s. It must outlive that time while both
// hold, and again after one leaves; only when the second leaves may the countdown begin.
TEST(TovekdLifetime, HoldsKeepItRunningAndTheLastReleaseStartsTheCountdown) {
  TempDir dir;
  Daemon d(dir, {"-state", dir / "state", "-idle-exit", "1s"});
  ASSERT_TRUE(d.ready());
  int a = dialUnix(d.sock());
  int b = dialUnix(d.sock());
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  const std::string hold = "GET /hold HTTP/1.1\r\nHost: tovekd\r\n\r\n";
  ASSERT_TRUE(sendAll(a, hold));
  ASSERT_TRUE(sendAll(b, hold));
  std::string bufA, bufB;
  // The headers arrive at once; the body stays open.
  int fds[] = {a, b};
  std::string* bufs[] = {&bufA, &bufB};
  // Polls without blocking, every 10 ms for at most 5 s per client, until the blank line that ends
  // the headers. Reading to the end of the answer would hang, since a hold's body stays open.
  for (int k = 0; k < 2; ++k) {
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (bufs[k]->find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      char tmp[512];
      ssize_t n = ::recv(fds[k], tmp, sizeof tmp, MSG_DONTWAIT);
      if (n > 0) bufs[k]->append(tmp, size_t(n));
      usleep(10000);
    }
    // rfind with position 0 tests for a prefix without searching the rest.
    EXPECT_EQ(bufs[k]->rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << *bufs[k];
  }
  // Well past the idle timeout, with holds open, it keeps answering.
  usleep(2'200'000);
  // 2.2 s have passed, more than twice the idle time, so a countdown running since the start would
  // have ended the process by now.
  EXPECT_TRUE(d.running());
  ::close(a);
  // Another 1.5 s with one client left. A countdown begun by the first release would run out
  // within this wait.
  usleep(1'500'000);
  EXPECT_TRUE(d.running()) << "one app still holds";
  // Taken before the close, so the measured time cannot be shorter than the countdown it causes.
  // The 900ms bound leaves a little slack below the 1s setting.
  auto released = std::chrono::steady_clock::now();
  ::close(b);
  EXPECT_EQ(d.wait(10s), 0);
  auto took = std::chrono::steady_clock::now() - released;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 3500ms);
}

// An open hold must not keep the service from stopping, and its client must get a complete answer
// instead of a dropped connection.
TEST(TovekdLifetime, SigtermEndsOpenHoldsAndExitsZero) {
  TempDir dir;
  Daemon d(dir, {"-state", dir / "state", "-idle-exit", "0"});
  ASSERT_TRUE(d.ready());
  int fd = dialUnix(d.sock());
  ASSERT_TRUE(sendAll(fd, "GET /hold HTTP/1.1\r\nHost: tovekd\r\n\r\n"));
  // Shows that the service answers other clients while a hold is open. The pause after it gives
  // the hold request time to be taken up, as its own answer is not read until after the signal.
  ASSERT_TRUE(eventually([&] { return request(d.sock(), "GET", "/status").has_value(); }, 5s));
  usleep(200'000);
  d.signal(SIGTERM);
  // The hold answer ends properly: headers, then the empty chunked body.
  std::string buf;
  // Returns a result only if the answer can be read as a whole, so the hold must have sent its
  // closing chunk before the process went away.
  auto r = readResponse(fd, buf, false, 5s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers["transfer-encoding"], "chunked");
  EXPECT_EQ(r->body, "");
  ::close(fd);
  EXPECT_EQ(d.wait(5s), 0);
  EXPECT_EQ(d.stderrText().find("level=ERROR"), std::string::npos) << d.stderrText();
}

// Gives each test its own directory and its own running service, signed out and without idle exit,
// so what one test stores cannot reach another. The stop is part of every test: after the body,
// the service must still exit with 0.
class TovekdControl : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(d.ready()); }
  // Runs even when SetUp fails, so its message then carries the error output of a service that did
  // not come up.
  void TearDown() override {
    d.signal(SIGTERM);
    EXPECT_EQ(d.wait(10s), 0) << d.stderrText();
  }
  TempDir dir;
  // Must stay declared after dir: members are built in order and destroyed in reverse, so the
  // directory exists before the service starts and is removed after it is gone.
  Daemon d{dir, {"-state", dir / "state", "-idle-exit", "0"}};
};

// An exact comparison, so a field that should appear only when signed in, or a missing empty peer
// list, shows up here.
TEST_F(TovekdControl, SignedOutStatusIsExactlyTheMinimalRecord) {
  auto r = request(d.sock(), "GET", "/status");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers["content-type"], "application/json");
  EXPECT_EQ(r->body, signedOutStatus());
}

// An empty allow and a null body mean that the value is not checked. A known path with a wrong
// method gives 405 and lists the methods it takes, while /room is unknown although longer paths
// begin with it. A query string plays no part in choosing the route.
TEST_F(TovekdControl, UnknownPathsAndMethodsGetPlainAnswers) {
  struct Case { const char* method; const char* path; int status; const char* allow; const char* body; };
  const Case cases[] = {
      {"GET", "/nothing", 404, "", "404 page not found\n"},
      {"POST", "/status", 405, "GET, HEAD", "Method Not Allowed\n"},
      {"DELETE", "/hold", 405, "GET, HEAD", "Method Not Allowed\n"},
      {"GET", "/login", 405, "POST", "Method Not Allowed\n"},
      {"PUT", "/room/join", 405, "POST", "Method Not Allowed\n"},
      {"GET", "/room", 404, "", "404 page not found\n"},
      {"GET", "/status?verbose=1", 200, "", nullptr},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1);
    auto r = request(d.sock(), cases[i].method, cases[i].path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, cases[i].status);
    if (*cases[i].allow) {
      EXPECT_EQ(r->headers["allow"], cases[i].allow);
    }
    if (cases[i].body) {
      EXPECT_EQ(r->body, cases[i].body);
      EXPECT_EQ(r->headers["content-type"], "text/plain; charset=utf-8");
    }
  }
  // HEAD must announce the length of the body that GET would send, yet send none.
  auto head = rawExchange(d.sock(), "HEAD /status HTTP/1.1\r\nHost: tovekd\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->headers["content-length"], std::to_string(signedOutStatus().size()));
  EXPECT_EQ(head->body, "");
}

// The service is signed out, so an operation that ran would answer with its own error. Getting
// "invalid request body" instead shows that the body was checked first.
TEST_F(TovekdControl, BadBodiesAreRefusedBeforeTheOperation) {
  const std::string invalid = "{\"error\":\"invalid request body\"}\n";
  // The object is 16 bytes long and 262144 - 16 spaces fill it up to exactly the limit. The room
  // code error expected for it proves that it was decoded and handed on.
  std::string big = "{\"code\":\"hello\"}" + std::string(262144 - 16, ' ');
  ASSERT_EQ(big.size(), 262144u);
  struct Case { const char* path; std::string body; std::string want; };
  const Case cases[] = {
      {"/room/join", "{", invalid},
      {"/room/join", "", invalid},
      {"/room/join", "{\"code\":5}", invalid},
      {"/name", "[\"x\"]", invalid},
      {"/login", "{\"oidc\":\"x\"}", invalid},
      {"/login", "{\"expiry\":\"tomorrow\"}", invalid},
      {"/room/create", "nul", invalid},
      {"/login", "{\"id_token\":\"" + std::string(300000, 'a') + "\"}", invalid},
      // Exactly at the limit is still read, and decoding stops after the first value.
      {"/room/join", big, "{\"error\":\"\\\"hello\\\" is not a room code, they look like K7QM-X2PA\"}\n"},
      {"/room/join", "{\"code\":\"hello\"} {{{", "{\"error\":\"\\\"hello\\\" is not a room code, they look like K7QM-X2PA\"}\n"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1);
    auto r = request(d.sock(), "POST", cases[i].path, cases[i].body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->headers["content-type"], "application/json");
    EXPECT_EQ(r->body, cases[i].want);
  }
  // A chunked body over the limit is cut off as it streams in.
  std::string chunked = "POST /login HTTP/1.1\r\nHost: tovekd\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The chunk size is hexadecimal, 10000 being 65536 bytes. Four chunks add up to exactly 262144,
  // so the fifth crosses the limit. No Content-Length announces the total, so it shows only as the
  // data arrives.
  for (int k = 0; k < 5; ++k) chunked += "10000\r\n" + std::string(65536, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  auto r = rawExchange(d.sock(), chunked);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, invalid);
}

// The cases share one service and run in order, so the name change that succeeds comes last. They
// also fix which check comes first: a malformed room code is reported before the missing sign-in,
// while "k7qm x2pa" passes as a code despite its case and space. For a login, the server URL is
// judged before the tokens.
TEST_F(TovekdControl, CommandsAnswerAsASignedOutService) {
  const std::string u32 = [] {
    std::string s;
    for (int k = 0; k < 32; ++k) s += "\xC3\xBC";
    return s;
  }();
  struct Case { const char* path; std::string body; int status; std::string error; };
  const Case cases[] = {
      {"/connect", "", 400, "not signed in"},
      {"/disconnect", "", 204, ""},
      {"/logout", "", 204, ""},
      {"/room/create", "{\"name\":\"x\"}", 400, "not signed in"},
      {"/room/join", "{\"code\":\"hello\"}", 400, "\"hello\" is not a room code, they look like K7QM-X2PA"},
      {"/room/join", "{\"code\":\"k7qm x2pa\"}", 400, "not signed in"},
      {"/room/leave", "ignored", 400, "not signed in"},
      {"/name", "{\"name\":\"" + u32 + "\\u00fc\"}", 400, "names can be at most 32 characters"},
      {"/name", "{\"name\":\"me@example.com\"}", 400, "names can't contain @"},
      {"/login", "{\"server_url\":\"http://coord.example\",\"refresh_token\":\"r\",\"id_token\":\"i\"}", 400,
       "server URL must use https"},
      {"/login", "{\"server_url\":\"coord.example\"}", 400, "invalid server URL \"coord.example\""},
      {"/login", "{\"server_url\":\"https://coord.example\",\"refresh_token\":\"r\"}", 400,
       "sign-in did not return a refresh token and ID token, check the offline_access scope"},
      {"/name", "{\"name\":\"" + u32 + "\"}", 204, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1);
    auto r = request(d.sock(), "POST", cases[i].path, cases[i].body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, cases[i].status);
    // Success here is 204, which carries no body, so anything sent along with it is an error.
    if (cases[i].status == 400) {
      EXPECT_EQ(r->body, errorBody(cases[i].error));
    } else {
      EXPECT_EQ(r->body, "");
    }
  }
}

// Each case overwrites the name left by the one before, so the second also shows that a blank name
// clears "Alice" and brings back the host name. Its tab is sent as a JSON escape, which means
// trimming has to work on the decoded text.
TEST_F(TovekdControl, DisplayNameIsTrimmedStoredAndShown) {
  struct Case { const char* sent; const char* stored; std::string shown; bool isDefault; };
  const Case cases[] = {
      {"  Alice  ", "Alice", "Alice", false},
      {"\\t ", "", hostName(), true},
      {"Bob \u00e9", "Bob \xC3\xA9", "Bob \xC3\xA9", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1);
    auto r = request(d.sock(), "POST", "/name", std::string("{\"name\":\"") + cases[i].sent + "\"}");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 204);
    auto st = request(d.sock(), "GET", "/status");
    ASSERT_TRUE(st);
    auto j = ParseJSON(st->body);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["name"], cases[i].shown);
    EXPECT_EQ((*j)["name_is_default"], cases[i].isDefault);
    // Read after the answer has come back, so the name must be on disk by then and not merely in
    // memory.
    auto file = ParseJSON(readFile(dir / "state/state.json"));
    ASSERT_TRUE(file);
    // A missing display_name reads as empty here, so the blank case holds whether the key is left
    // out or written empty.
    EXPECT_EQ(file->value("display_name", ""), cases[i].stored);
    EXPECT_EQ(fileMode(dir / "state/state.json"), 0600u);
  }
}

}  // namespace
}  // namespace tovek::tovekd::blackbox
