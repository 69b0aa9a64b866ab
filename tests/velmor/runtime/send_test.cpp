// Sending over a tunnel whose message counter runs into its limit.
#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "velmor/runtime/harness.h"
#include "velmor/noise/aead.h"
#include "velmor/noise/cipher_state.h"

namespace tovek::velmor::rttest {
namespace {

// The two directions of a tunnel each take a key object of their own, so tunnelAt calls this twice
// and gets equal keys in separate objects. The tests parse only the headers of what arrives and
// decrypt nothing, so any fixed key will do.
std::unique_ptr<noise::CipherState> testKey() {
  std::array<uint8_t, noise::kKeySize> key{};
  key.fill(7);
  return std::make_unique<noise::CipherStateAESGCM>(std::make_unique<noise::Aead>(noise::AeadKind::AESGCM, key));
}

// A hand-made tunnel to 10.42.0.9 at `peer` whose last used send counter is `counter`.
HostInfoPtr tunnelAt(const RawSocket& peer, uint64_t counter) {
  auto host = std::make_shared<HostInfo>();
  host->vpnAddrs = {Addr::MustParse("10.42.0.9")};
  // The local index is what the second test looks the tunnel up by; the remote index must turn up
  // in the header of each datagram sent.
  host->localIndexId.store(4242);
  host->remoteIndexId.store(77);
  host->remote.Store(peer.Addr_());
  host->SetConnectionState(
      std::make_unique<noise::ConnectionState>(testKey(), testKey(), nullptr, nullptr, true, counter));
  return host;
}

TEST(Send, AnExhaustedCounterRefusesEverySendAndIsLoggedOnce) {
  LogCapture logs;
  Net net;
  Options o;
  o.log = logs.logger();
  auto n = net.Make("10.42.0.1", o);
  ASSERT_TRUE(n);
  RawSocket peer;

  // A tunnel three counters short of the limit, pointing at the raw socket.
  auto host = tunnelAt(peer, noise::kMaxMessageCounter - 3);
  int64_t exhausted = CounterValue("messages.tx.exhausted");

  // Starting from the limit minus 3, the first two sends use minus 2 and minus 1. The limit itself
  // is not sent, so the other four of the six are refused, which is the 4 expected of the counter
  // below.
  for (int i = 0; i < 6; ++i) n->f().SendMessageToHostInfo(header::kTest, header::kTestRequest, *host, {});

  for (uint64_t want : {noise::kMaxMessageCounter - 2, noise::kMaxMessageCounter - 1}) {
    auto d = peer.Recv();
    ASSERT_TRUE(d);
    header::H h;
    ASSERT_FALSE(h.Parse(*d));
    EXPECT_EQ(h.MessageCounter, want);
    EXPECT_EQ(h.RemoteIndex, 77u);
  }
  EXPECT_FALSE(peer.Recv(std::chrono::milliseconds(100))) << "nothing after the limit";
  EXPECT_EQ(CounterValue("messages.tx.exhausted") - exhausted, 4);
  EXPECT_EQ(logs.Count("tunnel message counter is exhausted"), 1u);
  EXPECT_TRUE(host->ConnectionState()->CounterExhausted());
}

TEST(Send, ATunnelWhoseCounterIsExhaustedIsDeletedAtItsNextCheck) {
  testsupport::FakeClock clock;
  LogCapture logs;
  Net net;
  Options o;
  o.log = logs.logger();
  o.clock = &clock;
  auto n = net.Make("10.42.0.1", o);
  ASSERT_TRUE(n);
  RawSocket peer;

  auto host = tunnelAt(peer, noise::kMaxMessageCounter);
  {
    // Adding to the map needs its write lock held by the caller. The block releases it before Tick
    // and QueryIndex use the map.
    auto lk = n->f().GetHostMap().WriteLock();
    n->f().GetHostMap().unlockedAddHostInfo(host, &n->f());
  }
  // Six seconds passes the 5 s check interval, and Tick then runs the check that came due.
  clock.Advance(std::chrono::seconds(6));
  n->f().GetConnectionManager().Tick();
  EXPECT_FALSE(n->f().GetHostMap().QueryIndex(4242));
  EXPECT_EQ(logs.Count("Dropping tunnel, message counter is exhausted"), 1u);
  EXPECT_FALSE(peer.Recv(std::chrono::milliseconds(100))) << "nothing can be sent on it";
}

}  // namespace
}  // namespace tovek::velmor::rttest
