/*
 * Checks UDP sockets with real traffic on the local host: opening, single and batched sends,
 * receiving, closing, and settings. Tests open their sockets through listen on ports the system
 * picks and use local to learn where to send. Datagrams sent before anyone reads wait in the
 * socket's receive buffer, so most tests send first and receive afterwards. Receiving goes either
 * through sink, which runs ListenOut on a thread of its own and records deliveries under a mutex,
 * or through TryReceive on the test's thread. A sink has to be stopped before it or its socket
 * goes away, because its thread uses both.
 */
#include "velmor/udp/conn.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "velmor/util/metrics.h"

namespace tovek::velmor::udp {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the system choose a free port, so tests do not collide. A failure is recorded and
// returned as null, so the pointer must be tested before use.
std::unique_ptr<StdConn> listen(const char* ip, int batch, Features f = {}) {
  auto c = NewListener(Logger(), Addr::MustParse(ip), 0, false, batch, f);
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return c.ok() ? std::move(*c) : nullptr;
}

// Takes only the port from the socket and the IP from the caller, because a socket bound to the
// wildcard address has no local address one could send to.
AddrPort local(const StdConn& c, const char* ip) { return AddrPort(Addr::MustParse(ip), c.LocalAddr()->port()); }

// Collects what ListenOut delivers, with the receive call each datagram came in.
struct sink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;  // guarded by mu
  std::vector<AddrPort> from;    // guarded by mu
  // Holds the value of calls at delivery. The batch-end callback raises calls afterwards, so
  // datagrams of one receive share a number: three in one batch give 0, 0, 0.
  std::vector<size_t> call;      // guarded by mu
  size_t calls = 0;              // guarded by mu
  // Written by the receiving thread without the lock, so read it only after stop has joined that
  // thread.
  Error end;
  std::thread t;

  // The thread captures this sink and c by reference, so both must stay in place until stop.
  // Destroying a std::thread that was not joined ends the program.
  void run(StdConn& c) {
    t = std::thread([this, &c] {
      end = c.ListenOut(
          [this](const AddrPort& f, std::span<uint8_t> d) {
            std::lock_guard lk(mu);
            got.emplace_back(d.begin(), d.end());
            from.push_back(f);
            call.push_back(calls);
          },
          [this] {
            // Waiters are woken once per receive call, after its datagrams are stored, not once
            // per datagram.
            std::lock_guard lk(mu);
            ++calls;
            cv.notify_all();
          });
    });
  }
  // The condition is tested before sleeping, so deliveries made before the call count too. False
  // means that 10 seconds passed with fewer than n datagrams.
  bool waitFor(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return got.size() >= n; });
  }
  // Close comes first because it is what makes ListenOut return; joining first would wait forever.
  void stop(StdConn& c) {
    c.Close();
    t.join();
  }
};

TEST(StdConn, ListenerFailuresNameTheirStep) {
  // Stays open through the loop to keep the port taken. It sets SO_REUSEPORT itself, as Linux
  // shares a port only when every socket on it has the option.
  auto first = NewListener(Logger(), Addr::MustParse("127.0.0.1"), 0, true, 64);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  uint16_t port = (*first)->LocalAddr()->port();
  struct Case {
    const char* name;
    const char* ip;
    uint16_t port;
    bool reusePort;
    const char* err;  // empty: opens
  };
  const Case kCases[] = {
      {"second socket on the port, both with SO_REUSEPORT", "127.0.0.1", port, true, ""},
      {"second socket on the port without it", "127.0.0.1", port, false,
       "unable to bind to socket: address already in use"},
      {"address not on this host", "192.0.2.1", 0, false, "unable to bind to socket: cannot assign requested address"},
  };
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    auto c = NewListener(Logger(), Addr::MustParse(tc.ip), tc.port, tc.reusePort, 64);
    if (std::string_view(tc.err).empty()) {
      EXPECT_TRUE(c.ok()) << c.error().Message();
    } else {
      ASSERT_FALSE(c.ok());
      EXPECT_EQ(c.error().Message(), tc.err);
    }
  }
}

TEST(StdConn, OneBatchedReadDeliversWaitingDatagramsInOrder) {
  struct Case {
    int batch;
    std::vector<size_t> calls;  // the receive call each datagram came in
  };
  // All three datagrams are queued before reading starts, so the batch size alone decides the
  // split. With batch 1, "one" is stored while calls is 0, "two!" at 1 and "three" at 2.
  const Case kCases[] = {{64, {0, 0, 0}},   // all in the first receive call
                         {1, {0, 1, 2}}};  // one datagram per call
  for (const auto& tc : kCases) {
    SCOPED_TRACE(::testing::Message() << "batch " << tc.batch);
    auto rx = listen("127.0.0.1", tc.batch);
    auto tx = listen("127.0.0.1", 1);
    ASSERT_TRUE(rx && tx);
    AddrPort to = local(*rx, "127.0.0.1");
    for (const char* m : {"one", "two!", "three"}) {
      ASSERT_FALSE(tx->WriteTo(std::span(reinterpret_cast<const uint8_t*>(m), strlen(m)), to));
    }
    sink s;
    s.run(*rx);
    ASSERT_TRUE(s.waitFor(3));
    {
      // The receiving thread is still running, so the lists need the lock until stop.
      std::lock_guard lk(s.mu);
      EXPECT_EQ(s.got, (std::vector<std::string>{"one", "two!", "three"}));
      EXPECT_EQ(s.call, tc.calls);
      EXPECT_EQ(s.from[0], local(*tx, "127.0.0.1"));
    }
    s.stop(*rx);
    EXPECT_EQ(s.end, ErrNetClosed());
  }
}

// The form for a task that waits on several sources itself: it never blocks, reports how much it
// delivered, and its descriptor wakes a poll both for data and for Close.
TEST(StdConn, TryReceiveNeverWaitsAndItsDescriptorWakesForDataAndClose) {
  for (int batch : {64, 1}) {
    SCOPED_TRACE(::testing::Message() << "batch " << batch);
    auto rx = listen("127.0.0.1", batch);
    auto tx = listen("127.0.0.1", 1);
    ASSERT_TRUE(rx && tx);
    std::vector<std::string> got;
    size_t ends = 0;
    auto cb = [&](const AddrPort&, std::span<uint8_t> d) { got.emplace_back(d.begin(), d.end()); };
    auto end = [&] { ++ends; };
    // An empty queue is a success with count 0, not an error, so a caller can tell it from a
    // closed socket.
    auto empty = rx->TryReceive(cb, end);
    ASSERT_TRUE(empty.ok()) << empty.error().Message();
    EXPECT_EQ(*empty, 0u);
    EXPECT_EQ(ends, 0u);  // nothing delivered, no batch end

    for (const char* m : {"one", "two!", "three"}) {
      ASSERT_FALSE(tx->WriteTo(std::span(reinterpret_cast<const uint8_t*>(m), strlen(m)), local(*rx, "127.0.0.1")));
    }
    pollfd p{rx->PollFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    size_t calls = 0;
    // TryReceive does not wait, so a lost datagram would keep this loop spinning; 100 calls is the
    // bound.
    while (got.size() < 3 && calls < 100) {
      auto n = rx->TryReceive(cb, end);
      ASSERT_TRUE(n.ok()) << n.error().Message();
      ++calls;
      if (batch == 1) {
        EXPECT_LE(*n, 1u);
      }
    }
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two!", "three"}));
    // The end callback runs once per call that delivered something: three times with batch 1, once
    // when a single call takes all three.
    EXPECT_EQ(ends, batch == 1 ? 3u : 1u);
    EXPECT_EQ(*rx->TryReceive(cb, end), 0u);

    // Close from another thread while this one waits in poll.
    std::thread closer([&] {
      // The delay makes it likely that the main thread is already inside poll when Close runs.
      std::this_thread::sleep_for(20ms);
      rx->Close();
    });
    p = {rx->PollFd(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 10000), 1);
    closer.join();
    auto closed = rx->TryReceive(cb, end);
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error(), ErrNetClosed());
  }
}

TEST(StdConn, IPv4SocketRefusesIPv6Destinations) {
  auto c = listen("127.0.0.1", 64);
  ASSERT_TRUE(c);
  const uint8_t msg[] = {1, 2, 3};
  Error e = c->WriteTo(msg, AddrPort::MustParse("[::1]:4242"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "listener is IPv4, but writing to IPv6 remote");

  // In a batch the refused datagram is skipped and the others still go.
  auto rx = listen("127.0.0.1", 64);
  SendBatch b;
  // The refused datagram goes first on purpose: the second arrives only if the batch carries on
  // after a refusal.
  b.Add(msg, AddrPort::MustParse("[::1]:4242"));
  b.Add(msg, local(*rx, "127.0.0.1"));
  e = c->WriteBatch(b);
  // An error from WriteBatch does not mean that nothing was sent; here it reports the skipped
  // datagram while the other is delivered.
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Message(), "listener is IPv4, but writing to IPv6 remote");
  sink s;
  s.run(*rx);
  EXPECT_TRUE(s.waitFor(1));
  s.stop(*rx);
}

TEST(StdConn, IPv6SocketReportsIPv4SendersAsIPv4) {
  auto rx = listen("::", 64);
  auto tx = listen("127.0.0.1", 1);
  ASSERT_TRUE(rx && tx);
  const uint8_t msg[] = {'h', 'i'};
  ASSERT_FALSE(tx->WriteTo(msg, local(*rx, "127.0.0.1")));
  sink s;
  s.run(*rx);
  ASSERT_TRUE(s.waitFor(1));
  {
    std::lock_guard lk(s.mu);
    // An IPv6 socket gets IPv4 senders from the system as mapped addresses. They must be turned
    // back into plain IPv4, or the comparison with tx's own address below would fail.
    EXPECT_TRUE(s.from[0].addr().Is4());
    EXPECT_EQ(s.from[0], local(*tx, "127.0.0.1"));
  }
  // And it sends to IPv4 destinations (as mapped addresses).
  auto rx4 = listen("127.0.0.1", 64);
  // The thread of s is still receiving on rx, so this also sends and receives on one socket at the
  // same time.
  ASSERT_FALSE(rx->WriteTo(msg, local(*rx4, "127.0.0.1")));
  sink s4;
  s4.run(*rx4);
  EXPECT_TRUE(s4.waitFor(1));
  s4.stop(*rx4);
  s.stop(*rx);
}

TEST(StdConn, BatchedSendDeliversEveryDatagram) {
  struct Case {
    const char* name;
    Features f;
  };
  const Case kCases[] = {{"plain", {false, false}}, {"gso and gro", {true, true}}};
  for (const auto& tc : kCases) {
    SCOPED_TRACE(tc.name);
    auto a = listen("127.0.0.1", 64, tc.f);
    auto b = listen("127.0.0.1", 64, tc.f);
    auto tx = listen("127.0.0.1", 64, tc.f);
    ASSERT_TRUE(a && b && tx);
    // A train of equal datagrams to a, a shorter tail, then b, then a again.
    std::vector<std::string> msgs;
    std::vector<AddrPort> dst;
    // Thirty datagrams of 1000 bytes for one destination can be sent as segments of larger sends.
    // Segmentation needs equal sizes except for a shorter last piece, which is the role of "tail".
    for (int i = 0; i < 30; ++i) {
      msgs.push_back(std::string(1000, static_cast<char>('a' + i % 26)));
      dst.push_back(local(*a, "127.0.0.1"));
    }
    msgs.push_back("tail");
    dst.push_back(local(*a, "127.0.0.1"));
    for (int i = 0; i < 5; ++i) {
      msgs.push_back("to b " + std::to_string(i));
      dst.push_back(local(*b, "127.0.0.1"));
    }
    // Returning to a after b checks that a new run for an earlier destination still arrives behind
    // its first one.
    msgs.push_back(std::string(1000, 'z'));
    dst.push_back(local(*a, "127.0.0.1"));
    SendBatch batch;
    for (size_t i = 0; i < msgs.size(); ++i) {
      ASSERT_TRUE(batch.Add(std::span(reinterpret_cast<const uint8_t*>(msgs[i].data()), msgs[i].size()), dst[i]));
    }
    ASSERT_FALSE(tx->WriteBatch(batch));
    EXPECT_EQ(tx->GSO(), tc.f.gso);  // the system took the trains as they were
    sink sa, sb;
    sa.run(*a);
    sb.run(*b);
    // 30 equal datagrams, the tail and the final one make 32 for a.
    ASSERT_TRUE(sa.waitFor(32));
    ASSERT_TRUE(sb.waitFor(5));
    std::vector<std::string> wantA, wantB;
    // Sorts the messages by destination but keeps their sending order, since order is compared per
    // receiver and not between a and b.
    for (size_t i = 0; i < msgs.size(); ++i) (dst[i] == local(*a, "127.0.0.1") ? wantA : wantB).push_back(msgs[i]);
    {
      // Holding both locks cannot deadlock, because each receiving thread takes only its own
      // sink's lock.
      std::lock_guard la(sa.mu), lb(sb.mu);
      EXPECT_EQ(sa.got, wantA);
      EXPECT_EQ(sb.got, wantB);
    }
    sa.stop(*a);
    sb.stop(*b);
  }
}

TEST(StdConn, SocketSettingsAndStatistics) {
  auto c = listen("127.0.0.1", 64);
  ASSERT_TRUE(c);
  auto emit = NewUDPStatsEmitter({c.get()});
  emit();
  auto rcvbuf = metrics::DefaultRegistry().GetGauge("udp.0.rcvbuf");
  ASSERT_NE(rcvbuf, nullptr);
  EXPECT_GT(rcvbuf->Value(), 0);

  // The gauge check above runs for every user. Setting SO_MARK, or a buffer beyond the system
  // limit, takes privileges, so the rest is skipped without root.
  if (geteuid() != 0) GTEST_SKIP() << "marks and forced buffers need root";
  config::C cfg{Logger()};
  ASSERT_FALSE(cfg.LoadString("listen: {so_mark: 42, read_buffer: 300000}"));
  c->ReloadConfig(cfg);
  int mark = 0;
  socklen_t len = sizeof mark;
  ASSERT_EQ(getsockopt(c->fd(), SOL_SOCKET, SO_MARK, &mark, &len), 0);
  EXPECT_EQ(mark, 42);
  int rb = 0;
  len = sizeof rb;
  ASSERT_EQ(getsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &rb, &len), 0);
  EXPECT_EQ(rb, 600000);  // the system doubles what it is given
  // An explicit 0 has to clear the earlier mark of 42, not be treated as a setting left out.
  ASSERT_FALSE(cfg.ReloadConfigString("listen: {so_mark: 0}"));
  c->ReloadConfig(cfg);
  // getsockopt overwrites len with the size it returned, so it is set again before each call.
  len = sizeof mark;
  ASSERT_EQ(getsockopt(c->fd(), SOL_SOCKET, SO_MARK, &mark, &len), 0);
  EXPECT_EQ(mark, 0);
}

}  // namespace
}  // namespace tovek::velmor::udp
