/*
 * Sets up what the coordination server tests run against. The provider and the PostgreSQL server
 * are started once per process and shared, while databases, directories, keys and device IDs are
 * made new on each call, so tests do not see each other's data. TestConfig ties a server to the
 * shared provider, and SignIn gets its tokens from the same one.
 */
#include "coord/coord_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/rand.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <mutex>

#include "coord/store/conn.h"
#include "velmor/cert/encoding.h"
#include "velmor/cert/sign.h"

extern char** environ;

namespace tovek::coord::testing {

tovek::testing::OIDCProvider& Provider() {
  static std::unique_ptr<tovek::testing::OIDCProvider> p = [] {
    auto r = tovek::testing::OIDCProvider::Start();
    if (!r) {
      ADD_FAILURE() << "start OIDC provider: " << r.error().Message();
      // Callers get a reference, so there is no value to stand for a failed start; the process
      // ends here.
      std::abort();
    }
    return std::move(*r);
  }();
  return *p;
}

tovek::testing::PgServer* Postgres(std::string* why) {
  // Declared before the server so that its initializer can fill it in. A failed start is not tried
  // again: later calls return nullptr with the same reason.
  static std::string reason;
  static std::unique_ptr<tovek::testing::PgServer> p = [] {
    auto r = tovek::testing::PgServer::Start();
    if (!r) {
      reason = r.error().Message();
      return std::unique_ptr<tovek::testing::PgServer>();
    }
    return std::move(*r);
  }();
  if (why) *why = reason;
  return p.get();
}

Result<std::string> FreshPostgresDatabase() {
  static int n = 0;
  std::string why;
  auto* pg = Postgres(&why);
  if (!pg) return Error::New(why);
  auto c = store::OpenPostgres(pg->URL(), std::chrono::seconds(30));
  if (!c) return c.error();
  // The process ID keeps parallel test binaries apart and the counter the calls within one, for
  // example t4711_1 and then t4711_2.
  std::string name = fmt::format("t{}_{}", ::getpid(), ++n);
  if (auto r = (*c)->Exec("CREATE DATABASE " + name); !r) return r.error();
  std::string url = pg->URL();
  // 15 is the length of "dbname=postgres". The server's URL must contain that text, otherwise
  // replace throws.
  return url.replace(url.find("dbname=postgres"), 15, "dbname=" + name);
}

TempDir::TempDir() {
  // mkdtemp writes the final name over the X characters, so this must be a writable array.
  char tmpl[] = "/tmp/tovek-coord-test-XXXXXX";
  path = ::mkdtemp(tmpl);
}
TempDir::~TempDir() {
  // With an error code remove_all reports failures without throwing, which a destructor must not
  // do.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

Config TestConfig(const std::filesystem::path& dir) {
  Config cfg;
  cfg.listen = "127.0.0.1:0";
  cfg.dataDir = dir.string();
  cfg.workers = 4;
  cfg.oidc.Issuer = Provider().Issuer();
  cfg.oidc.ClientID = Provider().ClientID();
  cfg.lighthouses = {api::Lighthouse{"100.64.0.1", {"192.0.2.1:4242"}}};
  cfg.relays = {"100.64.0.1"};
  return cfg;
}

DeviceKey NewDeviceKey() {
  auto kp = velmor::cert::NewKeyPair(velmor::cert::Curve::CURVE25519);
  return DeviceKey{velmor::cert::MarshalPublicKeyToPEM(velmor::cert::Curve::CURVE25519, kp->publicKey)};
}

std::string NewDeviceID() {
  uint8_t b[16];
  RAND_bytes(b, sizeof b);
  return velmor::cert::HexEncode(b);
}

std::string SignIn(const std::string& user) {
  auto t = Provider().SignIn(user);
  if (!t) {
    ADD_FAILURE() << "sign in " << user << ": " << t.error().Message();
    return "";
  }
  return t->idToken;
}

pid_t SpawnLogged(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  // posix_spawn wants pointers to writable strings, and the copy owns them until the call returns.
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

int BindLoopbackUDP(uint16_t port, uint16_t* bound) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // With port 0 the kernel picks the port during bind, so getsockname has to read it back.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  if (bound) *bound = ntohs(a.sin_port);
  return fd;
}

uint16_t FreeUDPPort() {
  uint16_t port = 0;
  int fd = BindLoopbackUDP(0, &port);
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace tovek::coord::testing
