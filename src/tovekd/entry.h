// The `tovekd` program entry: flags, the positional-command handler, the logger and the signal
// watch around `Daemon::New` and `Daemon::Run`. Runs on the main thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/logger.h"

namespace tovek::tovekd {

inline constexpr std::string_view kLogFile = "tovekd.log";
inline constexpr std::string_view kDefaultStateDir = "/var/lib/tovek";

// The handler for a positional argument; the service is only ever run by the service manager.
Error serviceCommand(std::string_view arg);

struct LogHandle {
  Logger log;
  std::function<void()> close;  // closes the log file
};

// Creates `dir` (0700), opens tovekd.log there for appending (0600), and returns a logger writing
// every record to standard error and then to the file. Refuses a directory that is a symlink or
// belongs to another user, and a log file that is a symlink.
Result<LogHandle> newLogger(const std::string& dir);

// The whole program; returns the exit status.
int Main(int argc, char** argv);

}  // namespace tovek::tovekd
