/*
 * Checks a tun device that answers echo requests by itself: a request given to Write queues a
 * reply, which a later Read returns with the addresses swapped and both checksums valid. Other
 * packets are accepted and dropped. Creating the device from the config is tried with a wrong
 * mode, and the hex dump's spacing is pinned down.
 */
#include "velmor/tun/disabled_tun.h"

#include <gtest/gtest.h>

#include <thread>

#include "velmor/tun/checksum.h"
#include "velmor/tun/tun.h"

namespace tovek::velmor::tun {
namespace {

TEST(DisabledTun, AnswersEchoRequestsAndDropsTheRest) {
  config::C c{Logger()};
  ASSERT_FALSE(c.LoadString("tun: {tx_queue: 1}"));
  DisabledTun d(c, Logger(), {Prefix::MustParse("10.9.0.1/16")});
  EXPECT_EQ(d.Name(), "disabled");
  // 10.9.0.2 -> 10.9.0.1 echo request, id 7, seq 1, payload "abcd".
  std::vector<uint8_t> req = {0x45, 0, 0, 32, 0, 0, 0, 0, 64, 1, 0, 0, 10, 9, 0, 2, 10, 9, 0, 1,
                              8,    0, 0, 0,  0, 7, 0, 1, 'a', 'b', 'c', 'd'};
  // Both checksum fields must still be zero while they are summed. The ICMP sum covers 12 bytes,
  // the 8-byte header and "abcd".
  StoreBE16(&req[10], Checksum({req.data(), 20}));
  StoreBE16(&req[22], Checksum({req.data() + 20, 12}));
  ASSERT_TRUE(d.Write(req).ok());
  ASSERT_TRUE(d.Write(req).ok());  // the queue holds one: this reply is dropped
  std::vector<uint8_t> udp(28, 0);
  udp[0] = 0x45;
  udp[9] = 17;
  ASSERT_TRUE(d.Write(udp).ok());  // not an echo request: dropped

  std::vector<uint8_t> small(10);
  // The reply is as long as the request, 20 + 8 + 4 = 32 bytes, and a short buffer gives an error
  // instead of a cut packet.
  auto tooSmall = d.Read(small);
  ASSERT_FALSE(tooSmall.ok());
  EXPECT_EQ(tooSmall.error().Message(), "packet larger than mtu: 32 > 10 bytes");

  ASSERT_TRUE(d.Write(req).ok());
  std::vector<uint8_t> buf(100);
  auto n = d.Read(buf);
  ASSERT_TRUE(n.ok());
  ASSERT_EQ(*n, 32u);
  EXPECT_EQ(buf[20], 0);  // echo reply
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 12, buf.begin() + 16), (std::vector<uint8_t>{10, 9, 0, 1}));
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 16, buf.begin() + 20), (std::vector<uint8_t>{10, 9, 0, 2}));
  EXPECT_EQ(Checksum({buf.data(), 20}), 0);
  EXPECT_EQ(Checksum({buf.data() + 20, 12}), 0);

  // Close ends a waiting Read.
  std::thread t([&] { EXPECT_EQ(d.Read(buf).error(), ErrFileAlreadyClosed()); });
  // Close may run before the thread reaches Read or while it waits; the same error is expected
  // either way, so the two need no other synchronisation.
  d.Close();
  t.join();
}

TEST(DisabledTun, AMistypedDeviceModeIsRefusedAllTheSame) {
  config::C c{Logger()};
  // The mode is compared with its case, and disabled: true does not skip that check.
  ASSERT_FALSE(c.LoadString("tun: {disabled: true, mode: TAP}"));
  auto d = NewDeviceFromConfig(c, Logger(), {Prefix::MustParse("10.9.0.1/16")}, 1);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().Message(), "tun.mode must be \"tun\" or \"tap\", not \"TAP\"");
}

TEST(DisabledTun, HexDumpGroupsEightBytes) {
  // A space follows each byte, and a second one follows the eighth.
  std::vector<uint8_t> b = {0, 1, 2, 3, 4, 5, 6, 7, 0xab};
  EXPECT_EQ(HexDump(b), "00 01 02 03 04 05 06 07  ab ");
}

}  // namespace
}  // namespace tovek::velmor::tun
