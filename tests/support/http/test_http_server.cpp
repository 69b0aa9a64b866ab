/*
 * Serves loopback connections with Boost.Asio and Beast: the accept loop starts one session per
 * connection, which reads a request, records it, asks the handler for an answer and writes it
 * back. The callbacks run on the one thread that runs the io_context, and each pending one holds a
 * shared_ptr to its session, so a session is released once it starts no further operation. Test
 * threads read the request list and connection count, which is why a mutex guards those two.
 */
#include "support/http/test_http_server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tovek::testing {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

struct TestHTTPServer::impl {
  explicit impl(TestHandler h) : handler(std::move(h)) {}

  // Declared first so that it is destroyed last: the acceptor and the sockets of parked sessions
  // refer to it.
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<net::ssl::context> tls;
  TestHandler handler;
  uint16_t port = 0;
  std::thread thread;

  mutable std::mutex mu;
  std::vector<TestRequest> requests;          // guarded by mu
  int connections = 0;                        // guarded by mu
  std::vector<std::shared_ptr<void>> parked;  // I/O thread only: sessions left hanging

  void accept();
};

namespace {

template <class Stream>
class session : public std::enable_shared_from_this<session<Stream>> {
 public:
  template <class... Args>
  session(TestHTTPServer::impl& srv, Args&&... args) : srv_(srv), stream_(std::forward<Args>(args)...) {}

  void start() {
    // Chosen at compile time because a plain tcp_stream has no async_handshake. A failed handshake
    // starts no read, which drops the session.
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      stream_.async_handshake(net::ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->read();
      });
    } else {
      read();
    }
  }

 private:
  void read() {
    // Clears the previous request on a kept-alive connection. buf_ is kept, since it may already
    // hold the first bytes of the next one.
    req_ = {};
    http::async_read(stream_, buf_, req_,
                     [self = this->shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec) return;
    TestRequest r;
    r.method = std::string(req_.method_string());
    r.target = std::string(req_.target());
    for (const auto& f : req_) {
      std::string name(f.name_string());
      std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
      // A repeated header keeps its last value: X-A: 1 followed by X-A: 2 is recorded as x-a = 2.
      r.headers[name] = std::string(f.value());
    }
    r.body = req_.body();
    {
      // Recorded before the handler runs, so hanging requests count too. The lock ends with this
      // block, so a handler may call Requests() itself.
      std::lock_guard lk(srv_.mu);
      srv_.requests.push_back(r);
    }
    TestResponse a = srv_.handler(r);
    if (a.hang) {
      // Without this reference the session would end with the callback and its socket would close.
      srv_.parked.push_back(this->shared_from_this());
      return;
    }
    res_ = {};
    res_.version(req_.version());
    res_.result(static_cast<unsigned>(a.status));
    res_.set(http::field::content_type, a.contentType);
    res_.body() = std::move(a.body);
    res_.keep_alive(req_.keep_alive());
    res_.prepare_payload();
    http::async_write(stream_, res_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      if (!ec && self->res_.keep_alive()) self->read();
    });
  }

  TestHTTPServer::impl& srv_;
  Stream stream_;
  beast::flat_buffer buf_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
};

}  // namespace

void TestHTTPServer::impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket sock) {
    if (ec) return;  // closed
    {
      std::lock_guard lk(mu);
      ++connections;
    }
    if (tls) {
      std::make_shared<session<beast::ssl_stream<beast::tcp_stream>>>(*this, std::move(sock), *tls)->start();
    } else {
      std::make_shared<session<beast::tcp_stream>>(*this, std::move(sock))->start();
    }
    accept();
  });
}

TestHTTPServer::TestHTTPServer(TestHandler handler, std::optional<TestTLSFiles> tls)
    : impl_(std::make_unique<impl>(std::move(handler))) {
  if (tls) {
    impl_->tls.emplace(net::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->certChain);
    impl_->tls->use_private_key_file(tls->key, net::ssl::context::pem);
  }
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queued before the thread starts, since run() returns at once when it has no work.
  impl_->accept();
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

TestHTTPServer::~TestHTTPServer() {
  // Makes run() return without waiting for pending reads; the thread must be joined before impl_
  // is freed.
  impl_->ioc.stop();
  impl_->thread.join();
}

uint16_t TestHTTPServer::Port() const { return impl_->port; }

std::string TestHTTPServer::URL() const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::vector<TestRequest> TestHTTPServer::Requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

int TestHTTPServer::Connections() const {
  std::lock_guard lk(impl_->mu);
  return impl_->connections;
}

}  // namespace tovek::testing
