/*
 * Creates a network namespace by forking a child that unshares its network and then sleeps, and
 * refers to it through a descriptor opened on that child's /proc entry. Commands fork first and
 * join the namespace in the child, so the caller's thread stays where it is, while Enter moves the
 * calling thread itself and moves it back on destruction.
 */
#include "support/netns/netns.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace tovek::testing {

bool HaveRoot() { return ::geteuid() == 0; }

namespace {

// fork + setns + exec with stdout/stderr into a pipe. Returns the pid and the pipe's read end.
pid_t spawnIn(int nsFd, const std::vector<std::string>& argv, int& outFd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  // Built before the fork, because allocating memory in the child is not async-signal-safe.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  // Failures in the child reach the caller as exit statuses: 126 when setns fails, 127 when exec
  // fails.
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    if (::setns(nsFd, CLONE_NEWNET) != 0) ::_exit(126);
    ::dup2(p[1], 1);
    ::dup2(p[1], 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(p[1]);
  if (pid < 0) {
    ::close(p[0]);
    return -1;
  }
  outFd = p[0];
  return pid;
}

// Reads until EOF or the deadline; false on timeout.
bool drain(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd pfd{fd, POLLIN, 0};
    int r = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // EOF comes only when every copy of the write end is closed, including those inherited by the
    // command's own children.
    if (n <= 0) return true;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

NetNs::NetNs() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return;
  pid_t pid = ::fork();
  if (pid == 0) {
    // The byte tells the parent that unshare is done. Opening the /proc entry any earlier would
    // yield the namespace the child was forked from.
    char c = ::unshare(CLONE_NEWNET) == 0 ? 'y' : 'n';
    (void)!::write(p[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(p[1]);
  if (pid < 0) {
    ::close(p[0]);
    return;
  }
  // Stored before the checks below, so the destructor also ends the child when setup fails.
  holder_ = pid;
  char c = 'n';
  ssize_t n;
  do {
    n = ::read(p[0], &c, 1);
  } while (n < 0 && errno == EINTR);
  ::close(p[0]);
  if (n != 1 || c != 'y') return;
  std::string path = "/proc/" + std::to_string(pid) + "/ns/net";
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // Run needs fd_, so it is set first and withdrawn if loopback cannot be brought up; ok() is then
  // false.
  if (fd_ >= 0 && Run({"ip", "link", "set", "lo", "up"}).status != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

NetNs::~NetNs() {
  if (fd_ >= 0) ::close(fd_);
  if (holder_ > 0) {
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
  }
}

NetNs::Output NetNs::Run(const std::vector<std::string>& argv) const {
  Output o;
  int outFd = -1;
  pid_t pid = spawnIn(fd_, argv, outFd);
  if (pid < 0) return o;
  drain(outFd, o.out, std::chrono::steady_clock::now() + std::chrono::seconds(30));
  ::close(outFd);
  int st = 0;
  ::waitpid(pid, &st, 0);
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

NetNs::Enter::Enter(const NetNs& ns) {
  // Namespaces belong to threads, so this reads thread-self; the guard must be destroyed on the
  // thread that made it.
  prev_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  ok_ = prev_ >= 0 && ::setns(ns.fd(), CLONE_NEWNET) == 0;
}

NetNs::Enter::~Enter() {
  if (prev_ >= 0) {
    (void)::setns(prev_, CLONE_NEWNET);
    ::close(prev_);
  }
}

NsProcess::NsProcess(const NetNs& ns, const std::vector<std::string>& argv) { pid_ = spawnIn(ns.fd(), argv, outFd_); }

NsProcess::~NsProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (outFd_ >= 0) ::close(outFd_);
}

NetNs::Output NsProcess::Wait(int seconds) {
  NetNs::Output o;
  if (pid_ <= 0) return o;
  bool done = drain(outFd_, o.out, std::chrono::steady_clock::now() + std::chrono::seconds(seconds));
  // On timeout the process keeps running and the output read so far is returned; a later Wait
  // returns only what came after it.
  if (!done) return o;
  int st = 0;
  ::waitpid(pid_, &st, 0);
  // Keeps the destructor from signalling a process id that the system may have given to another
  // process.
  reaped_ = true;
  o.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return o;
}

}  // namespace tovek::testing
