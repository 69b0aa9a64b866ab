// The built tovek-coord program: graceful SIGTERM, kill -9 in the middle of a burst of
// enrollments, and two instances sharing one PostgreSQL database.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "coord/coord_fixture.h"
#include "coord/coordinator.h"
#include "tovekd/coord_client.h"

namespace tovek::coord::testing {
namespace {

using tovekd::coordClient;

std::string readAll(const std::filesystem::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One tovek-coord process with its stderr in a file; killed (SIGKILL) by the destructor if it
// still runs.
class coordProcess {
 public:
  coordProcess(const std::filesystem::path& config, const std::filesystem::path& log) : log_(log) {
    pid_ = SpawnLogged({std::string(TOVEK_BINARY_DIR) + "/src/coord/tovek-coord", "-config", config.string()}, log);
  }
  ~coordProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  // The port from the start-up log line; 0 if the program ended or did not say within a minute.
  uint16_t Port() {
    static const std::regex re("msg=\"tovek-coord listening\".* port=([0-9]+)");
    for (int i = 0; i < 600 && pid_ > 0; ++i) {
      std::smatch m;
      std::string text = readAll(log_);
      if (std::regex_search(text, m, re)) return static_cast<uint16_t>(std::stoi(m[1]));
      if (::waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return 0;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return 0;
  }
  // Only while the process runs: pid_ is -1 afterwards, and kill(-1) would signal every process.
  void Signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // The wait status.
  int wait() {
    if (pid_ > 0 && ::waitpid(pid_, &status_, 0) == pid_) pid_ = -1;
    return status_;
  }
  std::string Log() const { return readAll(log_); }

 private:
  std::filesystem::path log_;
  pid_t pid_ = -1;
  int status_ = 0;
};

std::filesystem::path writeConfig(const std::filesystem::path& dir, const std::string& name, const std::string& database) {
  auto p = dir / name;
  std::ofstream f(p);
  f << "listen: 127.0.0.1:0\n"
    << "data_dir: " << (dir / "data").string() << "\n"
    << "workers: 4\n"
    << (database.empty() ? "" : "database: \"" + database + "\"\n")
    << "oidc:\n  issuer: " << Provider().Issuer() << "\n  client_id: " << Provider().ClientID() << "\n"
    << "lighthouses:\n  - overlay_ip: 100.64.0.1\n    endpoints: [\"192.0.2.1:4242\"]\n";
  return p;
}

// A fresh device of alice's, enrolled without a room at the server on `port`.
Result<api::EnrollResponse> enrollNewDevice(uint16_t port) {
  return coordClient(fmt::format("http://127.0.0.1:{}", port))
      .enroll(Context::Background(), SignIn("alice"),
              api::EnrollRequest{NewDeviceID(), "desk", NewDeviceKey().publicPEM, ""});
}

TEST(CoordProcess, StopsGracefullyOnSIGTERM) {
  TempDir dir;
  coordProcess p(writeConfig(dir.path, "c.yaml", ""), dir.path / "log");
  uint16_t port = p.Port();
  ASSERT_NE(port, 0) << p.Log();
  auto e = enrollNewDevice(port);
  ASSERT_TRUE(e) << e.error().Message();
  p.Signal(SIGTERM);
  int st = p.wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << p.Log();
  EXPECT_NE(p.Log().find("msg=stopped"), std::string::npos) << p.Log();
  auto mode = std::filesystem::status(dir.path / "data" / "ca.key").permissions();
  EXPECT_EQ(mode, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST(CoordProcess, EmbeddedLighthouseFromTheConfigFileStopsWithTheServer) {
  TempDir dir;
  const uint16_t udp = FreeUDPPort();
  ASSERT_NE(udp, 0);
  const std::string endpoint = fmt::format("127.0.0.1:{}", udp);
  auto config = dir.path / "c.yaml";
  std::ofstream(config) << "listen: 127.0.0.1:0\n"
                        << "data_dir: " << (dir.path / "data").string() << "\n"
                        << "oidc:\n  issuer: " << Provider().Issuer() << "\n  client_id: " << Provider().ClientID() << "\n"
                        << "embedded_lighthouse:\n  listen: " << endpoint << "\n  endpoints: [\"" << endpoint << "\"]\n";
  coordProcess p(config, dir.path / "log");
  uint16_t port = p.Port();
  ASSERT_NE(port, 0) << p.Log();
  auto e = enrollNewDevice(port);
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(e->Lighthouses, (std::vector<api::Lighthouse>{{"100.64.0.1", {endpoint}}}));
  EXPECT_NE(p.Log().find("msg=\"embedded lighthouse running\""), std::string::npos) << p.Log();
  p.Signal(SIGTERM);
  int st = p.wait();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << p.Log();
  EXPECT_NE(p.Log().find("msg=stopped"), std::string::npos) << p.Log();
  // The engine closed its socket: the port is free again.
  int fd = BindLoopbackUDP(udp);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
}

// Enrolls fresh devices from `threads` threads against the given servers (round robin) until
// `stop`; every acknowledged device and its address is kept.
struct burst {
  std::mutex mu;
  std::map<std::string, std::string> acked;  // device ID -> overlay address
  std::atomic<bool> stop{false};
  std::atomic<int> count{0};
  std::vector<std::thread> threads;

  void Run(std::vector<std::string> urls, const std::string& token, int n, int perThread = 1 << 30) {
    for (int t = 0; t < n; ++t) {
      threads.emplace_back([this, urls, token, t, perThread] {
        DeviceKey key = NewDeviceKey();
        for (int i = 0; i < perThread && !stop; ++i) {
          std::string id = NewDeviceID();
          coordClient c(urls[static_cast<size_t>(t + i) % urls.size()]);
          auto e = c.enroll(Context::Background(), token, api::EnrollRequest{id, "d", key.publicPEM, ""});
          if (!e) {
            if (stop) return;
            continue;  // the server went away under us; the next attempt shows it
          }
          std::lock_guard lock(mu);
          acked[id] = e->OverlayIP;
          ++count;
        }
      });
    }
  }
  void Join() {
    for (auto& t : threads) t.join();
  }
};

TEST(CoordProcess, AcknowledgedEnrollmentsSurviveKill9) {
  TempDir dir;
  auto config = writeConfig(dir.path, "c.yaml", "");
  std::string token = SignIn("alice");
  burst b;
  {
    coordProcess p(config, dir.path / "log1");
    uint16_t port = p.Port();
    ASSERT_NE(port, 0) << p.Log();
    b.Run({fmt::format("http://127.0.0.1:{}", port)}, token, 8);
    while (b.count < 200) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    p.Signal(SIGKILL);
    p.wait();
    b.stop = true;
    b.Join();
  }
  coordProcess again(config, dir.path / "log2");
  uint16_t port = again.Port();
  ASSERT_NE(port, 0) << again.Log();
  coordClient c(fmt::format("http://127.0.0.1:{}", port));
  std::set<std::string> seen;
  DeviceKey key = NewDeviceKey();
  for (const auto& [id, ip] : b.acked) {
    auto e = c.enroll(Context::Background(), token, api::EnrollRequest{id, "d", key.publicPEM, ""});
    ASSERT_TRUE(e) << e.error().Message();
    EXPECT_EQ(e->OverlayIP, ip) << "device " << id << " lost its address";
    EXPECT_TRUE(seen.insert(ip).second) << "address " << ip << " handed out twice";
  }
  // A device enrolled after the restart gets an address nobody had.
  auto fresh = c.enroll(Context::Background(), token, api::EnrollRequest{NewDeviceID(), "d", key.publicPEM, ""});
  ASSERT_TRUE(fresh) << fresh.error().Message();
  EXPECT_FALSE(seen.contains(fresh->OverlayIP));
}

TEST(CoordProcess, TwoInstancesOnOnePostgresNeverShareAddressesOrCodes) {
  auto db = FreshPostgresDatabase();
  if (!db) GTEST_SKIP() << "no PostgreSQL: " << db.error().Message();
  TempDir dir;
  // Both share the data directory (one CA, made once under its lock) and the database, and
  // start at the same moment (schema migration from both at once).
  auto config = writeConfig(dir.path, "c.yaml", *db);
  coordProcess a(config, dir.path / "log-a"), b(config, dir.path / "log-b");
  uint16_t pa = a.Port(), pb = b.Port();
  ASSERT_NE(pa, 0) << a.Log();
  ASSERT_NE(pb, 0) << b.Log();
  std::vector<std::string> urls = {fmt::format("http://127.0.0.1:{}", pa), fmt::format("http://127.0.0.1:{}", pb)};
  std::string token = SignIn("alice");

  burst enrolls;
  enrolls.Run(urls, token, 8, 40);
  std::mutex mu;
  std::vector<std::string> codes;
  std::vector<std::thread> creators;
  for (int t = 0; t < 4; ++t) {
    creators.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        auto r = coordClient(urls[static_cast<size_t>(t + i) % 2]).createRoom(Context::Background(), token, "r");
        ASSERT_TRUE(r) << r.error().Message();
        std::lock_guard lock(mu);
        codes.push_back(r->Code);
      }
    });
  }
  enrolls.Join();
  for (auto& t : creators) t.join();
  EXPECT_EQ(enrolls.acked.size(), 8u * 40u);
  std::set<std::string> addrs;
  for (const auto& [id, ip] : enrolls.acked) EXPECT_TRUE(addrs.insert(ip).second) << ip << " handed out twice";
  EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()).size(), codes.size());
  // Both handed out certificates under the same CA.
  EXPECT_NE(a.Log().find("made a new CA") == std::string::npos, b.Log().find("made a new CA") == std::string::npos);
}

}  // namespace
}  // namespace tovek::coord::testing
