/*
 * Turns the command line into a `Config` and then either closes one room directly in the database
 * or serves until a signal arrives. Settings are layered: the defaults in `Config`, the file over
 * them, then the flags that were given. The exit status is 0 for success or help, 1 for a failure
 * at run time and 2 for wrong usage.
 */
#include "coord/entry.h"

#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/flags.h"
#include "common/logger.h"
#include "common/room_code.h"
#include "coord/coordinator.h"

namespace tovek::coord {

namespace {

// Splits at commas and drops empty items without trimming spaces: "a:1,,b:2," gives "a:1" and
// "b:2", and an empty string gives an empty list.
std::vector<std::string> splitList(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  Config cfg;
  // Flags are parsed into separate variables, not into `cfg`, because the file named by one of
  // them must be read before the others can override it. Empty means not given, so a flag cannot
  // reset a file setting to empty.
  std::string configPath, listen, dataDir, database, tlsCert, tlsKey, lhListen, lhEndpoints;
  int64_t caVersion = 0;
  FlagSet flags("tovek-coord");
  flags.String(&configPath, "config", "", "read settings from this YAML `file`");
  flags.String(&listen, "listen", "", "listen on this `address:port` (default " + cfg.listen + ")");
  flags.String(&dataDir, "data-dir", "", "keep the CA and SQLite database in this `directory` (default " + cfg.dataDir + ")");
  flags.String(&database, "database", "", "PostgreSQL connection `url`; empty for SQLite in the data directory");
  flags.String(&tlsCert, "tls-cert", "", "TLS certificate chain `file` (PEM)");
  flags.String(&tlsKey, "tls-key", "", "TLS private key `file` (PEM)");
  flags.Int(&caVersion, "ca-version", 0, "certificate version of a CA made at first start, 1 or 2 (default 2)");
  flags.String(&lhListen, "lighthouse-listen", "",
               "run a lighthouse and relay in this process on this UDP `address:port`");
  flags.String(&lhEndpoints, "lighthouse-endpoints", "",
               "comma-separated `host:port` list where devices reach the embedded lighthouse");
  if (Error e = flags.Parse(args)) return e.Is(ErrHelp()) ? 0 : 2;

  Logger log({FdSink(2)}, LogLevel::Info);
  if (!configPath.empty()) {
    if (Error e = LoadConfigFile(configPath, cfg)) {
      log.Error("cannot read config", {{"err", e}});
      return 1;
    }
  }
  if (!listen.empty()) cfg.listen = listen;
  if (!dataDir.empty()) cfg.dataDir = dataDir;
  if (!database.empty()) cfg.database = database;
  if (!tlsCert.empty()) cfg.tlsCert = tlsCert;
  if (!tlsKey.empty()) cfg.tlsKey = tlsKey;
  // Zero stands for a flag that was not given, so `-ca-version 0` leaves the setting alone.
  if (caVersion != 0) cfg.caVersion = static_cast<int>(caVersion);
  if (!lhListen.empty()) cfg.embeddedLighthouse.listen = lhListen;
  if (!lhEndpoints.empty()) cfg.embeddedLighthouse.endpoints = splitList(lhEndpoints);

  if (flags.Arg(0) == "close-room") {
    std::string code = NormalizeRoomCode(flags.Arg(1));
    if (code.empty() || flags.Args().size() != 2) {
      flags.Print("usage: tovek-coord [flags] close-room CODE\n");
      return 2;
    }
    auto st = OpenStore(cfg);
    if (!st) {
      log.Error("cannot open database", {{"err", st.error()}});
      return 1;
    }
    auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // No user is named here, whereas the HTTP route passes the caller's reference to the same
    // method.
    if (Error e = (*st)->CloseRoom(code, std::nullopt, now.count())) {
      log.Error("cannot close room", {{"room", code}, {"err", e}});
      return 1;
    }
    log.Info("room closed", {{"room", code}});
    return 0;
  }
  if (!flags.Args().empty()) {
    flags.Print("tovek-coord: unknown command " + flags.Arg(0) + "\n");
    return 2;
  }

  // Signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  // Must come before `Coordinator::Start`: a thread created earlier would keep these signals
  // unblocked, and one delivered there would end the process without the orderly stop below.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a connection the peer has closed then returns an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  auto c = Coordinator::Start(cfg, log);
  if (!c) {
    log.Error("cannot start", {{"err", c.error()}});
    return 1;
  }
  int sig = 0;
  // The main thread sleeps here while the coordinator's own threads do the work.
  sigwait(&set, &sig);
  log.Info("stopping", {{"signal", sig == SIGTERM ? "SIGTERM" : "SIGINT"}});
  (*c)->Stop();
  log.Info("stopped");
  return 0;
}

}  // namespace tovek::coord
