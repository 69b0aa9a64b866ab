/*
 * Exercises both ways Listen gets a socket: binding the given path itself, or taking descriptor 3
 * when the LISTEN_* variables name this process. In the first case closing the listener removes
 * the socket file, in the second the file stays. The tests run in-process and change process-wide
 * state (umask, environment, descriptor 3), so the order of steps matters.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "tovekd/harness.h"
#include "tovekd/ipc_server.h"

namespace tovek::tovekd {
namespace {

using blackbox::TempDir;

TEST(Listen, MakesItsOwnSocketReachableForEveryoneAndRemovesItOnClose) {
  TempDir dir;
  std::string sockDir = dir / "run/tovek";
  std::string path = sockDir + "/tovekd.sock";
  // A stale socket file from a crash is replaced.
  ::mkdir((dir / "run").c_str(), 0700);
  ::mkdir(sockDir.c_str(), 0755);
  blackbox::writeFile(path, "stale");
  // Under this umask a plain bind would leave the socket at 0755, so 0666 below shows that Listen
  // sets the mode itself.
  mode_t old = ::umask(022);
  auto l = Listen(path);
  ::umask(old);
  ASSERT_TRUE(l) << l.error().Message();
  struct stat sb {};
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISSOCK(sb.st_mode));
  EXPECT_EQ(sb.st_mode & 0777, 0666u);
  // No accept is needed: the kernel completes the connect from the listen backlog.
  int c = blackbox::dialUnix(path);
  EXPECT_GE(c, 0);
  ::close(c);
  l->Close();
  EXPECT_FALSE(blackbox::exists(path));

  TempDir fresh;
  std::string deep = fresh / "a/b/tovekd.sock";
  old = ::umask(022);
  auto l2 = Listen(deep);
  ::umask(old);
  ASSERT_TRUE(l2) << l2.error().Message();
  EXPECT_EQ(blackbox::fileMode(fresh / "a"), 0755u);
  EXPECT_EQ(blackbox::fileMode(fresh / "a/b"), 0755u);
}

TEST(Listen, FailsWhenTheDirectoryCannotBeMade) {
  TempDir dir;
  blackbox::writeFile(dir / "file", "");
  // A regular file as parent fails even for root, which a permission-based setup would not.
  auto l = Listen(dir / "file/tovekd.sock");
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Message(), "mkdir " + (dir / "file") + ": Not a directory");
}

TEST(Listen, TakesTheActivatedSocketOnlyWhenItIsOurs) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int saved = ::dup(3);  // descriptor 3 may be in use by the test runner; keep it
  TempDir dir;

  // Another process's variables: nothing is taken and nothing is removed.
  ::setenv("LISTEN_PID", std::to_string(::getpid() + 1).c_str(), 1);
  ::setenv("LISTEN_FDS", "1", 1);
  auto a = activationListener();
  EXPECT_FALSE(a.found);
  EXPECT_NE(::getenv("LISTEN_FDS"), nullptr);

  // Ours, but descriptor 3 is not a listening socket.
  ::dup2(sv[0], 3);
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  ::setenv("LISTEN_FDNAMES", "tovekd.sock", 1);
  // LISTEN_FDS is still 1 here, since the call above left it in place.
  a = activationListener();
  EXPECT_TRUE(a.found);
  EXPECT_TRUE(a.err);
  // The variables are consumed even on failure, so the next step has to set them again.
  EXPECT_EQ(::getenv("LISTEN_PID"), nullptr);
  EXPECT_EQ(::getenv("LISTEN_FDS"), nullptr);
  EXPECT_EQ(::getenv("LISTEN_FDNAMES"), nullptr);
  EXPECT_EQ(::fcntl(3, F_GETFD), -1) << "descriptor 3 is closed";

  // Ours and a listening socket: it is taken, and closing it leaves the socket file alone.
  std::string path = dir / "activated.sock";
  auto own = Listen(path);
  ASSERT_TRUE(own);
  int ownFd = own->Release();
  // With 3 just closed, the new socket may already be there; closing ownFd would then lose it.
  if (ownFd != 3) {
    ::dup2(ownFd, 3);
    ::close(ownFd);
  }
  ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
  ::setenv("LISTEN_FDS", "1", 1);
  // A different path from the activated one: its directory staying absent shows the argument went
  // unused.
  auto l = Listen(dir / "unused/tovekd.sock");
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_FALSE(blackbox::exists(dir / "unused"));
  int c = blackbox::dialUnix(path);
  EXPECT_GE(c, 0);
  ::close(c);
  l->Close();
  EXPECT_TRUE(blackbox::exists(path));

  ::close(sv[0]);
  ::close(sv[1]);
  if (saved >= 0) {
    ::dup2(saved, 3);
    ::close(saved);
  }
}

}  // namespace
}  // namespace tovek::tovekd
