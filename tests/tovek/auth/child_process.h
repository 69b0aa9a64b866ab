// A helper program a test runs beside itself (the test provider, the browser agent): started with
// its standard output on a pipe, read line by line with a deadline, and ended (SIGTERM, then
// SIGKILL) and reaped when the object goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tovek::auth::testing {

class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The next line of standard output without its newline; nullopt at the deadline or end of output.
  std::optional<std::string> ReadLine(std::chrono::milliseconds within);
  // Ends the process and returns its wait status.
  int Stop();

 private:
  pid_t pid = -1;
  int out = -1;
  std::string buffered;
  std::optional<int> status;
};

// The path of the repository's Node test peers; empty when they are not installed.
std::string TestPeersDir();

}  // namespace tovek::auth::testing
