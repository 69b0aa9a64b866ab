// The receiving end of the fan-out's namespace tests: a wildcard UDP socket, one datagram with
// its sender, and the kernel's count of UDP checksum failures in a namespace.
#pragma once

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstdint>
#include <sstream>
#include <string>

#include "support/netns/netns.h"

namespace tovek::tovekd::mesh::fanouttest {

// A UDP socket on 0.0.0.0:port in the calling thread's namespace; -1 on failure.
inline int wildcardUdpSocket(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

struct Received {
  bool ok = false;  // false: nothing came within the wait
  std::string body;
  std::string from;  // the sender's address
};

inline Received receiveDatagram(int fd, int waitMs) {
  Received r;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, waitMs) != 1) return r;
  char got[65536];
  sockaddr_in from{};
  socklen_t fl = sizeof from;
  ssize_t n = ::recvfrom(fd, got, sizeof got, 0, reinterpret_cast<sockaddr*>(&from), &fl);
  if (n < 0) return r;
  char ip[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &from.sin_addr, ip, sizeof ip);
  return Received{true, std::string(got, static_cast<size_t>(n)), ip};
}

// UdpInCsumErrors of the namespace; 1 when it cannot be read, so a check for 0 fails.
inline uint64_t udpChecksumErrors(const tovek::testing::NetNs& ns) {
  auto r = ns.Run({"nstat", "-asz", "UdpInCsumErrors"});
  std::istringstream lines(r.out);
  std::string name;
  uint64_t errors = 1;
  while (lines >> name) {
    if (name == "UdpInCsumErrors") lines >> errors;
  }
  return errors;
}

}  // namespace tovek::tovekd::mesh::fanouttest
