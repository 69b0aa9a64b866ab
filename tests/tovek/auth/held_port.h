// A TCP port on 127.0.0.1 that a test holds (listening) for as long as the object lives, to
// play a redirect port some other program has taken, or to find a free one (Release()).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tovek::auth::testing {

class HeldPort {
 public:
  HeldPort() {
    fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 1) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot hold a loopback port");
    }
    port = ntohs(a.sin_port);
  }
  ~HeldPort() { Release(); }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  int Port() const { return port; }
  // Frees the port (it stays known, and very likely free for a while).
  void Release() {
    if (fd >= 0) close(fd);
    fd = -1;
  }

 private:
  int fd = -1;
  int port = 0;
};

}  // namespace tovek::auth::testing
