// A small HTTP/1.1 server for tests, on 127.0.0.1 and a free port, plain or TLS.
//
// Every request goes to one handler function that returns the answer; the server records the
// requests it saw. One I/O thread serves all connections (keep-alive included), so a handler
// must not block; an answer marked `hang` is never sent, which keeps the client waiting until it
// gives up or the server stops. The destructor stops the thread and closes every connection.
//
//   TestHTTPServer srv([](const TestRequest& r) { return TestResponse{200, R"({"ok":true})"}; });
//   std::string url = srv.URL() + "/v1/peers";
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovek::testing {

struct TestRequest {
  std::string method;
  std::string target;                         // path and query, as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct TestResponse {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  bool hang = false;  // send nothing, keep the connection open

  static TestResponse Hang() {
    TestResponse r;
    r.hang = true;
    return r;
  }
};

using TestHandler = std::function<TestResponse(const TestRequest&)>;

// PEM files of the server's certificate chain and private key.
struct TestTLSFiles {
  std::string certChain;
  std::string key;
};

class TestHTTPServer {
 public:
  explicit TestHTTPServer(TestHandler handler, std::optional<TestTLSFiles> tls = std::nullopt);
  ~TestHTTPServer();
  TestHTTPServer(const TestHTTPServer&) = delete;
  TestHTTPServer& operator=(const TestHTTPServer&) = delete;

  uint16_t Port() const;
  // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT".
  std::string URL() const;
  // Every request handled so far, in arrival order.
  std::vector<TestRequest> Requests() const;
  // Number of TCP connections accepted so far.
  int Connections() const;

  struct impl;  // the I/O thread's state; public only so the connection code can name it

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace tovek::testing
