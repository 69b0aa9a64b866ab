// A flood of the control socket from other local users: 2 000 connections that send nothing and
// 2 000 hold requests leave the service answering GET /status to everyone else, with a handful of
// threads and bounded memory. Prints the status latency, thread count and resident memory seen
// during the flood (the numbers to watch live in bench/tovekd).
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tovekd/harness.h"

namespace tovek::tovekd::blackbox {
namespace {

constexpr int kFlooders = 3;  // distinct users, each capped on its own
constexpr int kConnections = 2000;
constexpr int kHolds = 2000;
constexpr uid_t kFirstUID = 60001;
constexpr int kRootHolds = 40;

// A child process as another user that opens its share of the flood, reports, and keeps
// everything open until `release` is closed.
pid_t startFlooder(const std::string& sock, uid_t uid, const int ready[2], const int release[2]) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only the test may hold the release pipe's write end, or its closing would go unseen.
  ::close(ready[0]);
  ::close(release[1]);
  int readyFd = ready[1], releaseFd = release[0];
  if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
    ::_exit(1);
  }
  std::vector<int> fds;
  // Holds and silent connections alternate, so both kinds get past the per-user cap.
  for (int i = 0; i < (kConnections + kHolds) / kFlooders; ++i) {
    int fd = dialUnix(sock);
    if (fd < 0) continue;
    if (i % 2) sendAll(fd, "GET /hold HTTP/1.1\r\nHost: tovekd\r\n\r\n");
    fds.push_back(fd);
  }
  char one = 1;
  if (::write(readyFd, &one, 1) != 1) ::_exit(1);
  [[maybe_unused]] auto n = ::read(releaseFd, &one, 1);  // EOF: the test is done
  ::_exit(0);
}

TEST(TovekdFlood, ConnectionsAndHoldsFromOtherUsersLeaveTheStatusAnswering) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  Daemon d(dir, {"-state", dir / "state", "-idle-exit", "0"});
  ASSERT_TRUE(d.ready());
  ASSERT_EQ(::chmod(d.sock().c_str(), 0666), 0);  // as a service manager's socket is
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  std::vector<pid_t> flooders;
  for (int i = 0; i < kFlooders; ++i) flooders.push_back(startFlooder(d.sock(), kFirstUID + uid_t(i), ready, release));
  ::close(ready[1]);
  ::close(release[0]);
  // The app's own hold requests, among the flood.
  std::vector<int> rootHolds;
  for (int i = 0; i < kRootHolds; ++i) {
    int fd = dialUnix(d.sock());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, "GET /hold HTTP/1.1\r\nHost: tovekd\r\n\r\n"));
    std::string buf;
    auto r = readResponse(fd, buf, true, 10s);
    ASSERT_TRUE(r && r->status == 200);
    rootHolds.push_back(fd);
  }
  for (int i = 0; i < kFlooders; ++i) {
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1) << "a flooder failed";
  }

  std::vector<double> ms;
  for (int i = 0; i < 50; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = request(d.sock(), "GET", "/status");
    auto t1 = std::chrono::steady_clock::now();
    ASSERT_TRUE(r && r->status == 200) << i;
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  long threads = procStatus(d.pid(), "Threads");
  long rss = procStatus(d.pid(), "VmRSS");
  std::printf("during the flood: GET /status p50 %.2f ms, max %.2f ms; service threads %ld, RSS %ld KiB\n",
              ms[ms.size() / 2], ms.back(), threads, rss);
  RecordProperty("status_p50_us", int(ms[ms.size() / 2] * 1000));
  RecordProperty("threads", int(threads));
  RecordProperty("rss_kib", int(rss));
  // A thread per hold would show here: 40 of our own and up to 32 per flooding user are open.
  EXPECT_GT(threads, 0);
  EXPECT_LE(threads, 16);

  std::string err = d.stderrText();
  for (int i = 0; i < kFlooders; ++i) {
    std::string line = "msg=\"control socket connection limit reached\" uid=" + std::to_string(kFirstUID + uid_t(i));
    size_t at = err.find(line);
    EXPECT_NE(at, std::string::npos) << err;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "logged more than once";
  }

  ::close(release[1]);
  for (pid_t p : flooders) {
    int st = 0;
    ASSERT_EQ(::waitpid(p, &st, 0), p);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  ::close(ready[0]);
  // A flooding user's slots come back once its connections are gone.
  EXPECT_TRUE(eventually(
      [&] {
        return runAs(kFirstUID, kFirstUID, [&] {
                 auto r = request(d.sock(), "GET", "/status");
                 return r && r->status == 200 ? 0 : 1;
               }) == 0;
      },
      10s));
  for (int fd : rootHolds) ::close(fd);
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(20s), 0) << d.stderrText();
}

}  // namespace
}  // namespace tovek::tovekd::blackbox
