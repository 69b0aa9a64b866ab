/*
 * Runs a private PostgreSQL cluster through the installed command-line tools. Start makes a
 * temporary directory, hands it to the postgres user, initializes the data directory and waits
 * until the server accepts connections; the destructor stops the server before deleting the
 * directory. The tools run under that user because initdb and pg_ctl refuse to run as root.
 */
#include "coord/pg_server.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace tovek::testing {
namespace {

constexpr const char* kBin = "/usr/lib/postgresql/15/bin";

// Runs a shell command as the "postgres" user; its output goes to `log`.
int asPostgres(const std::string& cmd, const std::string& log) {
  std::string full = "runuser -u postgres -- " + cmd + " >>" + log + " 2>&1";
  return std::system(full.c_str());
}

}  // namespace

Result<std::unique_ptr<PgServer>> PgServer::Start() {
  if (!std::filesystem::exists(std::string(kBin) + "/initdb")) return Error::New("PostgreSQL 15 is not installed");
  passwd* pw = ::getpwnam("postgres");
  if (!pw) return Error::New("no postgres user");
  char tmpl[] = "/tmp/tovek-pg-XXXXXX";
  if (!::mkdtemp(tmpl)) return Error::New("mkdtemp failed");
  std::unique_ptr<PgServer> s(new PgServer());
  s->dir_ = tmpl;
  // mkdtemp leaves the directory accessible to its creator alone, so initdb could not write there
  // as postgres without this.
  if (::chown(tmpl, pw->pw_uid, pw->pw_gid) != 0) return Error::New("chown of the temporary directory failed");
  std::string data = s->dir_ + "/data";
  std::string log = s->dir_ + "/log";
  if (asPostgres(fmt::format("{}/initdb -D {} -A trust -U postgres --no-sync -E UTF8", kBin, data), log) != 0) {
    return Errorf("initdb failed (see {})", log);
  }
  // Unix socket only, in the temporary directory; fsync stays on so crash tests mean something.
  std::string opts = fmt::format("-c listen_addresses='' -c unix_socket_directories={} -c max_connections=200 -p 5432", s->dir_);
  if (asPostgres(fmt::format("{}/pg_ctl -D {} -l {}/server.log -w -t 60 -o \"{}\" start", kBin, data, s->dir_, opts), log) != 0) {
    return Errorf("pg_ctl start failed (see {})", log);
  }
  s->running_ = true;
  // A host that begins with a slash makes libpq use the Unix socket in that directory; the port
  // only selects the socket's file name, so several servers can run side by side.
  s->url_ = fmt::format("host={} port=5432 user=postgres dbname=postgres", s->dir_);
  return s;
}

PgServer::~PgServer() {
  // Immediate mode skips the clean shutdown, which costs nothing as the data is deleted next.
  if (running_) asPostgres(fmt::format("{}/pg_ctl -D {}/data -m immediate -w -t 60 stop", kBin, dir_), "/dev/null");
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace tovek::testing
