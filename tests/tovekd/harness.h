// Test helpers for the service: a `tovekd` child process with its control socket handed over by
// socket activation in a temporary directory (never /run/tovek), and a raw HTTP/1.1 client for
// Unix sockets. Every process a test starts is killed and reaped by the harness.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/duration.h"
#include "common/logger.h"

namespace tovek::tovekd::blackbox {

using namespace std::chrono_literals;

// A fresh directory under the system temp dir, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view content);
unsigned fileMode(const std::string& path);  // permission bits, or ~0u when missing
bool exists(const std::string& path);

// Connects to a Unix socket; -1 on failure.
int dialUnix(const std::string& path);

struct HttpResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// Sends `raw` on a fresh connection and reads one answer (Content-Length, chunked, or until the
// server closes). nullopt when the connection fails or the answer is malformed.
std::optional<HttpResponse> rawExchange(const std::string& sock, const std::string& raw,
                                        std::chrono::milliseconds timeout = 10s);
// A request with Host tovekd and Connection: close.
std::optional<HttpResponse> request(const std::string& sock, const std::string& method, const std::string& path,
                                    const std::string& body = "");
// Reads one answer from an open connection; `buf` keeps bytes read past it.
std::optional<HttpResponse> readResponse(int fd, std::string& buf, bool head, std::chrono::milliseconds timeout);
// True when the peer closes `fd` within `timeout` (reading and dropping anything it sends).
bool waitClosed(int fd, std::chrono::milliseconds timeout);
bool sendAll(int fd, std::string_view data);

// The service binary, started with socket activation at dir/tovekd.sock.
class Daemon {
 public:
  // `args` follow the program name; stderr goes to dir/stderr. `inChild`, when given, runs in the
  // child just before the program is executed (say, to give it a private mount namespace); a
  // false return ends the child with status 126.
  Daemon(const TempDir& dir, std::vector<std::string> args, bool activate = true,
         std::function<bool()> inChild = {});
  ~Daemon();

  const std::string& sock() const { return sock_; }
  pid_t pid() const { return pid_; }
  // Waits for the exit; the status as the shell shows it (128+n for a signal), or -1 on timeout.
  int wait(std::chrono::milliseconds timeout);
  bool running();
  void signal(int sig);
  std::string stderrText() const;
  // Waits until GET /status answers.
  bool ready(std::chrono::milliseconds timeout = 10s);

 private:
  std::string sock_;
  std::string stderrPath_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Runs `fn` in a child process with the given user and group IDs (no supplementary groups) and
// returns its result (0-254), or -1 when the child could not switch or did not finish.
int runAs(uid_t uid, gid_t gid, const std::function<int()>& fn);
// Threads and resident memory (KiB) of a process, from /proc; -1 when unreadable.
long procStatus(pid_t pid, std::string_view key);

// Runs the binary without socket activation to completion (for flag and argument handling).
struct RunResult {
  int status = -1;
  std::string err;
};
RunResult runToExit(const TempDir& dir, std::vector<std::string> args);

std::string binaryPath();
std::string hostName();

// Unpadded base64url.
std::string base64URL(std::string_view in);
// An unsigned JWT with the given payload; the service never checks signatures.
std::string makeJWT(std::string_view payload);
// An unsigned JWT for alice whose "exp" claim lies `d` from now.
std::string jwtExpiringIn(Duration d);

// Every line a logger wrote, for in-process tests: which records were written, and that no
// secret reached the log.
struct LogCapture {
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::string> text = std::make_shared<std::string>();
  Logger logger() const {
    return Logger({[mu = mu, text = text](std::string_view line) {
                    std::lock_guard lk(*mu);
                    text->append(line);
                  }},
                  LogLevel::Debug);
  }
  std::string lines() const {
    std::lock_guard lk(*mu);
    return *text;
  }
};

// Polls `pred` every 20 ms until it holds or `timeout` passes.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    struct timespec ts = {0, 20'000'000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace tovek::tovekd::blackbox
