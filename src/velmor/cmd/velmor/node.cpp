#include "velmor/cmd/velmor/node.h"

#include <signal.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "common/error.h"
#include "common/flags.h"
#include "common/logger.h"
#include "velmor/config/config.h"
#include "velmor/runtime/main.h"

namespace tovek::velmor::node {
namespace {

std::optional<LogLevel> parseLevel(const std::string& s) {
  if (s == "debug") return LogLevel::Debug;
  if (s == "info") return LogLevel::Info;
  if (s == "warn" || s == "warning") return LogLevel::Warn;
  if (s == "error") return LogLevel::Error;
  return std::nullopt;
}

// Waits for SIGTERM or SIGINT, or for the engine to stop by itself; returns the exit status.
int waitForStop(Control& ctrl, const sigset_t& stopSignals, const Logger& l) {
  for (;;) {
    // The engine stops itself on a fatal error; a short wait notices that without a second
    // thread.
    const timespec tick{0, 200 * 1000 * 1000};
    const int sig = ::sigtimedwait(&stopSignals, nullptr, &tick);
    if (sig == SIGTERM || sig == SIGINT) {
      l.Info("Caught signal, shutting down", {{"signal", ::strsignal(sig)}});
      ctrl.Stop();
      return 0;
    }
    if (sig < 0 && errno != EAGAIN && errno != EINTR) {
      l.Error("Failed to wait for signals", {{"error", std::strerror(errno)}});
      ctrl.Stop();
      return 1;
    }
    if (ctrl.state() >= 3) {  // stopping or stopped without our asking: a fatal error
      // The fatal path runs Stop on a reader's task; let it finish before the engine goes.
      while (ctrl.state() != 4) ::nanosleep(&tick, nullptr);
      l.Error("Engine stopped on a fatal error");
      return 1;
    }
  }
}

}  // namespace

int Run(std::span<const std::string> args) {
  FlagSet fs("velmor");
  std::string configPath;
  bool configTest = false;
  fs.String(&configPath, "config", "", "path to the engine's YAML configuration `file` (required)");
  fs.Bool(&configTest, "test", false, "check the configuration and exit");
  if (Error err = fs.Parse(args)) return err.Is(ErrHelp()) ? 0 : 2;
  if (configPath.empty()) {
    fs.Print("-config flag must be set\n");
    fs.Usage();
    return 2;
  }

  // Stop signals are taken by sigtimedwait on this thread; every engine thread inherits the
  // mask. SIGHUP stays deliverable: the configuration store catches it to reload.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const Logger boot({FdSink(2)}, LogLevel::Info);
  config::C c(boot);
  if (Error err = c.Load(configPath)) {
    boot.Error("Failed to load config", {{"error", err}});
    return 1;
  }
  const std::string levelText = c.GetString("logging.level", "info");
  const auto level = parseLevel(levelText);
  if (!level) {
    boot.Error("Unknown logging.level", {{"level", levelText}});
    return 1;
  }
  const Logger l({FdSink(2)}, *level);

  auto ctrl = Main(c, configTest, "", l, nullptr);
  if (!ctrl) {
    l.Error("Failed to start", {{"error", ctrl.error()}});
    return 1;
  }
  if (configTest) return 0;
  if (Error err = (*ctrl)->Start()) {
    l.Error("Failed to start", {{"error", err}});
    return 1;
  }
  return waitForStop(**ctrl, stopSignals, l);
}

}  // namespace tovek::velmor::node
