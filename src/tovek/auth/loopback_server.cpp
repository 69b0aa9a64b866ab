/*
 * Serves HTTP/1.1 requests on a loopback TCP port by asynchronous Boost.Asio operations, turning
 * each request into one handler call and one reply. An accepted socket becomes a session that
 * cycles through read, handler and write; the shared pointer captured by its pending operation is
 * what keeps it alive. Sessions take the handler and the time limit from the shared `Impl` by
 * reference, so the I/O threads must have ended before `Impl` goes.
 */
#include "tovek/auth/loopback_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <thread>
#include <vector>

namespace tovek::auth {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A request beyond either limit fails the read, and `onRead` then closes the connection without a
// reply.
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kBodyLimit = 64 * 1024;
constexpr int kIOThreads = 2;

std::string reasonText(const boost::system::error_code& ec) {
  std::string m = ec.message();
  if (!m.empty()) m[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(m[0])));
  return m;
}

}  // namespace

struct LoopbackServer::Impl {
  // Declared first, so destroyed last: the acceptor depends on it, and the sessions it frees may
  // still run their hooks then.
  asio::io_context ioc{kIOThreads};
  tcp::acceptor acceptor{ioc};
  std::chrono::milliseconds headerTimeout;
  LoopbackHandler handler;
  std::vector<std::thread> threads;

  void accept();
};

namespace {

// One connection: read a request (headers within the time limit), answer, repeat while the
// client keeps the connection alive.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket s, LoopbackServer::Impl& srv) : stream(std::move(s)), srv(srv) {}
  // Covers a session dropped while its write is still pending, when `onWrite` never runs.
  ~Session() { finishWrite(); }

  void Read() {
    // A parser serves one message only, so each round builds a new one. `buffer` is kept, as it
    // may already hold the start of the next request.
    parser.emplace();
    parser->header_limit(kHeaderLimit);
    parser->body_limit(kBodyLimit);
    // Bounds the whole read, body included, and also the idle wait on a kept-alive connection.
    stream.expires_after(srv.headerTimeout);
    http::async_read(stream, buffer, *parser,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

 private:
  void onRead(beast::error_code ec) {
    if (ec) return close();
    auto req = parser->release();
    stream.expires_never();
    LoopbackReply reply = srv.handler(
        {std::string(req.method_string()), std::string(req.target()), std::move(req.body())});
    // Stored before the write starts, so that `onWrite` or the destructor finds it however the
    // write ends.
    afterWrite = std::move(reply.afterWrite);
    res = {};
    res.version(req.version());
    res.result(reply.status);
    res.set(http::field::content_type, reply.contentType);
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::cache_control, "no-store");
    res.keep_alive(req.keep_alive());
    res.body() = std::move(reply.body);
    // Derives Content-Length from the body, so it must come after the body is set.
    res.prepare_payload();
    stream.expires_after(srv.headerTimeout);
    http::async_write(stream, res, [self = shared_from_this()](beast::error_code wec, size_t) { self->onWrite(wec); });
  }

  void onWrite(beast::error_code ec) {
    finishWrite();
    if (ec || !res.keep_alive()) return close();
    Read();
  }

  void finishWrite() {
    // The member is emptied before the call, so the later call from the destructor finds nothing
    // to run.
    if (auto f = std::exchange(afterWrite, nullptr)) f();
  }

  void close() {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.socket().close(ignored);
  }

  beast::tcp_stream stream;
  LoopbackServer::Impl& srv;
  beast::flat_buffer buffer;
  std::optional<http::request_parser<http::string_body>> parser;
  http::response<http::string_body> res;
  std::function<void()> afterWrite;
};

}  // namespace

void LoopbackServer::Impl::accept() {
  // Each connection gets its own strand: with two threads running the context, its callbacks still
  // never overlap.
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) std::make_shared<Session>(std::move(s), *this)->Read();
    accept();
  });
}

LoopbackServer::LoopbackServer(std::unique_ptr<Impl> i) : impl(std::move(i)) {}

LoopbackServer::~LoopbackServer() { Close(); }

Result<std::unique_ptr<LoopbackServer>> LoopbackServer::Listen(uint16_t port, std::chrono::milliseconds headerTimeout) {
  auto impl = std::make_unique<Impl>();
  impl->headerTimeout = headerTimeout;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    return Errorf("listen tcp 127.0.0.1:{}: {}: {}", port, op, reasonText(ec));
  };
  beast::error_code ec;
  impl->acceptor.open(ep.protocol(), ec);
  if (ec) return fail("socket", ec);
  impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return fail("setsockopt", ec);
  impl->acceptor.bind(ep, ec);
  if (ec) return fail("bind", ec);
  impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen", ec);
  return std::unique_ptr<LoopbackServer>(new LoopbackServer(std::move(impl)));
}

uint16_t LoopbackServer::Port() const {
  if (!impl) return 0;
  beast::error_code ec;
  auto ep = impl->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void LoopbackServer::Serve(LoopbackHandler handler) {
  impl->handler = std::move(handler);
  // The first accept is queued before the threads start, because `run()` returns at once when the
  // context has no work.
  impl->accept();
  for (int i = 0; i < kIOThreads; ++i) impl->threads.emplace_back([this] { impl->ioc.run(); });
}

void LoopbackServer::Close() {
  if (!impl) return;
  // `stop` lets a running callback finish but starts no further one. Must not be called from the
  // handler or a hook on an I/O thread, which would then join itself.
  impl->ioc.stop();
  for (auto& t : impl->threads) t.join();
  // Destroying the I/O context destroys the pending operations, which ends every connection and
  // runs their afterWrite hooks.
  impl.reset();
}

}  // namespace tovek::auth
