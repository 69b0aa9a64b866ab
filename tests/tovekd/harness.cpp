/*
 * Runs the service binary as a child process and talks HTTP to it over a Unix socket, with helpers
 * for files, tokens, other users and process figures. A Daemon starts the process in its
 * constructor; ready then asks for /status until it gets a 200, and wait reaps the process once
 * and remembers its status. request builds the text, rawExchange sends it over a new connection
 * from dialUnix, and readResponse parses the answer, leaving surplus bytes in the caller's buffer.
 * A time limit covers a whole answer, not each read.
 */
#include "tovekd/harness.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common/rfc3339.h"

namespace tovek::tovekd::blackbox {

// Encodes without padding, as JWTs need. The single byte "a" (0x61) gives 24 from its upper six
// bits and 16 from the two left over, so the result is "YQ".
std::string base64URL(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    // High bits fall off the accumulator on longer input, which does no harm: at most 12 bits are
    // still unread after a byte is added.
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

// The third part is a constant and no real signature, so these tokens suit only code that reads
// the claims without verifying them.
std::string makeJWT(std::string_view payload) {
  return base64URL(R"({"alg":"RS256","typ":"JWT"})") + "." + base64URL(payload) + ".c2lnbmF0dXJl";
}

// A negative duration gives a token that has already expired. The doubled braces are how fmt
// writes a literal brace.
std::string jwtExpiringIn(Duration d) {
  return makeJWT(fmt::format(R"({{"sub":"alice","exp":{}}})", Time::Now().Add(d).Unix()));
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tovekd-test-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  // An empty path records that mkdtemp failed, and the destructor then removes nothing.
  path_ = p ? p : "";
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened reads as an empty string, so callers who care about the difference
// use exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void writeFile(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

unsigned fileMode(const std::string& path) {
  struct stat sb {};
  // No real result can equal this value, because a real one is masked to the low twelve bits.
  if (::stat(path.c_str(), &sb) != 0) return ~0u;
  return sb.st_mode & 07777;
}

bool exists(const std::string& path) {
  struct stat sb {};
  // lstat does not follow links, so a dangling symlink counts as existing.
  return ::lstat(path.c_str(), &sb) == 0;
}

int dialUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The address starts out zeroed and the copy stops one byte short, so the path is always
  // terminated.
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, a service that has hung up would kill the test with SIGPIPE instead of
    // making this return false. send may also take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(size_t(n));
  }
  return true;
}

namespace {

// Reads more into buf; false on EOF, error or timeout.
bool readMore(int fd, std::string& buf, std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char tmp[65536];
  ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
  if (n <= 0) return false;
  buf.append(tmp, size_t(n));
  return true;
}

}  // namespace

// The buffer belongs to the connection: bytes past this answer stay in it for the next call. With
// head set, reading stops after the headers, which suits HEAD and answers whose body the caller
// does not want to wait for.
std::optional<HttpResponse> readResponse(int fd, std::string& buf, bool head, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (!readMore(fd, buf, deadline)) return std::nullopt;
  }
  HttpResponse r;
  std::string headText = buf.substr(0, end);
  buf.erase(0, end + 4);
  std::istringstream lines(headText);
  std::string line;
  std::getline(lines, line);
  // The shortest usable line is "HTTP/1.1 200", 12 characters with the status at offset 9.
  if (line.rfind("HTTP/1.", 0) != 0 || line.size() < 12) return std::nullopt;
  r.status = std::stoi(line.substr(9, 3));
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Names are stored in lower case so that lookups need not care how the service spells them. A
    // repeated header keeps its last value.
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers[name] = value;
  }
  if (head || r.status == 204) return r;
  if (auto it = r.headers.find("content-length"); it != r.headers.end()) {
    size_t len = std::stoul(it->second);
    while (buf.size() < len) {
      if (!readMore(fd, buf, deadline)) return std::nullopt;
    }
    r.body = buf.substr(0, len);
    buf.erase(0, len);
    return r;
  }
  if (r.headers["transfer-encoding"] == "chunked") {
    for (;;) {
      size_t eol;
      while ((eol = buf.find("\r\n")) == std::string::npos) {
        if (!readMore(fd, buf, deadline)) return std::nullopt;
      }
      // For "5\r\nhello\r\n" the line end is at 1 and the length is 5, so 1 + 2 + 5 + 2 = 10 bytes
      // have to be there before the chunk is taken. A chunk of length 0 ends the body.
      size_t len = std::stoul(buf.substr(0, eol), nullptr, 16);
      while (buf.size() < eol + 2 + len + 2) {
        if (!readMore(fd, buf, deadline)) return std::nullopt;
      }
      r.body += buf.substr(eol + 2, len);
      buf.erase(0, eol + 2 + len + 2);
      if (len == 0) return r;
    }
  }
  // With neither a length nor chunks, the body runs until the peer closes; reaching the deadline
  // ends it in the same way.
  while (readMore(fd, buf, deadline)) {
  }
  r.body = std::move(buf);
  buf.clear();
  return r;
}

std::optional<HttpResponse> rawExchange(const std::string& sock, const std::string& raw,
                                        std::chrono::milliseconds timeout) {
  int fd = dialUnix(sock);
  if (fd < 0) return std::nullopt;
  // The service may answer and hang up before it has read everything; the answer still counts.
  sendAll(fd, raw);
  std::string buf;
  // An answer to HEAD may announce a length that no body follows, so waiting for one would only
  // run into the timeout.
  auto r = readResponse(fd, buf, raw.rfind("HEAD ", 0) == 0, timeout);
  ::close(fd);
  return r;
}

std::optional<HttpResponse> request(const std::string& sock, const std::string& method, const std::string& path,
                                    const std::string& body) {
  std::string raw = method + " " + path + " HTTP/1.1\r\nHost: tovekd\r\nConnection: close\r\n";
  // A POST states its length even when it is 0, so the service knows that no body is coming.
  if (!body.empty() || method == "POST") raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  raw += "\r\n" + body;
  return rawExchange(sock, raw);
}

bool waitClosed(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) return false;
    char tmp[4096];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    // A reset counts as closed just like an orderly end. Data that arrives first is thrown away
    // and does not extend the deadline.
    if (n <= 0) return true;
  }
}

std::string binaryPath() { return std::string(TOVEK_BINARY_DIR) + "/src/tovekd/tovekd"; }

std::string hostName() {
  char h[256] = {};
  ::gethostname(h, sizeof h - 1);
  return h;
}

Daemon::Daemon(const TempDir& dir, std::vector<std::string> args, bool activate, std::function<bool()> inChild)
    : sock_(dir / "tovekd.sock"), stderrPath_(dir / "stderr") {
  int lfd = -1;
  if (activate) {
    ::unlink(sock_.c_str());
    // Left without SOCK_CLOEXEC on purpose of use: if this descriptor is already 3, the dup2 in
    // the child changes nothing and would leave such a flag set, closing the socket at exec.
    lfd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sock_.c_str(), sizeof addr.sun_path - 1);
    // Listening starts before the fork, so clients can connect at once and wait in the queue until
    // the service accepts them.
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 512) != 0) {
      ::close(lfd);
      return;
    }
  }
  std::vector<std::string> argv = {binaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  pid_ = ::fork();
  if (pid_ == 0) {
    int err = ::open(stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(err, 2);
    // This is systemd's socket activation: the socket is descriptor 3, and LISTEN_PID has to name
    // the service's own process. It is therefore set after the fork; exec keeps the pid.
    if (activate) {
      ::dup2(lfd, 3);
      ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
      ::setenv("LISTEN_FDS", "1", 1);
      ::setenv("LISTEN_FDNAMES", "tovekd.sock", 1);
    }
    // The hook runs in the child just before exec, so what it changes affects the service and not
    // the test. Returning false gives exit status 126, apart from 127 for a failed exec.
    if (inChild && !inChild()) ::_exit(126);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  // With the parent's copy closed, the socket does not go on listening after the service has gone.
  if (lfd >= 0) ::close(lfd);
}

Daemon::~Daemon() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    // Waiting after the kill reaps the child, so no zombie is left behind.
    wait(10s);
  }
}

// Returns -1 while the process is still running at the timeout. The status is stored because a
// child can be reaped only once.
int Daemon::wait(std::chrono::milliseconds timeout) {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  bool done = eventually(
      [&] {
        int st = 0;
        pid_t r = ::waitpid(pid_, &st, WNOHANG);
        if (r == pid_) {
          // Death by a signal is reported the way shells do it: SIGKILL, number 9, becomes 137.
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        }
        return false;
      },
      timeout);
  return done ? *status_ : -1;
}

bool Daemon::running() { return wait(0ms) == -1; }

void Daemon::signal(int sig) {
  // Once the child is reaped its pid may belong to another process, so nothing is sent any more.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::string Daemon::stderrText() const { return readFile(stderrPath_); }

bool Daemon::ready(std::chrono::milliseconds timeout) {
  return eventually(
      [&] {
        auto r = request(sock_, "GET", "/status");
        return r && r->status == 200;
      },
      timeout);
}

RunResult runToExit(const TempDir& dir, std::vector<std::string> args) {
  Daemon d(dir, std::move(args), true);
  RunResult r;
  // If the service has not exited by then the status is -1, and the destructor of d kills it after
  // its stderr has been read.
  r.status = d.wait(20s);
  r.err = d.stderrText();
  return r;
}

}  // namespace tovek::tovekd::blackbox

namespace tovek::tovekd::blackbox {

int runAs(uid_t uid, gid_t gid, const std::function<int()>& fn) {
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // The order matters: groups and gid go first, because after the uid changes the process may no
    // longer change them.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(255);
    }
    ::_exit(fn() & 0xff);
  }
  int st = 0;
  // 255 is reserved for a failed switch of user, so a function that returns 255 or -1 is reported
  // as -1 too.
  if (::waitpid(pid, &st, 0) != pid || !WIFEXITED(st) || WEXITSTATUS(st) == 255) return -1;
  return WEXITSTATUS(st);
}

long procStatus(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon has to follow the key directly, so a key that is only the start of a longer name
    // does not match.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ':') {
      // stol skips the blanks and stops at the unit, so "VmRSS:  1234 kB" gives 1234.
      return std::stol(line.substr(key.size() + 1));
    }
  }
  return -1;
}

}  // namespace tovek::tovekd::blackbox
