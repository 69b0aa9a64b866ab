// Who may command the service: with a group named tovek on the system only root and its members
// may use the POST routes, everyone may read; without the group everyone may do everything. The
// service runs in a private mount namespace whose user and group files are the test's own, so the
// machine's databases are never touched; clients connect from child processes as other users.
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/api.h"
#include "tovekd/harness.h"

namespace tovek::tovekd::blackbox {
namespace {

constexpr gid_t kGroupGID = 4240;
constexpr gid_t kOtherGID = 4300;
constexpr const char* kPasswd =
    "root:x:0:0:root:/root:/bin/sh\n"
    "player:x:4241:4300::/nonexistent:/usr/sbin/nologin\n"
    "leader:x:4242:4240::/nonexistent:/usr/sbin/nologin\n"
    "stranger:x:4243:4300::/nonexistent:/usr/sbin/nologin\n";
constexpr const char* kGroupsWithout = "root:x:0:\nothers:x:4300:\n";
constexpr const char* kGroupsWith = "root:x:0:\nothers:x:4300:\ntovek:x:4240:player\n";

// The status of one request sent as `uid`/`gid`; 1 when the answer was missing, 2 when a 403
// came without the expected error body.
int statusAs(const std::string& sock, uid_t uid, gid_t gid, const std::string& method, const std::string& path,
             const std::string& body) {
  int r = runAs(uid, gid, [&] {
    auto resp = request(sock, method, path, body);
    if (!resp) return 1;
    if (resp->status == 403 &&
        resp->body != MarshalJSON(api::ToJSON(api::ErrorBody{
                          "permission denied: only root and members of the tovek group may do this"})) +
                          "\n") {
      return 2;
    }
    // An exit status carries 0-254: statuses 200-444 shifted down.
    return resp->status >= 200 && resp->status < 445 ? resp->status - 190 : 3;
  });
  return r >= 10 ? r + 190 : r;
}

TEST(TovekdAccess, WithTheTovekGroupOnlyRootAndMembersMayCommand) {
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  writeFile(dir / "passwd", kPasswd);
  writeFile(dir / "group", kGroupsWithout);
  writeFile(dir / "nsswitch.conf", "passwd: files\ngroup: files\n");
  const std::vector<std::pair<std::string, std::string>> binds = {
      {dir / "passwd", "/etc/passwd"}, {dir / "group", "/etc/group"}, {dir / "nsswitch.conf", "/etc/nsswitch.conf"}};
  Daemon d(dir, {"-state", dir / "state", "-idle-exit", "0"}, true, [&binds] {
    if (::unshare(CLONE_NEWNS) != 0) return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
    for (const auto& [from, to] : binds) {
      if (::mount(from.c_str(), to.c_str(), nullptr, MS_BIND, nullptr) != 0) return false;
    }
    return true;
  });
  ASSERT_TRUE(d.ready()) << d.stderrText();
  ASSERT_EQ(::chmod(d.sock().c_str(), 0666), 0);

  struct Case {
    const char* who;
    uid_t uid;
    gid_t gid;
    const char* method;
    const char* path;
    const char* body;
    int withGroup;
    int withoutGroup;
  };
  const Case cases[] = {
      {"root", 0, 0, "POST", "/disconnect", "", 204, 204},
      {"member by the group's list", 4241, kOtherGID, "POST", "/disconnect", "", 204, 204},
      {"member by primary group", 4242, kOtherGID, "POST", "/disconnect", "", 204, 204},
      {"process running with the group", 4299, kGroupGID, "POST", "/disconnect", "", 204, 204},
      {"stranger", 4243, kOtherGID, "POST", "/disconnect", "", 403, 204},
      {"stranger, before the body is looked at", 4243, kOtherGID, "POST", "/name", "not json", 403, 400},
      {"user unknown to the system", 4299, kOtherGID, "POST", "/connect", "", 403, 400},
      {"stranger reading", 4243, kOtherGID, "GET", "/status", "", 200, 200},
      {"stranger, unknown route", 4243, kOtherGID, "POST", "/nothing", "", 404, 404},
  };
  for (bool withGroup : {false, true, false}) {
    writeFile(dir / "group", withGroup ? kGroupsWith : kGroupsWithout);
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << c.who << (withGroup ? " with" : " without") << " the group");
      EXPECT_EQ(statusAs(d.sock(), c.uid, c.gid, c.method, c.path, c.body), withGroup ? c.withGroup : c.withoutGroup);
    }
  }
  d.signal(SIGTERM);
  EXPECT_EQ(d.wait(10s), 0) << d.stderrText();
}

}  // namespace
}  // namespace tovek::tovekd::blackbox
