// A stand-in for the service's control socket in tests: a small HTTP/1.1 server on a Unix socket
// that answers each request with what the test's handler returns and records every request.
// GET requests whose answer is marked `hold` stay open (headers sent, no body) until released
// or the server stops. Each connection is served on its own thread; all are joined by the
// destructor.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovek::testing {

struct FakeRequest {
  std::string method;
  std::string path;
  std::string head;  // request line and headers
  std::string body;
};

struct FakeResponse {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  bool hold = false;  // keep the answer open until ReleaseHolds or the end of the server
};

class FakeTovekd {
 public:
  using Handler = std::function<FakeResponse(const FakeRequest&)>;

  FakeTovekd(std::string path, Handler handler) : path_(std::move(path)), handler_(std::move(handler)) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path_.copy(addr.sun_path, sizeof addr.sun_path - 1);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
    if (ok_) accepter_ = std::thread([this] { acceptLoop(); });
  }

  ~FakeTovekd() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (accepter_.joinable()) accepter_.join();
    std::list<std::thread> conns;
    {
      std::lock_guard lk(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
    if (fd_ >= 0) ::close(fd_);
    ::unlink(path_.c_str());
  }

  bool ok() const { return ok_; }

  std::vector<FakeRequest> requests() const {
    std::lock_guard lk(mu_);
    return requests_;
  }

  size_t count(const std::string& method, const std::string& path) const {
    std::lock_guard lk(mu_);
    size_t n = 0;
    for (auto& r : requests_) n += r.method == method && r.path == path;
    return n;
  }

  // Ends every open hold answer (the client sees the body end normally).
  void ReleaseHolds() {
    {
      std::lock_guard lk(mu_);
      ++holdGeneration_;
    }
    cv_.notify_all();
  }

  // Waits until `pred` holds, up to `limit`.
  template <class Pred>
  static bool WaitUntil(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

 private:
  void acceptLoop() {
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (stopping_) return;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  bool stopping() {
    std::lock_guard lk(mu_);
    return stopping_;
  }

  // Reads until `want` bytes are buffered or the peer closes; false on close or stop.
  bool readMore(int c, std::string& buf) {
    for (;;) {
      if (stopping()) return false;
      pollfd p{c, POLLIN, 0};
      int r = ::poll(&p, 1, 20);
      if (r == 0) continue;
      char tmp[4096];
      ssize_t n = ::read(c, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
  }

  void writeAll(int c, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(c, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  void serve(int c) {
    std::string buf;
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore(c, buf)) return (void)::close(c);
    }
    FakeRequest req;
    req.head = buf.substr(0, headEnd);
    size_t sp1 = req.head.find(' '), sp2 = req.head.find(' ', sp1 + 1);
    req.method = req.head.substr(0, sp1);
    req.path = req.head.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t length = 0;
    for (std::string key : {"Content-Length: ", "content-length: "}) {
      if (auto at = req.head.find(key); at != std::string::npos) length = std::stoul(req.head.substr(at + key.size()));
    }
    while (buf.size() < headEnd + 4 + length) {
      if (!readMore(c, buf)) return (void)::close(c);
    }
    req.body = buf.substr(headEnd + 4, length);
    uint64_t gen;  // holds end at the first release after the request arrived
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
      gen = holdGeneration_;
    }
    FakeResponse res = handler_(req);
    std::string line = "HTTP/1.1 " + std::to_string(res.status) + " " + res.reason + "\r\n";
    if (res.hold) {
      writeAll(c, line + "Transfer-Encoding: chunked\r\n\r\n");
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || holdGeneration_ != gen; });
      bool stop = stopping_;
      lk.unlock();
      if (!stop) writeAll(c, "0\r\n\r\n");
    } else {
      writeAll(c, line + "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n\r\n" +
                      res.body);
    }
    ::close(c);
  }

  std::string path_;
  Handler handler_;
  int fd_ = -1;
  bool ok_ = false;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;             // guarded by mu_
  uint64_t holdGeneration_ = 0;       // guarded by mu_
  std::vector<FakeRequest> requests_; // guarded by mu_
  std::list<std::thread> conns_;      // guarded by mu_
  std::thread accepter_;
};

}  // namespace tovek::testing
