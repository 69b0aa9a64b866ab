/*
 * Runs a helper program with its standard output on a pipe. The constructor spawns it, ReadLine()
 * polls the pipe and cuts lines out of a buffer that survives between calls, and Stop(), which the
 * destructor also calls, ends and reaps the process. TestPeersDir() finds the directory of the
 * Node helpers.
 */
#include "tovek/auth/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tovek::auth::testing {

ChildProcess::ChildProcess(std::vector<std::string> argv) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The pipe is close-on-exec, but dup2 clears that flag on the copy, so the child keeps the pipe
  // only as descriptor 1.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held a write end, read() would never report the end of output.
  close(fds[1]);
  out = fds[0];
  if (rc != 0) {
    close(out);
    throw std::runtime_error("spawn " + argv[0] + " failed");
  }
}

ChildProcess::~ChildProcess() {
  Stop();
  if (out >= 0) close(out);
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (auto nl = buffered.find('\n'); nl != std::string::npos) {
      std::string line = buffered.substr(0, nl);
      buffered.erase(0, nl + 1);
      return line;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    buffered.append(buf, static_cast<size_t>(n));
  }
}

int ChildProcess::Stop() {
  // A reaped pid may be reused, so later calls return the stored status and send no signal.
  if (status) return *status;
  if (pid <= 0) return -1;
  kill(pid, SIGTERM);
  int st = 0;
  // 500 waits of 10 ms give the process about five seconds before SIGKILL.
  for (int i = 0; i < 500; ++i) {
    pid_t r = waitpid(pid, &st, WNOHANG);
    if (r == pid) {
      status = st;
      return st;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &st, 0);
  status = st;
  return st;
}

std::string TestPeersDir() {
  const char* env = std::getenv("TOVEK_TEST_PEERS");
  std::filesystem::path dir = env ? env : std::filesystem::path(TOVEK_SOURCE_DIR) / "tools/test-peers";
  if (!std::filesystem::exists(dir / "node_modules/oidc-provider") ||
      !std::filesystem::exists(dir / "node_modules/playwright-core")) {
    return "";
  }
  return dir.string();
}

}  // namespace tovek::auth::testing
