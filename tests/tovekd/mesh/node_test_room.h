// Helpers of the engine node tests: the options of a room's members, certified by one test CA,
// and a member node with its fan-out, as a session holds them.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "tovekd/mesh/fanout.h"
#include "tovekd/mesh/node.h"
#include "velmor/runtime/harness.h"

namespace tovek::tovekd::mesh::nodetest {

using velmor::Addr;
using velmor::rttest::FakeTun;
namespace cert = velmor::cert;
namespace testid = velmor::testid;

// A free UDP port on 127.0.0.1 (free a moment ago).
inline uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// One room's CA and the options of its members on 10.42.0.0/16.
class Room {
 public:
  Room() : ca_(testid::MakeCA(cert::Curve::CURVE25519)) {}

  Options member(const std::string& vpn, uint16_t port) const {
    auto key = *cert::NewKeyPair(ca_.curve);
    auto crt = testid::MakeNodeCert(ca_, cert::Version::k1, key.publicKey, {vpn + "/16"});  // group room-TEST
    Options o;
    o.CA = *ca_.cert->MarshalPEM();
    o.Cert = *crt->MarshalPEM();
    std::string pem = cert::MarshalPrivateKeyToPEM(ca_.curve, key.privateKey);
    o.Key = SecretBytes(std::span(reinterpret_cast<const uint8_t*>(pem.data()), pem.size()));
    o.Listen = "127.0.0.1:" + std::to_string(port);
    o.Dev = std::string(kDefaultDev);
    o.Group = "room-TEST";
    return o;
  }

 private:
  testid::TestCA ca_;
};

// A node with its fan-out and in-memory tun device, as a session holds them.
struct Member {
  explicit Member(const std::string& vpn)
      : fanout(velmor::Prefix::MustParse("10.42.0.0/16"), Addr::MustParse(vpn), Logger()) {}
  void start(const Options& o) {
    auto n = Start(Logger(), fanout.Wrap(fakeTun()), o);
    ASSERT_TRUE(n) << n.error().Message();
    node = std::move(*n);
  }
  ~Member() {
    if (node) node->Stop();
  }
  velmor::tun::DeviceFactory fakeTun() {
    return [this](velmor::config::C&, Logger, std::vector<velmor::Prefix> nets,
                  int) -> Result<std::unique_ptr<velmor::tun::Device>> {
      auto t = std::make_unique<FakeTun>(std::move(nets));
      tun = t.get();
      return std::unique_ptr<velmor::tun::Device>(std::move(t));
    };
  }

  Fanout fanout;
  FakeTun* tun = nullptr;  // owned by the engine
  std::unique_ptr<Node> node;
};

// Two members of one room on loopback, the second with the first as its lighthouse: the options
// to start them with, and the members.
struct Pair {
  Pair() : portA(freePort()), a(room.member("10.42.0.1", portA)), b(room.member("10.42.0.2", freePort())) {
    b.Lighthouses = {{"10.42.0.1", {"127.0.0.1:" + std::to_string(portA)}}};
  }
  void start() {
    ASSERT_NO_FATAL_FAILURE(na.start(a));
    ASSERT_NO_FATAL_FAILURE(nb.start(b));
    ASSERT_TRUE(na.tun && nb.tun);
  }
  Room room;
  uint16_t portA;
  Options a, b;
  Member na{"10.42.0.1"}, nb{"10.42.0.2"};
};

}  // namespace tovek::tovekd::mesh::nodetest
