/*
 * Accepts connections and runs one `session` for each, a chain of asynchronous steps: read,
 * answer, write, then read again or close. Every pending step holds a shared pointer to its
 * session, so a session lives as long as something is outstanding and its destructor closes the
 * socket. Each connection has its own strand, so its handlers do not overlap although several
 * threads run the I/O context. Worker threads compute answers and post them back to that strand.
 * Two counters in `impl` link the sessions to the server: one bounds connections, the other tells
 * `Stop` what is still unanswered.
 */
#include "coord/http_server.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <array>
#include <charconv>
#include <optional>

namespace tovek::coord {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

namespace {

constexpr size_t kMaxHeaderBytes = 16 * 1024;
// Bounds what `drain` reads from a client after the last answer.
constexpr size_t kMaxDrainBytes = 1 << 20;

}  // namespace

// State shared by the acceptor, the sessions and the owner's thread. The counters and the stop
// flag are atomic because more than one thread touches them.
struct HttpServer::impl {
  impl(const Config& c, Service& s, WorkerPool& p, Logger l)
      : cfg(c), svc(s), pool(p), log(std::move(l)), tls(ssl::context::tls_server), acceptor(ioc) {}

  // Declared so that the I/O context (whose destruction destroys the sessions still queued in
  // it) goes before the TLS context and the counters the sessions use.
  const Config& cfg;
  Service& svc;
  WorkerPool& pool;
  const Logger log;
  // Raised in `accept`, lowered by the session's destructor, or by `accept` itself when it turns
  // the connection away.
  std::atomic<size_t> connections{0};
  std::atomic<size_t> inFlight{0};  // requests read and not yet answered
  std::atomic<bool> stopping{false};
  bool useTLS = false;
  ssl::context tls;
  net::io_context ioc;
  // Keeps `ioc.run()` from returning when nothing is pending; `Stop` releases it.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work;
  tcp::acceptor acceptor;
  std::vector<std::thread> threads;

  void accept();
};

namespace {

// One connection, plain or TLS according to `Stream`. It must be owned by a shared pointer before
// `Start`, since the handlers call `shared_from_this`.
template <class Stream>
class session : public std::enable_shared_from_this<session<Stream>> {
 public:
  session(HttpServer::impl& s, Stream stream) : s_(s), stream_(std::move(stream)) {}
  ~session() { --s_.connections; }

  void Start() {
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      read();
    } else {
      // A peer that connects and never finishes the handshake is dropped at this limit.
      beast::get_lowest_layer(stream_).expires_after(s_.cfg.requestTimeout);
      stream_.async_handshake(ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (!ec) self->read();
                              });
    }
  }

 private:
  void read() {
    // A Beast parser serves a single message, so each request gets a new one. `buf_` is kept,
    // because it may already hold the first bytes of the next request.
    parser_.emplace();
    parser_->header_limit(kMaxHeaderBytes);
    parser_->body_limit(s_.cfg.maxBodyBytes);
    // The idle wait for the next request on a kept connection, then the whole request.
    beast::get_lowest_layer(stream_).expires_after(first_ ? s_.cfg.requestTimeout : s_.cfg.idleTimeout);
    // With the defaults, a new connection has 15 seconds to deliver its first request and each
    // later wait gets 60.
    first_ = false;
    http::async_read(stream_, buf_, *parser_, [self = this->shared_from_this()](beast::error_code ec, size_t) {
      self->onRead(ec);
    });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::body_limit) return fail(413, "request body too large");
    if (ec == http::error::header_limit) return fail(431, "request header too large");
    // The client left, was too slow, or the operation was cancelled: there is no request to
    // answer, so none of these gets an error response.
    if (ec == http::error::end_of_stream || ec == beast::error::timeout || ec == net::error::operation_aborted) {
      return close();
    }
    if (ec) return fail(400, "malformed HTTP request");
    auto& req = parser_->get();
    // Once stopping, the answer tells the client that the connection will close.
    keepAlive_ = req.keep_alive() && !s_.stopping;
    version_ = req.version();
    ApiRequest ar{std::string(req.method_string()), std::string(req.target()),
                  std::string(req[http::field::authorization]), std::move(req.body())};
    // No socket operation runs while the answer is made, so the stream's timer is switched off.
    // The context deadline covers the worker's part, and `write` sets a new limit.
    beast::get_lowest_layer(stream_).expires_never();
    // Answered right on the I/O thread, so this path must not block; the null store says that no
    // database is at hand.
    if (!s_.svc.NeedsWorker(ar)) return write(s_.svc.Handle(Context::Background(), nullptr, ar));
    // Counted before `Submit`, because a worker may finish before `Submit` returns; counting
    // afterwards could take the unsigned counter below zero.
    ++s_.inFlight;
    bool queued = s_.pool.Submit([self = this->shared_from_this(), ar = std::move(ar)](store::Store& st) mutable {
      auto [ctx, cancel] = Context::WithTimeout(Context::Background(), self->s_.cfg.requestTimeout);
      ApiResponse resp = self->s_.svc.Handle(ctx, &st, ar);
      cancel();
      // The stream belongs to its strand, so the worker hands the answer over instead of writing
      // it.
      net::post(self->stream_.get_executor(), [self, resp = std::move(resp)]() mutable {
        --self->s_.inFlight;
        self->write(std::move(resp));
      });
    });
    // The queue refused the job, so its callback will not lower the count; that is done here.
    if (!queued) {
      --s_.inFlight;
      write(ErrorResponse(503, "server busy, try again"));
    }
  }

  // After a failed parse the start of the next request in the byte stream is unknown, so the
  // connection cannot be reused.
  void fail(int status, std::string_view msg) {
    keepAlive_ = false;
    write(ErrorResponse(status, msg));
  }

  void write(ApiResponse r) {
    // Shared with the completion handler, since `async_write` refers to the message until it has
    // finished.
    auto res = std::make_shared<http::response<http::string_body>>(static_cast<http::status>(r.status), version_);
    if (r.status != 204) res->set(http::field::content_type, "application/json");
    res->set(http::field::cache_control, "no-store");
    for (auto& [k, v] : r.headers) res->set(k, v);
    res->body() = std::move(r.body);
    res->keep_alive(keepAlive_);
    // Derives Content-Length from the body, so it must follow the assignment of the body.
    res->prepare_payload();
    beast::get_lowest_layer(stream_).expires_after(s_.cfg.requestTimeout);
    http::async_write(stream_, *res, [self = this->shared_from_this(), res](beast::error_code ec, size_t) {
      if (ec || !self->keepAlive_ || self->s_.stopping) return self->close();
      self->read();
    });
  }

  void close() {
    beast::error_code ec;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      // Half-close, then read what the client still sends (briefly, bounded) so that closing
      // with unread data does not reset the connection before the client reads our answer.
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      stream_.expires_after(std::chrono::seconds(2));
      drain();
    } else {
      // A TLS close_notify could wait on a silent peer; a bounded attempt, then the socket goes.
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(2));
      stream_.async_shutdown([self = this->shared_from_this()](beast::error_code) {});
    }
  }

  void drain() {
    // The total is checked before each read: 256 full reads of 4096 bytes make exactly 1 MiB,
    // which still passes, so the 257th is the last. The two-second timer set in `close` is not
    // renewed here and covers the whole drain.
    if (drained_ > kMaxDrainBytes) return;
    stream_.async_read_some(net::buffer(sink_), [self = this->shared_from_this()](beast::error_code ec, size_t n) {
      self->drained_ += n;
      if (!ec) self->drain();
    });
  }

  HttpServer::impl& s_;
  Stream stream_;
  std::array<char, 4096> sink_{};
  size_t drained_ = 0;
  beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  bool keepAlive_ = false;
  bool first_ = true;
  // HTTP/1.1, used for an error answer when no request could be parsed.
  unsigned version_ = 11;
};

}  // namespace

// Keeps one accept pending and starts the next from the handler, also after a failed accept or a
// refused connection. It ends when the acceptor is closed or the server is stopping.
void HttpServer::impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket sock) {
    if (ec == net::error::operation_aborted || stopping) return;
    if (!ec) {
      // The new connection is included in the count: with a limit of 4096 the 4097th is closed
      // without an answer. No session exists yet to lower the count, so it is done here.
      if (++connections > cfg.maxConnections) {
        --connections;
        beast::error_code ignored;
        sock.close(ignored);
      } else {
        sock.set_option(tcp::no_delay(true), ec);
        if (useTLS) {
          std::make_shared<session<beast::ssl_stream<beast::tcp_stream>>>(
              *this, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(sock)), tls))
              ->Start();
        } else {
          std::make_shared<session<beast::tcp_stream>>(*this, beast::tcp_stream(std::move(sock)))->Start();
        }
      }
    }
    accept();
  });
}

HttpServer::HttpServer(const Config& cfg, Service& svc, WorkerPool& pool, Logger log)
    : impl_(std::make_unique<impl>(cfg, svc, pool, std::move(log))) {}

// Zero grace: requests still unanswered are not waited for.
HttpServer::~HttpServer() { Stop(std::chrono::milliseconds(0)); }

Error HttpServer::Start(int ioThreads) {
  impl& s = *impl_;
  std::string_view listen = s.cfg.listen;
  // The last colon separates the port, since an IPv6 host contains colons itself: "[::1]:8080"
  // splits into "[::1]" and "8080", and the brackets are then removed.
  size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return Errorf("listen address {} has no port", Quote(listen));
  std::string host(listen.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  std::string portText(listen.substr(colon + 1));
  beast::error_code ec;
  auto addr = net::ip::make_address(host, ec);
  if (ec) return Errorf("listen address {}: host must be an IP address", Quote(listen));
  int port = 0;
  auto [p, perr] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text must be a number, so "80x" is refused. Port 0 is accepted and lets the system
  // choose; the real number is read back after binding.
  if (perr != std::errc() || p != portText.data() + portText.size() || port < 0 || port > 65535) {
    return Errorf("listen address {}: bad port", Quote(listen));
  }
  s.useTLS = !s.cfg.tlsCert.empty();
  if (!s.useTLS && !addr.is_loopback()) {
    return Errorf("plain HTTP only on a loopback address; give a TLS certificate and key to listen on {}", listen);
  }
  if (s.useTLS) {
    s.tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                      ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    s.tls.use_certificate_chain_file(s.cfg.tlsCert, ec);
    if (ec) return Errorf("TLS certificate {}: {}", s.cfg.tlsCert, ec.message());
    s.tls.use_private_key_file(s.cfg.tlsKey, ssl::context::pem, ec);
    if (ec) return Errorf("TLS key {}: {}", s.cfg.tlsKey, ec.message());
  }
  tcp::endpoint ep(addr, static_cast<uint16_t>(port));
  s.acceptor.open(ep.protocol(), ec);
  // Lets a restarted server bind again while old connections linger in TIME_WAIT. Each step runs
  // only if the previous ones succeeded, so `ec` keeps the first error.
  if (!ec) s.acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) s.acceptor.bind(ep, ec);
  if (!ec) s.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("listen on {}: {}", listen, ec.message());
  port_ = s.acceptor.local_endpoint().port();
  // The guard and the first accept are in place before the threads start, so `run()` has work from
  // the beginning.
  s.work.emplace(s.ioc.get_executor());
  s.accept();
  for (int i = 0; i < std::max(1, ioThreads); ++i) s.threads.emplace_back([&s] { s.ioc.run(); });
  return Error();
}

void HttpServer::Stop(std::chrono::milliseconds grace) {
  impl& s = *impl_;
  // No threads means never started or already stopped, so repeated calls return here.
  if (s.threads.empty()) return;
  s.stopping = true;
  net::post(s.ioc, [&s] {
    beast::error_code ec;
    s.acceptor.close(ec);
  });
  // Requests already read get their answers; idle keep-alive connections end at their timeout or
  // when the context stops below.
  auto deadline = std::chrono::steady_clock::now() + grace;
  // Polls every 20 ms until every counted request has been handed back by its worker or the grace
  // period is over.
  while (s.inFlight > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  s.work.reset();
  // Handlers still queued do not run; they are destroyed with the I/O context, which releases
  // their sessions.
  s.ioc.stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
}

}  // namespace tovek::coord
