// The control socket server: HTTP/1.1 with JSON bodies on a Unix stream socket, the only way
// into the service. One I/O thread accepts connections, reads requests and writes answers;
// GET /status is answered on it, GET /hold waits on it without a thread of its own, and commands
// run on a small fixed pool of workers, so a command that waits for opMu or the network never
// stalls the status. Each request's context derives from the daemon context and is cancelled when
// its client goes away.
//
// Everything a client can make the server hold is bounded: open connections (in total and per
// local user), the request head, the body, the time to send a head, and the time a kept-alive
// connection may sit idle. No error of one connection reaches the accept loop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "common/api.h"
#include "common/error.h"

namespace tovek::tovekd {

// Request bodies are read through this limit.
inline constexpr size_t kMaxBodyBytes = 262144;
// The API's request heads are a request line and a few short fields; a larger head is answered
// with 431. Also keeps every field below the HTTP parser's own 64 KiB field limit.
inline constexpr size_t kMaxHeadBytes = 16384;
// The whole request head must arrive within this limit.
inline constexpr std::chrono::seconds kHeaderTimeout{5};
// A kept-alive connection with no request under way is closed after this long. The app polls
// every second and re-opens a connection when it needs one.
inline constexpr std::chrono::seconds kKeepAliveIdle{10};
// How long shutdown waits for open requests to finish.
inline constexpr std::chrono::seconds kShutdownGrace{3};
// Open connections at once; past it a new connection is closed at once (and logged once).
inline constexpr size_t kMaxConnections = 256;
// Open connections of one local user other than root, so one user cannot take every slot from
// another user's app (which needs three: status, hold, command).
inline constexpr size_t kMaxConnectionsPerUser = 64;
// Threads that run commands. Commands serialise on opMu anyway; more only queue there.
inline constexpr size_t kCommandWorkers = 4;
// With a group of this name on the system, only root and its members may send commands.
inline constexpr std::string_view kCommandGroup = "tovek";

// The process at the other end of a control connection, as the kernel recorded it at connect.
// Unknown credentials count as nobody in particular: never as root.
struct PeerCred {
  bool known = false;
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
};

// Whether `peer` may use the routes that change something (every POST). Without a group named
// kCommandGroup anyone may; with it, only root, a process running with that group, and users
// who have it as primary or supplementary group. Looks the group and user up on every call (so a
// group made later takes effect at once); may block on the user database, so never call it on the
// I/O thread. Fails with "permission denied: ..." (a failed lookup denies too).
Error mayCommand(const PeerCred& peer);

// A listening Unix stream socket. Closing one that was made at a path (not handed over by the
// service manager) removes the socket file.
class Listener {
 public:
  Listener() = default;
  Listener(int fd, std::string unlinkPath) : fd_(fd), unlinkPath_(std::move(unlinkPath)) {}
  Listener(Listener&& o) noexcept : fd_(std::exchange(o.fd_, -1)), unlinkPath_(std::move(o.unlinkPath_)) {}
  Listener& operator=(Listener&& o) noexcept;
  ~Listener() { Close(); }

  int fd() const { return fd_; }
  // Hands the descriptor to the caller, who then also owns the socket file's removal.
  int Release() { return std::exchange(fd_, -1); }
  const std::string& unlinkPath() const { return unlinkPath_; }
  void Close();

 private:
  int fd_ = -1;
  std::string unlinkPath_;
};

struct ActivationResult {
  Listener listener;
  bool found = false;
  Error err;
};

// Takes the socket passed in by the service manager (LISTEN_PID/LISTEN_FDS, descriptor 3), when
// there is one for this process, and removes the variables from the environment.
ActivationResult activationListener();

// The activated socket, or a socket of our own at `path` (its directory made 0755, anything at
// the path removed, the socket's mode set to 0666).
Result<Listener> Listen(const std::string& path);

// What a handler answers; the server adds Date, Content-Length and Connection.
struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool closeAfter = false;  // the connection cannot be reused (unread body)
};

struct Request {
  std::string method;
  std::string path;
  std::string body;
  bool bodyTooLarge = false;
};

// Sets "Content-Type: application/json", the status, and the compact JSON plus a newline.
void writeJSON(Response& w, int status, const OrderedJson& v);
// An error becomes 400 {"error": message}; nil becomes 204 with no body.
void reply(Response& w, const Error& err);
// Decodes the body into `target`; on any problem answers 400 "invalid request body" and returns
// false.
template <class T>
bool decode(Response& w, const Request& r, T& target) {
  if (!r.bodyTooLarge && !r.body.empty()) {
    auto j = ParseJSON(r.body);
    if (j && !FromJSON(*j, target)) return true;
  }
  writeJSON(w, 400, api::ToJSON(api::ErrorBody{"invalid request body"}));
  return false;
}

}  // namespace tovek::tovekd
