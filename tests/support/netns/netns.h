// Network namespaces for tests that need interfaces, routes and several hosts without touching
// the machine's own network.
//
// A `NetNs` is a fresh, empty network namespace (loopback up) held open by a small child process
// that the object kills when destroyed, so the namespace and every interface in it vanish with
// the test even when it fails. Threads enter a namespace with `NetNs::Enter` (sockets, tun
// devices and netlink sockets made meanwhile stay in it); commands run inside with `Run`.
// Needs root (tests using it carry the "root" label and skip without it).
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tovek::testing {

bool HaveRoot();

class NetNs {
 public:
  NetNs();
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;

  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  // The holder's process id: `ip link set X netns <pid>` moves an interface here.
  pid_t pid() const { return holder_; }

  struct Output {
    int status = -1;  // exit status, -1 when the command could not run
    std::string out;  // standard output and error
  };
  // Runs argv inside the namespace and waits for it.
  Output Run(const std::vector<std::string>& argv) const;

  // Moves the calling thread into the namespace for the guard's lifetime.
  class Enter {
   public:
    explicit Enter(const NetNs& ns);
    ~Enter();
    Enter(const Enter&) = delete;
    Enter& operator=(const Enter&) = delete;
    bool ok() const { return ok_; }

   private:
    int prev_ = -1;
    bool ok_ = false;
  };

 private:
  pid_t holder_ = -1;
  int fd_ = -1;
};

// A background process inside a namespace; killed and reaped by the destructor.
class NsProcess {
 public:
  NsProcess(const NetNs& ns, const std::vector<std::string>& argv);
  ~NsProcess();
  NsProcess(const NsProcess&) = delete;
  NsProcess& operator=(const NsProcess&) = delete;
  // Waits for the process to end (up to `seconds`) and returns its output; status -1 on timeout.
  NetNs::Output Wait(int seconds);
  // The process id, for signals (a program started through `sh -c "exec ..."` keeps it).
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace tovek::testing
