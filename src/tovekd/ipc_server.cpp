// 1. accept (I/O thread)  2. read the head within 5 s, then the body through the 256 KiB limit
// 3. route: status answered inline, commands and holds on a worker thread each
// 4. write the answer on the I/O thread; keep-alive connections wait for their next request
//    without a time limit.
// Connections and their state are touched only on the I/O thread; workers hand results back by
// posting to it.
#include "tovekd/ipc_server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "common/ipc.h"
#include "tovekd/daemon.h"

namespace tovek::tovekd {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using local = asio::local::stream_protocol;

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    Close();
    fd_ = std::exchange(o.fd_, -1);
    unlinkPath_ = std::move(o.unlinkPath_);
  }
  return *this;
}

void Listener::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    if (!unlinkPath_.empty()) ::unlink(unlinkPath_.c_str());
  }
}

ActivationResult activationListener() {
  ActivationResult r;
  const char* pid = std::getenv("LISTEN_PID");
  const char* fds = std::getenv("LISTEN_FDS");
  if (!pid || !fds || !*fds || std::to_string(::getpid()) != pid) return r;
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  r.found = true;
  constexpr int kFirstFd = 3;
  int fd = ::fcntl(kFirstFd, F_DUPFD_CLOEXEC, kFirstFd + 1);
  int dupErr = errno;
  ::close(kFirstFd);
  if (fd < 0) {
    r.err = Errorf("file tovekd.sock: {}", std::strerror(dupErr));
    return r;
  }
  int type = 0, domain = 0, listening = 0;
  socklen_t len = sizeof type;
  bool ok = ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0;
  len = sizeof domain;
  ok = ok && ::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0;
  len = sizeof listening;
  ok = ok && ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0;
  if (!ok || type != SOCK_STREAM || domain != AF_UNIX || !listening) {
    ::close(fd);
    r.err = Error::New("file tovekd.sock: not a listening unix stream socket");
    return r;
  }
  r.listener = Listener(fd, "");
  return r;
}

Result<Listener> Listen(const std::string& path) {
  if (auto a = activationListener(); a.found) {
    if (a.err) return a.err;
    return std::move(a.listener);
  }
  auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error e = makeDirs(path.substr(0, slash), 0755)) return e;
  }
  ::unlink(path.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Errorf("listen unix {}: path too long", path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("listen unix {}: socket: {}", path, std::strerror(errno));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return Errorf("listen unix {}: bind: {}", path, std::strerror(e));
  }
  Listener l(fd, path);
  if (::listen(fd, SOMAXCONN) != 0) return Errorf("listen unix {}: {}", path, std::strerror(errno));
  // The desktop app runs as an ordinary user.
  if (::chmod(path.c_str(), 0666) != 0) return Errorf("chmod {}: {}", path, std::strerror(errno));
  return l;
}

void writeJSON(Response& w, int status, const OrderedJson& v) {
  w.status = status;
  w.headers.emplace_back("Content-Type", "application/json");
  w.body = MarshalJSON(v);
  w.body += '\n';
}

void reply(Response& w, const Error& err) {
  if (err) {
    writeJSON(w, 400, api::ToJSON(api::ErrorBody{err.Message()}));
    return;
  }
  w.status = 204;
}

namespace {

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 431: return "Request Header Fields Too Large";
    default: return "Internal Server Error";
  }
}

std::string httpDate() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::gmtime_r(&now, &tm);
  char buf[64];
  size_t n = ::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

void plainError(Response& w, int status, std::string_view text) {
  w.status = status;
  w.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  w.headers.emplace_back("X-Content-Type-Options", "nosniff");
  w.body = std::string(text) + "\n";
}

enum class RouteKind { Status, Hold, Login, Logout, Connect, Disconnect, CreateRoom, JoinRoom, LeaveRoom, SetName };

struct Route {
  std::string_view method;
  std::string_view path;
  RouteKind kind;
};

constexpr Route kRoutes[] = {
    {"GET", "/status", RouteKind::Status},          {"GET", "/hold", RouteKind::Hold},
    {"POST", "/login", RouteKind::Login},           {"POST", "/logout", RouteKind::Logout},
    {"POST", "/connect", RouteKind::Connect},       {"POST", "/disconnect", RouteKind::Disconnect},
    {"POST", "/room/create", RouteKind::CreateRoom}, {"POST", "/room/join", RouteKind::JoinRoom},
    {"POST", "/room/leave", RouteKind::LeaveRoom},  {"POST", "/name", RouteKind::SetName},
};

// The URL path of a request target: origin form up to the query, or the path of an absolute URL.
std::string targetPath(std::string_view t) {
  if (t.starts_with("http://") || t.starts_with("https://")) {
    t.remove_prefix(t.find("//") + 2);
    auto slash = t.find('/');
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  return std::string(t.substr(0, t.find_first_of("?#")));
}

class Server;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server& srv, local::socket sock);
  void start() { readHead(); }
  // Shutdown: closes the connection unless a request is being handled.
  void closeIfIdle() {
    if (!busy_) close();
  }
  void close();

 private:
  void readHead();
  void onHead(boost::system::error_code ec);
  void onBody(boost::system::error_code ec);
  void dispatch(Request req);
  void respond(Response w);
  void runCommand(std::function<Response(const Context&)> fn);
  void startHold();
  void watchPeer();
  void write(std::shared_ptr<std::string> data, bool closeAfter);
  void afterResponse();
  void sendRaw(int status, std::string_view text);
  void lingerClose();
  void drain();

  Server& srv_;
  local::socket sock_;
  asio::steady_timer headTimer_;
  boost::beast::flat_buffer buf_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::array<char, 512> peek_{};
  bool busy_ = false;         // a request is being handled or answered
  bool watching_ = false;     // a read that watches for the peer is pending
  bool peerGone_ = false;
  bool waitingNext_ = false;  // idle keep-alive: the watch read doubles as the wait for the next request
  bool closed_ = false;
  bool lingering_ = false;    // answered and shut down for writing; discarding what the client still sends
  bool bodyUnread_ = false;   // the current request's body was not read
  bool keepAlive_ = true;     // of the request being handled
  bool head_ = false;         // the request being handled is a HEAD
  bool http10_ = false;
  CancelFunc reqCancel_;
};

// Worker threads outlive nothing of the server: the server waits for the count to reach zero.
// The record itself is shared so that a finishing thread may still notify after the wait ended.
struct WorkerSync {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;  // guarded by mu
};

class Server {
 public:
  Server(Daemon& d, Context ctx, Listener l)
      : d(d), ctx(std::move(ctx)), workers_(std::make_shared<WorkerSync>()), acceptor_(io) {
    unlinkPath_ = l.unlinkPath();
    acceptor_.assign(local(), l.Release());
  }

  Error serve() {
    auto onCancel = ctx.OnCancel([this] { asio::post(io, [this] { beginShutdown(); }); });
    accept();
    io.run();
    std::unique_lock lk(workers_->mu);
    workers_->cv.wait(lk, [this] { return workers_->running == 0; });
    return serveErr_;
  }

  void remove(const std::shared_ptr<Conn>& c) {
    conns_.erase(c);
    if (shuttingDown && conns_.empty()) grace_.reset();
  }

  // Runs `fn` on a thread of its own; false when no thread could be made.
  bool spawn(std::function<void()> fn) {
    {
      std::lock_guard lk(workers_->mu);
      ++workers_->running;
    }
    try {
      std::thread([w = workers_, fn = std::move(fn)]() mutable {
        fn();
        // Drop the captures (a connection among them) while the server still waits for us.
        fn = nullptr;
        std::lock_guard lk(w->mu);
        --w->running;
        w->cv.notify_all();
      }).detach();
      return true;
    } catch (const std::exception&) {
      std::lock_guard lk(workers_->mu);
      --workers_->running;
      return false;
    }
  }

  Daemon& d;
  Context ctx;
  asio::io_context io{1};
  bool shuttingDown = false;  // I/O thread only

 private:
  void accept() {
    acceptor_.async_accept([this](boost::system::error_code ec, local::socket sock) {
      if (shuttingDown) return;
      if (ec) {
        if (ec == asio::error::operation_aborted) return;
        int v = ec.value();
        if (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED || v == EINTR ||
            v == EAGAIN) {
          // Out of descriptors or memory for a moment; the listener itself is fine.
          auto t = std::make_shared<asio::steady_timer>(io, std::chrono::milliseconds(50));
          t->async_wait([this, t](boost::system::error_code) {
            if (!shuttingDown) accept();
          });
          return;
        }
        serveErr_ = Errorf("accept: {}", ec.message());
        beginShutdown();
        return;
      }
      auto c = std::make_shared<Conn>(*this, std::move(sock));
      conns_.insert(c);
      c->start();
      accept();
    });
  }

  void beginShutdown() {
    if (shuttingDown) return;
    shuttingDown = true;
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    if (!unlinkPath_.empty()) ::unlink(unlinkPath_.c_str());
    auto snapshot = conns_;
    for (auto& c : snapshot) c->closeIfIdle();
    if (conns_.empty()) return;
    grace_.emplace(io, kShutdownGrace);
    grace_->async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      auto all = conns_;
      for (auto& c : all) c->close();
    });
  }

  std::shared_ptr<WorkerSync> workers_;
  std::string unlinkPath_;
  local::acceptor acceptor_;
  std::set<std::shared_ptr<Conn>> conns_;
  std::optional<asio::steady_timer> grace_;
  Error serveErr_;
};

Conn::Conn(Server& srv, local::socket sock) : srv_(srv), sock_(std::move(sock)), headTimer_(srv.io) {}

void Conn::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  headTimer_.cancel();
  sock_.shutdown(local::socket::shutdown_both, ignored);
  sock_.close(ignored);
  if (reqCancel_) reqCancel_();
  srv_.remove(shared_from_this());
}

void Conn::readHead() {
  busy_ = false;
  waitingNext_ = false;
  if (closed_) return;
  parser_.emplace();
  parser_->header_limit(1 << 20);
  parser_->body_limit(boost::none);
  headTimer_.expires_after(kHeaderTimeout);
  headTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->close();  // too slow to send the request head
  });
  http::async_read_header(sock_, buf_, *parser_,
                          [self = shared_from_this()](boost::system::error_code ec, size_t) { self->onHead(ec); });
}

void Conn::sendRaw(int status, std::string_view text) {
  busy_ = true;
  auto data = std::make_shared<std::string>(fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{} {}", status,
      reason(status), status, text));
  bodyUnread_ = true;
  write(std::move(data), true);
}

bool isParseError(boost::system::error_code ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() &&
         ec != http::error::end_of_stream && ec != http::error::partial_message;
}

void Conn::onHead(boost::system::error_code ec) {
  headTimer_.cancel();
  if (closed_) return;
  if (ec) {
    if (ec == http::error::header_limit) return sendRaw(431, reason(431));
    if (isParseError(ec)) return sendRaw(400, reason(400));
    return close();
  }
  busy_ = true;
  if (srv_.shuttingDown) return close();
  // An announced body over the limit is not read at all; the connection closes after the answer.
  if (auto len = parser_->content_length(); len && *len > kMaxBodyBytes) return onBody(http::error::body_limit);
  parser_->body_limit(kMaxBodyBytes);
  http::async_read(sock_, buf_, *parser_,
                   [self = shared_from_this()](boost::system::error_code ec, size_t) { self->onBody(ec); });
}

void Conn::onBody(boost::system::error_code ec) {
  if (closed_) return;
  bool tooLarge = ec == http::error::body_limit;
  if (ec && !tooLarge) {
    if (isParseError(ec)) return sendRaw(400, reason(400));
    return close();
  }
  auto& msg = parser_->get();
  Request req;
  req.method = std::string(msg.method_string());
  req.path = targetPath(msg.target());
  req.bodyTooLarge = tooLarge;
  if (!tooLarge) req.body = std::move(msg.body());
  keepAlive_ = msg.keep_alive() && !tooLarge;
  bodyUnread_ = tooLarge;
  http10_ = msg.version() < 11;
  head_ = req.method == "HEAD";
  parser_.reset();
  dispatch(std::move(req));
}

void Conn::respond(Response w) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", w.status, reason(w.status));
  for (const auto& [k, v] : w.headers) out += k + ": " + v + "\r\n";
  out += "Date: " + httpDate() + "\r\n";
  if (w.status != 204) out += fmt::format("Content-Length: {}\r\n", w.body.size());
  bool closeAfter = w.closeAfter || !keepAlive_ || srv_.shuttingDown || peerGone_;
  if (closeAfter) out += "Connection: close\r\n";
  out += "\r\n";
  if (!head_) out += w.body;
  write(std::make_shared<std::string>(std::move(out)), closeAfter);
}

void Conn::dispatch(Request req) {
  const Route* route = nullptr;
  std::string allow;
  for (const auto& r : kRoutes) {
    if (r.path != req.path) continue;
    if (req.method == r.method || (r.method == "GET" && req.method == "HEAD")) route = &r;
    allow = r.method == "GET" ? "GET, HEAD" : std::string(r.method);
  }
  Response w;
  if (req.bodyTooLarge) keepAlive_ = false;
  if (!route) {
    if (allow.empty()) {
      plainError(w, 404, "404 page not found");
    } else {
      plainError(w, 405, "Method Not Allowed");
      w.headers.emplace_back("Allow", allow);
    }
    return respond(std::move(w));
  }
  Daemon& d = srv_.d;
  auto simple = [this](std::function<Error(const Context&)> op) {
    runCommand([op = std::move(op)](const Context& ctx) {
      Response r;
      reply(r, op(ctx));
      return r;
    });
  };
  switch (route->kind) {
    case RouteKind::Status:
      writeJSON(w, 200, ipc::ToJSON(d.Status()));
      return respond(std::move(w));
    case RouteKind::Hold:
      return startHold();
    case RouteKind::Login: {
      ipc::LoginRequest body;
      if (!decode(w, req, body)) return respond(std::move(w));
      return simple([&d, body](const Context& ctx) { return d.Login(ctx, body); });
    }
    case RouteKind::Logout:
      return simple([&d](const Context&) { return d.Logout(); });
    case RouteKind::Connect:
      return simple([&d](const Context& ctx) { return d.Connect(ctx); });
    case RouteKind::Disconnect:
      return simple([&d](const Context&) { return d.Disconnect(); });
    case RouteKind::CreateRoom: {
      ipc::CreateRoomRequest body;
      if (!decode(w, req, body)) return respond(std::move(w));
      return runCommand([&d, body](const Context& ctx) {
        Response r;
        auto room = d.CreateRoom(ctx, body.Name);
        if (!room) {
          reply(r, room.error());
        } else {
          writeJSON(r, 200, api::ToJSON(*room));
        }
        return r;
      });
    }
    case RouteKind::JoinRoom: {
      ipc::JoinRoomRequest body;
      if (!decode(w, req, body)) return respond(std::move(w));
      return simple([&d, body](const Context& ctx) { return d.JoinRoom(ctx, body.Code); });
    }
    case RouteKind::LeaveRoom:
      return simple([&d](const Context& ctx) { return d.LeaveRoom(ctx); });
    case RouteKind::SetName: {
      ipc::SetNameRequest body;
      if (!decode(w, req, body)) return respond(std::move(w));
      return simple([&d, body](const Context& ctx) { return d.SetName(ctx, body.Name); });
    }
  }
}

// A command runs on a worker with a context that ends when its client goes away.
void Conn::runCommand(std::function<Response(const Context&)> fn) {
  auto [ctx, cancel] = Context::WithCancel(srv_.ctx);
  reqCancel_ = cancel;
  watchPeer();
  bool ok = srv_.spawn([self = shared_from_this(), fn = std::move(fn), ctx = ctx, cancel = cancel] {
    Response r = fn(ctx);
    cancel();
    asio::post(self->srv_.io, [self, r = std::move(r)]() mutable {
      if (self->closed_) return;
      self->reqCancel_ = nullptr;
      self->respond(std::move(r));
    });
  });
  if (!ok) close();
}

void Conn::startHold() {
  // Headers at once, so the app sees the hold is in place; the body ends when the hold does.
  bool closeAfter = http10_ || !keepAlive_;
  bool chunked = !head_ && !closeAfter;
  std::string out = "HTTP/1.1 200 OK\r\nDate: " + httpDate() + "\r\n";
  if (chunked) out += "Transfer-Encoding: chunked\r\n";
  if (closeAfter) out += "Connection: close\r\n";
  out += "\r\n";
  auto [ctx, cancel] = Context::WithCancel(srv_.ctx);
  reqCancel_ = cancel;
  auto data = std::make_shared<std::string>(std::move(out));
  asio::async_write(sock_, asio::buffer(*data), [self = shared_from_this(), data, ctx = ctx, chunked,
                                                 closeAfter](boost::system::error_code ec, size_t) {
    if (ec || self->closed_) return self->close();
    self->watchPeer();
    bool ok = self->srv_.spawn([self, ctx, chunked, closeAfter] {
      self->srv_.d.Hold(ctx);
      asio::post(self->srv_.io, [self, chunked, closeAfter] {
        if (self->closed_) return;
        self->reqCancel_ = nullptr;
        self->write(std::make_shared<std::string>(chunked ? "0\r\n\r\n" : ""),
                    closeAfter || self->srv_.shuttingDown || self->peerGone_);
      });
    });
    if (!ok) self->close();
  });
}

// While a request is handled, a pending read notices a client that hangs up (and cancels the
// request's context). Bytes that arrive instead belong to the client's next request.
void Conn::watchPeer() {
  if (watching_ || peerGone_ || closed_) return;
  watching_ = true;
  sock_.async_read_some(asio::buffer(peek_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
    self->watching_ = false;
    if (self->closed_) return;
    if (self->lingering_) {
      if (ec) return self->close();
      return self->drain();
    }
    if (ec == asio::error::operation_aborted) {  // stopped to serve bytes already buffered
      if (self->waitingNext_) self->readHead();
      return;
    }
    if (ec) {
      self->peerGone_ = true;
      if (self->reqCancel_) self->reqCancel_();
      if (self->waitingNext_) self->close();
      return;
    }
    auto mb = self->buf_.prepare(n);
    std::memcpy(mb.data(), self->peek_.data(), n);
    self->buf_.commit(n);
    if (self->waitingNext_) self->readHead();
  });
}

void Conn::write(std::shared_ptr<std::string> data, bool closeAfter) {
  busy_ = true;
  asio::async_write(sock_, asio::buffer(*data),
                    [self = shared_from_this(), data, closeAfter](boost::system::error_code ec, size_t) {
                      if (ec) return self->close();
                      if (closeAfter) return self->bodyUnread_ ? self->lingerClose() : self->close();
                      self->afterResponse();
                    });
}

// The client may still be sending a request we did not read. Closing at once would make its send
// fail before it reads our answer, so shut down our side and discard its input for a moment.
void Conn::lingerClose() {
  if (closed_) return;
  lingering_ = true;
  boost::system::error_code ignored;
  sock_.shutdown(local::socket::shutdown_send, ignored);
  headTimer_.expires_after(std::chrono::seconds(1));
  headTimer_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
    if (!ec) self->close();
  });
  if (!watching_) drain();
}

void Conn::drain() {
  watching_ = true;
  sock_.async_read_some(asio::buffer(peek_), [self = shared_from_this()](boost::system::error_code ec, size_t) {
    self->watching_ = false;
    if (self->closed_) return;
    if (ec) return self->close();
    self->drain();
  });
}

void Conn::afterResponse() {
  busy_ = false;
  if (closed_) return;
  if (srv_.shuttingDown || peerGone_) return close();
  // The next request starts when its first byte is here; idle connections wait without a limit.
  waitingNext_ = true;
  if (buf_.size() > 0) {
    // A pipelined request is already here; stop the watch read first if one is pending.
    if (watching_) {
      boost::system::error_code ignored;
      sock_.cancel(ignored);
      return;
    }
    return readHead();
  }
  if (watching_) return;  // the pending watch read takes over
  watchPeer();
}

}  // namespace

Error Daemon::serveIPC(const Context& ctx, const std::string& socketPath) {
  auto l = Listen(socketPath);
  if (!l) return l.error();
  try {
    Server srv(*this, ctx, std::move(*l));
    log.Info("tovekd listening for the UI");
    return srv.serve();
  } catch (const std::exception& e) {
    return Errorf("serve: {}", e.what());
  }
}

}  // namespace tovek::tovekd
