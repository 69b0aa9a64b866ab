/*
 * Runs the client against a fake service on a Unix socket and checks both directions: the exact
 * requests it sends, and how answers turn into values or errors. Each test scripts the answers in
 * a handler, which the fake runs on its connection threads, and reads back the recorded requests
 * afterwards. The hold test also depends on order: it waits until the fake has recorded the
 * request before ending it.
 */
#include "tovek/client/client.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "tovek/fake_tovekd.h"

namespace tovek::ipc {
namespace {

using testing::FakeRequest;
using testing::FakeResponse;
using testing::FakeTovekd;

// The process ID keeps parallel runs apart. Within one run the same name gives the same path, and
// names stay short because a Unix socket address has room for only about a hundred bytes.
std::string tempSocket(const char* name) {
  auto dir = std::filesystem::temp_directory_path() / ("tovek-client-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

TEST(Client, MapsAnswersToErrors) {
  struct Case {
    int status;
    std::string reason;
    std::string body;
    std::string want;  // "" for success
  };
  // A non-empty "error" string in a JSON body becomes the message unchanged. An empty one, an
  // empty body or text that is not JSON falls back to the status code and its name. The last case
  // sends no reason phrase, so the name has to come from the code itself.
  const Case cases[] = {
      {204, "No Content", "", ""},
      {400, "Bad Request", R"({"error":"\"hello\" is not a room code, they look like K7QM-X2PA"})" "\n",
       R"("hello" is not a room code, they look like K7QM-X2PA)"},
      {400, "Bad Request", R"({"error":"not signed in"})", "not signed in"},
      {502, "Bad Gateway", "", "tovekd: 502 Bad Gateway"},
      {400, "Bad Request", R"({"error":""})", "tovekd: 400 Bad Request"},
      {404, "Not Found", "404 page not found\n", "tovekd: 404 Not Found"},
      {500, "Internal Server Error", "{not json", "tovekd: 500 Internal Server Error"},
      {503, "", "", "tovekd: 503 Service Unavailable"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(::testing::Message() << "case " << i + 1);
    const Case& c = cases[i];
    std::string path = tempSocket("map.sock");
    // The handler borrows the current case and the path is reused, which works because the server
    // is destroyed, and its socket file removed, at the end of each round.
    FakeTovekd server(path, [&](const FakeRequest&) { return FakeResponse{c.status, c.reason, c.body}; });
    ASSERT_TRUE(server.ok());
    Client client(path);
    Error err = client.Connect(Context::Background());
    EXPECT_EQ(err.Message(), c.want);
  }
}

TEST(Client, SendsBareJsonRequestsAndDecodesAnswers) {
  std::string path = tempSocket("shape.sock");
  FakeTovekd server(path, [](const FakeRequest& r) {
    if (r.path == "/status") {
      // The unknown "future_key" checks that fields added to the service later do not break
      // decoding.
      return FakeResponse{200, "OK",
                          R"({"phase":"connected","name":"Ada","name_is_default":false,"room":{"code":"K7QM-X2PA",)"
                          R"("name":"Friday"},"peers":[{"name":"Bo","online":true,"rtt":12900000,"path":"relay"}],)"
                          R"("broadcasts_forwarded":7,"future_key":1})"};
    }
    if (r.path == "/room/create") return FakeResponse{200, "OK", R"({"code":"ABCD-EFGH","name":"x"})"};
    return FakeResponse{204, "No Content", ""};
  });
  ASSERT_TRUE(server.ok());
  Client client(path);

  Status st;
  ASSERT_FALSE(client.Get(Context::Background(), "/status", st));
  EXPECT_EQ(st.Phase, Phase::Connected);
  EXPECT_EQ(st.Name, "Ada");
  ASSERT_TRUE(st.Room.has_value());
  EXPECT_EQ(st.Room->Code, "K7QM-X2PA");
  ASSERT_EQ(st.Peers.size(), 1u);
  EXPECT_EQ(st.Peers[0].Path, "relay");
  EXPECT_EQ(st.BroadcastsForwarded, 7u);

  // The code is sent as typed, with its blank and lower case; the body check below expects exactly
  // that text plus a newline.
  ASSERT_FALSE(client.Post(Context::Background(), "/room/join", JoinRoomRequest{"k7qm x2pa"}));
  api::RoomInfo room;
  ASSERT_FALSE(client.Post(Context::Background(), "/room/create", api::CreateRoomRequest{""}, room));
  EXPECT_EQ(room.Code, "ABCD-EFGH");
  ASSERT_FALSE(client.Disconnect(Context::Background()));

  // The calls above run one after another, so the indexes follow their order: status, join,
  // create, disconnect.
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].path, "/room/join");
  EXPECT_EQ(reqs[1].body, "{\"code\":\"k7qm x2pa\"}\n");
  EXPECT_EQ(reqs[3].path, "/disconnect");
  EXPECT_EQ(reqs[3].body, "");
  for (auto& r : reqs) {
    SCOPED_TRACE(r.path);
    EXPECT_NE(r.head.find("\r\nHost: tovekd"), std::string::npos);
    EXPECT_EQ(r.head.find("Content-Type"), std::string::npos);
    EXPECT_EQ(r.head.find("Accept"), std::string::npos);
  }
}

TEST(Client, ReportsAnUnreachableService) {
  std::string path = tempSocket("absent.sock");
  // A leftover socket file would make connect fail with "connection refused" instead of the
  // missing-file error expected here.
  std::filesystem::remove(path);
  Client client(path);
  Status st;
  Error err = client.Get(Context::Background(), "/status", st);
  EXPECT_EQ(err.Message(), "GET \"http://tovekd/status\": connect " + path + ": no such file or directory");
  EXPECT_TRUE(client.Hold(Context::Background()));
}

TEST(Client, HoldLastsUntilTheAnswerEndsOrTheContextIsCancelled) {
  std::string path = tempSocket("hold.sock");
  FakeTovekd server(path, [](const FakeRequest& r) {
    if (r.path == "/hold") return FakeResponse{200, "OK", "", true};
    return FakeResponse{503, "Service Unavailable", ""};
  });
  ASSERT_TRUE(server.ok());
  Client client(path);

  // The service ends the answer: a normal end.
  Error ended = Error::New("still running");
  // The error set beforehand makes the later check fail unless Hold really returns success.
  std::thread t([&] { ended = client.Hold(Context::Background()); });
  // A hold ends at the first release after its request was recorded, so releasing before this
  // point would leave the thread waiting.
  ASSERT_TRUE(FakeTovekd::WaitUntil([&] { return server.count("GET", "/hold") == 1; }));
  server.ReleaseHolds();
  t.join();
  EXPECT_FALSE(ended) << ended.Message();

  // The app closes: cancelling ends the wait at once, long before any poll tick.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::atomic<bool> done{false};
  std::thread t2([&, ctx = ctx] {
    (void)client.Hold(ctx);
    done = true;
  });
  // The count is two because the first hold is still in the record.
  ASSERT_TRUE(FakeTovekd::WaitUntil([&] { return server.count("GET", "/hold") == 2; }));
  auto start = std::chrono::steady_clock::now();
  cancel();
  t2.join();
  EXPECT_TRUE(done);
  // Far below the transfer loop's 10 s poll backstop: the cancel woke it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

// The body "busy" is not JSON, so the message is built from the status. The answer is not marked
// as held, so Hold returns without a release.
TEST(Client, HoldRefusedNamesTheStatus) {
  std::string path = tempSocket("refused.sock");
  FakeTovekd server(path, [](const FakeRequest&) { return FakeResponse{503, "Service Unavailable", "busy"}; });
  ASSERT_TRUE(server.ok());
  EXPECT_EQ(Client(path).Hold(Context::Background()).Message(), "tovekd: 503 Service Unavailable");
}

}  // namespace
}  // namespace tovek::ipc
