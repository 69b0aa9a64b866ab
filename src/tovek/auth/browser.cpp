#include "tovek/auth/browser.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace tovek::auth {

Error OpenBrowser(const std::string& url) {
  // The URL is one argv entry and no shell is involved, so nothing in it is interpreted.
  std::string prog = "xdg-open";
  char* argv[] = {prog.data(), const_cast<char*>(url.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, prog.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return Errorf("exec {}: {}", Quote(prog), std::strerror(rc));
  // The opener usually hands the URL to a running browser and exits; reap it without waiting.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Error();
}

}  // namespace tovek::auth
