// 1. accept (I/O thread): read the peer's credentials; over the connection caps, close at once
// 2. read the head (16 KiB) within 5 s, then the body through the 256 KiB limit
// 3. route: status answered inline; a hold waits on the I/O thread for its client to leave;
//    commands go to the worker pool, which checks the caller's right to command first
// 4. write the answer on the I/O thread; a kept-alive connection waits up to 10 s for its next
//    request.
// Connections and their state are touched only on the I/O thread; workers hand results back by
// posting to it. Every completion handler of a connection runs under a guard that turns an
// exception into the end of that connection alone.
#include "tovekd/ipc_server.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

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

// Group and user records come with their strings in a caller buffer that must grow on ERANGE.
template <class Rec, class Fn>
int lookupRecord(Rec& rec, std::vector<char>& buf, Fn&& fn) {
  buf.resize(1024);
  for (;;) {
    Rec* found = nullptr;
    int rc = fn(&rec, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 4);
      continue;
    }
    if (rc != 0) return rc;
    return found ? 0 : ENOENT;
  }
}

}  // namespace

Error mayCommand(const PeerCred& peer) {
  const std::string name(kCommandGroup);
  struct group gr {};
  std::vector<char> gbuf;
  int rc = lookupRecord(gr, gbuf, [&](struct group* r, char* b, size_t n, struct group** out) {
    return ::getgrnam_r(name.c_str(), r, b, n, out);
  });
  if (rc == ENOENT) return Error();  // no such group: the socket is open to every local user
  if (rc != 0) return Errorf("permission denied: cannot look up the {} group: {}", name, std::strerror(rc));
  if (!peer.known) return Error::New("permission denied: cannot tell who is asking");
  if (peer.uid == 0 || peer.gid == gr.gr_gid) return Error();
  auto denied = [&] { return Errorf("permission denied: only root and members of the {} group may do this", name); };
  struct passwd pw {};
  std::vector<char> pbuf;
  if (lookupRecord(pw, pbuf, [&](struct passwd* r, char* b, size_t n, struct passwd** out) {
        return ::getpwuid_r(peer.uid, r, b, n, out);
      }) != 0) {
    return denied();
  }
  if (pw.pw_gid == gr.gr_gid) return Error();
  // Supplementary groups from every source of the user database (the group's member list among
  // them), as the user's next login would get them.
  std::vector<gid_t> groups(64);
  for (;;) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      break;
    }
    if (n <= static_cast<int>(groups.size()) || n > 65536) return denied();
    groups.resize(static_cast<size_t>(n));
  }
  if (std::find(groups.begin(), groups.end(), gr.gr_gid) != groups.end()) return Error();
  return denied();
}

namespace {

std::string_view reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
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

// One command: runs on a worker after the caller's right to command was checked.
Response runRoute(Daemon& d, RouteKind kind, const Request& req, const Context& ctx) {
  Response w;
  auto simple = [&w](const Error& err) {
    reply(w, err);
    return w;
  };
  switch (kind) {
    case RouteKind::Login: {
      ipc::LoginRequest body;
      if (!decode(w, req, body)) return w;
      return simple(d.Login(ctx, body));
    }
    case RouteKind::Logout:
      return simple(d.Logout());
    case RouteKind::Connect:
      return simple(d.Connect(ctx));
    case RouteKind::Disconnect:
      return simple(d.Disconnect());
    case RouteKind::CreateRoom: {
      ipc::CreateRoomRequest body;
      if (!decode(w, req, body)) return w;
      auto room = d.CreateRoom(ctx, body.Name);
      if (!room) return simple(room.error());
      writeJSON(w, 200, api::ToJSON(*room));
      return w;
    }
    case RouteKind::JoinRoom: {
      ipc::JoinRoomRequest body;
      if (!decode(w, req, body)) return w;
      return simple(d.JoinRoom(ctx, body.Code));
    }
    case RouteKind::LeaveRoom:
      return simple(d.LeaveRoom(ctx));
    case RouteKind::SetName: {
      ipc::SetNameRequest body;
      if (!decode(w, req, body)) return w;
      return simple(d.SetName(ctx, body.Name));
    }
    case RouteKind::Status:
    case RouteKind::Hold:
      break;
  }
  plainError(w, 500, "500 internal server error");
  return w;
}

// A fixed set of threads taking jobs in order. Jobs still queued at stop() are run, not dropped:
// each one answers a client (their contexts are cancelled by then, so they end quickly).
class WorkerPool {
 public:
  explicit WorkerPool(size_t n) {
    for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { run(); });
  }
  ~WorkerPool() { stop(); }

  void submit(std::function<void()> job) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(job));
    }
    cv_.notify_one();
  }

  // Runs what is queued, then joins the threads.
  void stop() {
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    threads_.clear();
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        job = std::move(queue_.front());
        queue_.pop_front();
      }
      job();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::vector<std::jthread> threads_;         // last: joined before the queue goes
};

class Server;

class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Server& srv, local::socket sock, PeerCred peer);
  void start() { readHead(); }
  // Shutdown: ends a hold, closes an idle connection; a command in flight still answers.
  void onShutdown();
  void close();
  const PeerCred& peer() const { return peer_; }

 private:
  // Wraps a completion handler: an exception thrown while handling this connection ends it and
  // nothing else.
  template <class F>
  auto guard(F f) {
    return [self = shared_from_this(), f = std::move(f)](auto&&... args) mutable {
      try {
        f(self, std::forward<decltype(args)>(args)...);
      } catch (const std::exception& e) {
        self->fail(e.what());
      }
    };
  }
  void fail(std::string_view what);
  void readHead();
  void onHead(boost::system::error_code ec);
  void onBody(boost::system::error_code ec);
  void dispatch(Request req);
  void respond(Response w);
  void runCommand(RouteKind kind, Request req);
  void startHold();
  void endHold();
  void watchPeer();
  void onWatch(boost::system::error_code ec, size_t n);
  void waitNext();
  void armDeadline(std::chrono::steady_clock::duration d);  // closes the connection when it passes
  void write(std::shared_ptr<std::string> data, bool closeAfter);
  void afterResponse();
  void sendRaw(int status, std::string_view text);
  void lingerClose();
  void drain();

  Server& srv_;
  local::socket sock_;
  PeerCred peer_;
  asio::steady_timer timer_;  // the head, idle or linger limit, whichever applies now
  // Bodies stream through it into the request; its size also bounds a chunked body's trailer
  // fields, which the HTTP parser takes in whole and without a limit of its own.
  boost::beast::flat_buffer buf_{2 * kMaxHeadBytes};
  std::optional<http::request_parser<http::string_body>> parser_;
  std::array<char, 512> peek_{};
  bool busy_ = false;         // a request is being handled or answered
  bool watching_ = false;     // a read that watches for the peer is pending
  bool peerGone_ = false;
  bool waitingNext_ = false;  // idle keep-alive: the watch read doubles as the wait for the next request
  bool holding_ = false;      // a hold is in place (counted by the daemon)
  bool closed_ = false;
  bool lingering_ = false;    // answered and shut down for writing; discarding what the client still sends
  bool bodyUnread_ = false;   // the current request's body was not read
  bool keepAlive_ = true;     // of the request being handled
  bool head_ = false;         // the request being handled is a HEAD
  bool http10_ = false;
  bool chunkedHold_ = false;
  bool closeAfterHold_ = false;
  CancelFunc reqCancel_;
};

class Server {
 public:
  Server(Daemon& d, Context ctx, Listener l) : d(d), ctx(std::move(ctx)), acceptor_(io) {
    unlinkPath_ = l.unlinkPath();
    acceptor_.assign(local(), l.Release());
  }

  Error serve() {
    auto onCancel = ctx.OnCancel([this] { asio::post(io, [this] { beginShutdown(); }); });
    accept();
    runIO();
    // Commands still running answer into the I/O context; let them finish, then close the rest.
    pool.stop();
    auto left = conns_;
    for (auto& c : left) c->close();
    io.restart();
    runIO();
    return serveErr_;
  }

  void remove(const std::shared_ptr<Conn>& c) {
    if (conns_.erase(c) == 0) return;
    if (!(c->peer().known && c->peer().uid == 0)) {
      auto it = perUser_.find(c->peer().uid);
      if (it != perUser_.end() && --it->second.count == 0) perUser_.erase(it);
    }
    // Log the cap again only after the pressure has clearly eased.
    if (conns_.size() <= kMaxConnections * 3 / 4) capLogged_ = false;
    if (shuttingDown && conns_.empty()) grace_.reset();
  }

  Daemon& d;
  Context ctx;
  asio::io_context io{1};
  bool shuttingDown = false;  // I/O thread only
  WorkerPool pool{kCommandWorkers};

 private:
  struct UserSlots {
    size_t count = 0;
    bool logged = false;
  };

  // A handler that throws is a bug; it must not end the service. Connection handlers catch their
  // own (Conn::guard); this catches the rest and keeps serving.
  void runIO() {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::exception& e) {
        d.logger().Error("control socket handler failed", {{"err", e.what()}});
      }
    }
  }

  static PeerCred peerOf(local::socket& sock) {
    PeerCred p;
    struct ucred uc {};
    socklen_t len = sizeof uc;
    if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &uc, &len) == 0 && len == sizeof uc) {
      p = PeerCred{true, uc.pid, uc.uid, uc.gid};
    }
    return p;
  }

  // True when the connection may stay; otherwise logs (once per episode) why it may not.
  bool admit(const PeerCred& peer) {
    if (conns_.size() >= kMaxConnections) {
      if (!capLogged_) {
        d.logger().Warn("control socket connection limit reached", {{"limit", kMaxConnections}});
        capLogged_ = true;
      }
      return false;
    }
    if (peer.known && peer.uid == 0) return true;
    auto& slots = perUser_[peer.uid];
    if (slots.count >= kMaxConnectionsPerUser) {
      if (!slots.logged) {
        d.logger().Warn("control socket connection limit reached",
                        {{"uid", peer.uid}, {"limit", kMaxConnectionsPerUser}});
        slots.logged = true;
      }
      return false;
    }
    ++slots.count;
    return true;
  }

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
      try {
        PeerCred peer = peerOf(sock);
        if (admit(peer)) {
          auto c = std::make_shared<Conn>(*this, std::move(sock), peer);
          conns_.insert(c);
          c->start();
        }
      } catch (const std::exception& e) {
        d.logger().Error("control socket connection failed", {{"err", e.what()}});
      }
      // A connection not admitted closes with `sock` here.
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
    for (auto& c : snapshot) c->onShutdown();
    if (conns_.empty()) return;
    grace_.emplace(io, kShutdownGrace);
    grace_->async_wait([this](boost::system::error_code ec) {
      if (ec) return;
      auto all = conns_;
      for (auto& c : all) c->close();
    });
  }

  std::string unlinkPath_;
  local::acceptor acceptor_;
  std::set<std::shared_ptr<Conn>> conns_;
  std::unordered_map<uid_t, UserSlots> perUser_;  // non-root users with open connections
  bool capLogged_ = false;
  std::optional<asio::steady_timer> grace_;
  Error serveErr_;
};

Conn::Conn(Server& srv, local::socket sock, PeerCred peer)
    : srv_(srv), sock_(std::move(sock)), peer_(peer), timer_(srv.io) {}

void Conn::fail(std::string_view what) {
  srv_.d.logger().Error("control socket connection failed", {{"err", what}});
  close();
}

void Conn::close() {
  if (closed_) return;
  closed_ = true;
  boost::system::error_code ignored;
  timer_.cancel();
  sock_.shutdown(local::socket::shutdown_both, ignored);
  sock_.close(ignored);
  if (reqCancel_) reqCancel_();
  if (holding_) {
    holding_ = false;
    srv_.d.holdEnded();
  }
  srv_.remove(shared_from_this());
}

void Conn::onShutdown() {
  if (holding_) return endHold();
  if (!busy_) close();
}

void Conn::armDeadline(std::chrono::steady_clock::duration d) {
  timer_.expires_after(d);
  timer_.async_wait(guard([](const std::shared_ptr<Conn>& self, boost::system::error_code ec) {
    if (!ec) self->close();
  }));
}

void Conn::readHead() {
  busy_ = false;
  waitingNext_ = false;
  if (closed_) return;
  parser_.emplace();
  parser_->header_limit(kMaxHeadBytes);
  parser_->body_limit(boost::none);
  armDeadline(kHeaderTimeout);  // too slow to send the request head
  http::async_read_header(sock_, buf_, *parser_,
                          guard([](const std::shared_ptr<Conn>& self, boost::system::error_code ec, size_t) {
                            self->onHead(ec);
                          }));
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
  timer_.cancel();
  if (closed_) return;
  if (ec) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return sendRaw(431, reason(431));
    if (isParseError(ec)) return sendRaw(400, reason(400));
    return close();
  }
  busy_ = true;
  if (srv_.shuttingDown) return close();
  // An announced body over the limit is not read at all; the connection closes after the answer.
  if (auto len = parser_->content_length(); len && *len > kMaxBodyBytes) return onBody(http::error::body_limit);
  parser_->body_limit(kMaxBodyBytes);
  http::async_read(sock_, buf_, *parser_,
                   guard([](const std::shared_ptr<Conn>& self, boost::system::error_code ec, size_t) {
                     self->onBody(ec);
                   }));
}

void Conn::onBody(boost::system::error_code ec) {
  if (closed_) return;
  // Only a chunked body's lines (a chunk's size line, the trailer fields) have to fit in the
  // buffer whole; one that does not is refused like a head too large, and is left unread.
  if (ec == http::error::buffer_overflow) return sendRaw(431, reason(431));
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
  switch (route->kind) {
    case RouteKind::Status:
      writeJSON(w, 200, ipc::ToJSON(srv_.d.Status()));
      return respond(std::move(w));
    case RouteKind::Hold:
      return startHold();
    default:
      return runCommand(route->kind, std::move(req));
  }
}

// A command runs on a worker with a context that ends when its client goes away. The caller's
// right to command is checked there too: the user database may be slow.
void Conn::runCommand(RouteKind kind, Request req) {
  auto [ctx, cancel] = Context::WithCancel(srv_.ctx);
  reqCancel_ = cancel;
  watchPeer();
  srv_.pool.submit([self = shared_from_this(), kind, req = std::move(req), ctx = ctx, cancel = cancel] {
    Response r;
    if (Error denied = mayCommand(self->peer_)) {
      writeJSON(r, 403, api::ToJSON(api::ErrorBody{denied.Message()}));
    } else if (Error gone = ctx.Err()) {
      reply(r, gone);  // the client left (or the service is stopping) while the command queued
    } else {
      r = runRoute(self->srv_.d, kind, req, ctx);
    }
    cancel();
    asio::post(self->srv_.io, [self, r = std::move(r)]() mutable {
      if (self->closed_) return;
      self->reqCancel_ = nullptr;
      try {
        self->respond(std::move(r));
      } catch (const std::exception& e) {
        self->fail(e.what());
      }
    });
  });
}

void Conn::startHold() {
  // Headers at once, so the app sees the hold is in place; the body ends when the hold does.
  closeAfterHold_ = http10_ || !keepAlive_;
  chunkedHold_ = !head_ && !closeAfterHold_;
  std::string out = "HTTP/1.1 200 OK\r\nDate: " + httpDate() + "\r\n";
  if (chunkedHold_) out += "Transfer-Encoding: chunked\r\n";
  if (closeAfterHold_) out += "Connection: close\r\n";
  out += "\r\n";
  auto data = std::make_shared<std::string>(std::move(out));
  asio::async_write(sock_, asio::buffer(*data),
                    guard([data](const std::shared_ptr<Conn>& self, boost::system::error_code ec, size_t) {
                      if (ec || self->closed_) return self->close();
                      self->holding_ = true;
                      self->srv_.d.holdStarted();
                      if (self->srv_.shuttingDown || self->peerGone_) return self->endHold();
                      self->watchPeer();
                    }));
}

// The hold ends when its client leaves or the service stops.
void Conn::endHold() {
  if (!holding_) return;
  holding_ = false;
  srv_.d.holdEnded();
  if (peerGone_) return close();
  write(std::make_shared<std::string>(chunkedHold_ ? "0\r\n\r\n" : ""),
        closeAfterHold_ || srv_.shuttingDown || peerGone_);
}

// While a request is handled, a pending read notices a client that hangs up (and cancels the
// request's context). Bytes that arrive instead belong to the client's next request; they are
// kept up to the head limit, past which the client waits for us to read on. The last read of a
// body may already have filled the buffer with what follows it, so the room left is counted
// before every read, not after.
void Conn::watchPeer() {
  if (watching_ || peerGone_ || closed_) return;
  size_t room = peek_.size();
  if (!holding_) room = buf_.size() < kMaxHeadBytes ? std::min(room, kMaxHeadBytes - buf_.size()) : 0;
  if (room == 0) return;
  watching_ = true;
  sock_.async_read_some(asio::buffer(peek_.data(), room),
                        guard([](const std::shared_ptr<Conn>& self, boost::system::error_code ec, size_t n) {
                          self->onWatch(ec, n);
                        }));
}

void Conn::onWatch(boost::system::error_code ec, size_t n) {
  watching_ = false;
  if (closed_) return;
  if (lingering_) {
    if (ec) return close();
    return drain();
  }
  if (ec == asio::error::operation_aborted) {  // stopped to serve bytes already buffered
    if (waitingNext_) readHead();
    return;
  }
  if (ec) {
    peerGone_ = true;
    if (reqCancel_) reqCancel_();
    if (waitingNext_) return close();
    if (holding_) return endHold();
    return;
  }
  // Nothing can follow a hold (it ends only when the client leaves); what a holder sends is dropped.
  if (holding_) return watchPeer();
  auto mb = buf_.prepare(n);
  std::memcpy(mb.data(), peek_.data(), n);
  buf_.commit(n);
  if (waitingNext_) return readHead();
  watchPeer();
}

// Idle keep-alive: the next request starts when its first byte is here, within kKeepAliveIdle.
void Conn::waitNext() {
  waitingNext_ = true;
  armDeadline(kKeepAliveIdle);
  watchPeer();
}

void Conn::write(std::shared_ptr<std::string> data, bool closeAfter) {
  busy_ = true;
  asio::async_write(sock_, asio::buffer(*data),
                    guard([data, closeAfter](const std::shared_ptr<Conn>& self, boost::system::error_code ec, size_t) {
                      if (ec) return self->close();
                      if (closeAfter) return self->bodyUnread_ ? self->lingerClose() : self->close();
                      self->afterResponse();
                    }));
}

// The client may still be sending a request we did not read. Closing at once would make its send
// fail before it reads our answer, so shut down our side and discard its input for a moment.
void Conn::lingerClose() {
  if (closed_) return;
  lingering_ = true;
  boost::system::error_code ignored;
  sock_.shutdown(local::socket::shutdown_send, ignored);
  armDeadline(std::chrono::seconds(1));
  if (!watching_) drain();
}

void Conn::drain() {
  watching_ = true;
  sock_.async_read_some(asio::buffer(peek_),
                        guard([](const std::shared_ptr<Conn>& self, boost::system::error_code ec, size_t) {
                          self->watching_ = false;
                          if (self->closed_) return;
                          if (ec) return self->close();
                          self->drain();
                        }));
}

void Conn::afterResponse() {
  busy_ = false;
  if (closed_) return;
  if (srv_.shuttingDown || peerGone_) return close();
  if (buf_.size() > 0) {
    // A pipelined request is already here; stop the watch read first if one is pending.
    waitingNext_ = true;
    if (watching_) {
      boost::system::error_code ignored;
      sock_.cancel(ignored);
      return;
    }
    return readHead();
  }
  waitNext();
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
