#include "velmor/config/sighup.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace tovek::velmor::config {
namespace {

constexpr int kSlots = 16;

struct hub {
  std::mutex mu;
  int readFd[kSlots];               // guarded by mu; -1 until the slot's pipe is made
  std::atomic<int> writeFd[kSlots];  // read by the handler; -1 while the slot is unused
  bool used[kSlots] = {};           // guarded by mu
  int subscribers = 0;              // guarded by mu
  struct sigaction previous {};     // guarded by mu; valid while subscribers > 0
  int pipeWrite[kSlots];            // guarded by mu; the slot's pipe, kept for reuse

  hub() {
    for (int i = 0; i < kSlots; ++i) {
      readFd[i] = -1;
      pipeWrite[i] = -1;
      writeFd[i].store(-1);
    }
  }
};

hub& theHub() {
  static hub* h = new hub();  // never destroyed: the handler may run during exit
  return *h;
}

void onHup(int) {
  int saved = errno;
  hub& h = theHub();
  for (auto& w : h.writeFd) {
    int fd = w.load(std::memory_order_acquire);
    if (fd >= 0) {
      char b = 1;
      [[maybe_unused]] auto n = write(fd, &b, 1);  // a full pipe already signals a pending reload
    }
  }
  errno = saved;
}

}  // namespace

Result<HupSubscription> HupSubscription::Subscribe() {
  hub& h = theHub();
  std::lock_guard lk(h.mu);
  int slot = -1;
  for (int i = 0; i < kSlots; ++i) {
    if (!h.used[i]) {
      slot = i;
      break;
    }
  }
  if (slot < 0) return Error::New("too many SIGHUP subscribers");
  if (h.readFd[slot] < 0) {
    int p[2];
    if (pipe2(p, O_NONBLOCK | O_CLOEXEC) != 0) return Errorf("make SIGHUP pipe: {}", std::strerror(errno));
    h.readFd[slot] = p[0];
    h.pipeWrite[slot] = p[1];
  }
  if (h.subscribers == 0) {
    struct sigaction sa {};
    sa.sa_handler = onHup;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGHUP, &sa, &h.previous) != 0) return Errorf("install SIGHUP handler: {}", std::strerror(errno));
  }
  ++h.subscribers;
  h.used[slot] = true;
  HupSubscription s(slot);
  s.Drain();  // forget signals meant for an earlier subscriber of this slot
  h.writeFd[slot].store(h.pipeWrite[slot], std::memory_order_release);
  return s;
}

HupSubscription::~HupSubscription() {
  if (slot_ < 0) return;
  hub& h = theHub();
  std::lock_guard lk(h.mu);
  h.writeFd[slot_].store(-1, std::memory_order_release);
  h.used[slot_] = false;
  if (--h.subscribers == 0) sigaction(SIGHUP, &h.previous, nullptr);
}

int HupSubscription::fd() const { return slot_ < 0 ? -1 : theHub().readFd[slot_]; }

bool HupSubscription::Drain() const {
  int fd = this->fd();
  if (fd < 0) return false;
  bool any = false;
  char buf[64];
  while (read(fd, buf, sizeof buf) > 0) any = true;
  return any;
}

}  // namespace tovek::velmor::config
