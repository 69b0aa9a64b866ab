// The engine node with the real tun device, each test in a network namespace of its own (root):
// Start brings up "tovek0" with the overlay address and the broadcast route, Stop removes it, and
// a device name that another interface holds fails the start with the engine's reason.
#include <gtest/gtest.h>

#include "support/netns/netns.h"
#include "tovekd/mesh/node_test_room.h"

namespace tovek::tovekd::mesh {
namespace {

using tovek::testing::HaveRoot;
using tovek::testing::NetNs;

class NodeTun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveRoot()) GTEST_SKIP() << "needs root for network namespaces and tun devices";
    ns = std::make_unique<NetNs>();
    ASSERT_TRUE(ns->ok());
  }
  std::string ip(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"ip"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = ns->Run(argv);
    return r.status == 0 ? r.out : "exit " + std::to_string(r.status) + ": " + r.out;
  }

  std::unique_ptr<NetNs> ns;
  nodetest::Room room;
};

TEST_F(NodeTun, StartBringsUpTheDeviceAndStopRemovesIt) {
  NetNs::Enter in(*ns);  // the engine's sockets, device and tasks are made from this thread
  ASSERT_TRUE(in.ok());
  Fanout fanout(velmor::Prefix::MustParse("10.42.0.0/16"), velmor::Addr::MustParse("10.42.0.1"), Logger());
  auto n = Start(Logger(), fanout.Wrap({}), room.member("10.42.0.1", 0));
  ASSERT_TRUE(n) << n.error().Message();

  EXPECT_NE(ip({"-o", "addr", "show", "dev", "tovek0"}).find("inet 10.42.0.1/16"), std::string::npos)
      << ip({"-o", "addr", "show", "dev", "tovek0"});
  EXPECT_NE(ip({"-o", "link", "show", "dev", "tovek0"}).find("mtu 1300"), std::string::npos);
  EXPECT_NE(ip({"route", "show", "table", "all", "255.255.255.255"}).find("dev tovek0"), std::string::npos)
      << ip({"route", "show", "table", "all"});

  (*n)->Stop();
  EXPECT_TRUE(ip({"link", "show", "dev", "tovek0"}).starts_with("exit ")) << "the device outlived the engine";
}

TEST_F(NodeTun, ADeviceNameTakenByAnotherInterfaceFailsTheStart) {
  ASSERT_EQ(ip({"link", "add", "tovek0", "type", "veth", "peer", "name", "tovek1"}), "");
  NetNs::Enter in(*ns);
  ASSERT_TRUE(in.ok());
  Fanout fanout(velmor::Prefix::MustParse("10.42.0.0/16"), velmor::Addr::MustParse("10.42.0.1"), Logger());
  auto n = Start(Logger(), fanout.Wrap({}), room.member("10.42.0.1", 0));
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(),
            "start velmor: Failed to get a tun/tap device (map[]): could not set tun device name: tovek0 because "
            "invalid argument");
}

}  // namespace
}  // namespace tovek::tovekd::mesh
