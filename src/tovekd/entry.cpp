/*
 * Runs the process from its arguments to its exit status. Flags and a positional command are
 * settled first, so a usage error or a refused command ends before the state directory is touched.
 * SIGINT and SIGTERM are then blocked, the log is opened, and the daemon runs under a context that
 * either signal cancels. A watcher thread turns the signal into that cancellation, so shutdown
 * follows the ordinary return path of `Run` and not a signal handler.
 */
#include "tovekd/entry.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "common/flags.h"
#include "tovekd/daemon.h"
#include "tovekd/state.h"

namespace tovek::tovekd {

namespace {

// A write may take only part of the text, so the rest is sent in further rounds. An interrupted
// write is retried; on another error the remainder is dropped, as there is nowhere left to report
// it.
void writeStderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(2, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(size_t(n));
  }
}

// Cancels a context on SIGINT or SIGTERM. The signals are blocked in every thread (the mask is
// set before any thread starts) and read from a signalfd by one watcher thread.
class SignalWatch {
 public:
  explicit SignalWatch(CancelFunc cancel) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigfd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    stopfd_ = ::eventfd(0, EFD_CLOEXEC);
    thread_ = std::thread([this, cancel = std::move(cancel)] {
      pollfd fds[2] = {{sigfd_, POLLIN, 0}, {stopfd_, POLLIN, 0}};
      for (;;) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        // Stop is tested first: if a signal is pending as well, the thread ends without
        // cancelling.
        if (fds[1].revents) return;
        if (fds[0].revents) {
          // Reading consumes the signal; left pending, it would keep the descriptor readable and
          // the loop would spin.
          signalfd_siginfo si;
          [[maybe_unused]] auto n = ::read(sigfd_, &si, sizeof si);
          cancel();
        }
      }
    });
  }
  ~SignalWatch() {
    // A nonzero counter makes the eventfd readable and wakes the poll. The join comes before the
    // closes because the thread still polls both descriptors.
    uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stopfd_, &one, sizeof one);
    thread_.join();
    ::close(sigfd_);
    ::close(stopfd_);
  }

 private:
  int sigfd_ = -1;
  int stopfd_ = -1;
  std::thread thread_;
};

}  // namespace

Error serviceCommand(std::string_view arg) {
  return Errorf("{}: use packaging/tovekd.service with systemd on Linux", arg);
}

Result<LogHandle> newLogger(const std::string& dir) {
  if (Error e = makeDirs(dir, 0700)) return e;
  // The log lives beside the state, and like it never in a directory another user controls.
  auto dfd = openStateDir(dir);
  if (!dfd) return dfd.error();
  std::string path = dir + "/" + std::string(kLogFile);
  // Opening relative to the checked directory's descriptor keeps a path swapped after the check
  // from redirecting the log.
  int fd = ::openat(*dfd, std::string(kLogFile).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Saved because the close below may overwrite errno.
  int openErr = errno;
  ::close(*dfd);
  if (fd < 0) return Errorf("open {}: {}", path, std::strerror(openErr));
  LogHandle h;
  h.log = Logger({FdSink(2), FdSink(fd)}, LogLevel::Info);
  h.close = [fd] { ::close(fd); };
  return h;
}

int Main(int argc, char** argv) {
  FlagSet flags("tovekd");
  std::string stateDir;
  Duration idleExit{};
  flags.String(&stateDir, "state", std::string(kDefaultStateDir), "directory for keys, tokens and logs");
  flags.DurationVar(&idleExit, "idle-exit", std::chrono::seconds(30),
                    "exit after this long without the app attached, 0 keeps running");
  flags.Usage = [&flags] {
    flags.Print("usage: tovekd [flags] [install|stop|uninstall]\n");
    flags.PrintDefaults();
  };
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (Error e = flags.Parse(args)) return e.Is(ErrHelp()) ? 0 : 2;

  if (std::string cmd = flags.Arg(0); !cmd.empty()) {
    writeStderr(serviceCommand(cmd).Message() + "\n");
    return 1;
  }

  // Writes to a client that hung up must fail with EPIPE, not end the service.
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto logh = newLogger(stateDir);
  if (!logh) {
    writeStderr(logh.error().Message() + "\n");
    return 1;
  }
  Logger log = logh->log;

  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Error err;
  {
    // Declared before the daemon, so it is destroyed after it: signals are still consumed while
    // the daemon's destructor waits for its tasks.
    SignalWatch watch(cancel);
    auto d = Daemon::New(stateDir, log);
    if (!d) {
      err = d.error();
    } else {
      err = (*d)->Run(ctx, idleExit);
    }
  }
  cancel();
  if (err) {
    log.Error("tovekd stopped", {{"err", err}});
    return 1;
  }
  logh->close();
  return 0;
}

}  // namespace tovek::tovekd
