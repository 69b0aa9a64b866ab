// The Daemon's state handling in-process: a change is adopted only once it is on disk, and a
// stored issuer that breaks the URL rule is never fetched.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "tovekd/daemon.h"
#include "tovekd/harness.h"
#include "tovekd/session_fakes.h"

namespace tovek::tovekd {
namespace {

using blackbox::readFile;
using blackbox::TempDir;

State signedIn() {
  State s;
  s.ServerURL = "https://coord.example";
  s.DeviceID = "00112233445566778899aabbccddeeff";
  s.OIDC = api::ClientConfig{"https://id.example", "tovek", {"openid"}, 0};
  s.Token = api::OAuthToken{"at", "Bearer", "rt", Time::Now().Add(std::chrono::hours(1)), 0};
  s.IDToken = "not.a.jwt";
  s.Room = "K7QM-X2PA";
  s.DisplayName = "Alice";
  return s;
}

TEST(DaemonState, AFailedSaveLeavesMemoryAsItIsOnDisk) {
  struct Case {
    const char* name;
    std::function<Error(Daemon&)> op;
  };
  // A login goes on to enroll and connect: against these fakes.
  fakes::Coord coord;
  fakes::Engine engine;
  const Case cases[] = {
      {"set name", [](Daemon& d) { return d.SetName(Context::Background(), "Zed"); }},
      {"logout", [](Daemon& d) { return d.Logout(); }},
      {"login", [&coord](Daemon& d) {
         ipc::LoginRequest req;
         req.ServerURL = coord.URL();
         req.OIDC = api::ClientConfig{"https://id2.example", "c", {}, 0};
         req.AccessToken = "at2";
         req.RefreshToken = "rt2";
         req.IDToken = blackbox::jwtExpiringIn(std::chrono::hours(1));
         return d.Login(Context::Background(), req);
       }},
  };
  const State initial = signedIn();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ASSERT_FALSE(initial.save(dir.path()));
    const std::string onDisk = readFile(dir / "state.json");
    Daemon d(dir.path(), Logger(), initial, fakes::parts(engine));
    const auto statusBefore = ipc::ToJSON(d.Status());
    // Root ignores permission bits; a non-empty directory where the temporary file goes makes
    // every save fail.
    ASSERT_EQ(::mkdir((dir / "state.json.tmp").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir / "state.json.tmp/x").c_str(), 0700), 0);

    Error err = c.op(d);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), "remove " + (dir / "state.json.tmp") + ": Is a directory");
    EXPECT_EQ(d.stateCopy(), initial);
    EXPECT_EQ(readFile(dir / "state.json"), onDisk);
    EXPECT_EQ(ipc::ToJSON(d.Status()), statusBefore);

    // Once saving works again the same operation goes through and lands on disk.
    ASSERT_EQ(::rmdir((dir / "state.json.tmp/x").c_str()), 0);
    ASSERT_EQ(::rmdir((dir / "state.json.tmp").c_str()), 0);
    EXPECT_FALSE(c.op(d));
    auto back = loadState(dir.path());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, d.stateCopy());
    EXPECT_NE(d.stateCopy(), initial);
  }
}

// A state written before issuers were checked may name one the service must not fetch.
TEST(DaemonState, AStoredIssuerBreakingTheRuleIsNeverFetched) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(0x7f000002);  // 127.0.0.2: loopback, but not a host http is allowed to
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 8), 0);
  socklen_t len = sizeof addr;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);

  TempDir dir;
  State st = signedIn();
  st.OIDC->Issuer = "http://127.0.0.2:" + std::to_string(ntohs(addr.sin_port));
  Daemon d(dir.path(), Logger(), st);
  auto tok = d.idToken(Context::Background());
  ASSERT_FALSE(tok);
  EXPECT_EQ(tok.error().Message(), "oidc discovery: issuer URL must use https");
  pollfd p{lfd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the service connected to the issuer";
  ::close(lfd);
}

}  // namespace
}  // namespace tovek::tovekd
