// GET /status round trips over the control socket of a real `tovekd` (socket activation in a
// temporary directory), and the resident memory of the idle service.
//
// Reported counters: p50_us and p99_us per round trip (from every timed iteration), rss_kb of the
// service process after the runs, threads of the service while holds are open. Targets: p50 below 200 µs, RSS below 10 MB.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tovekd/harness.h"

namespace bb = tovek::tovekd::blackbox;

namespace {

struct Service {
  bb::TempDir dir;
  std::unique_ptr<bb::Daemon> d;
  Service() {
    d = std::make_unique<bb::Daemon>(dir, std::vector<std::string>{"-state", dir / "state", "-idle-exit", "0"});
    d->ready();
  }
};

Service& service() {
  static Service s;
  return s;
}

long rssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

void report(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["rss_kb"] = static_cast<double>(rssKiB(service().d->pid()));
}

const std::string kRequest = "GET /status HTTP/1.1\r\nHost: tovekd\r\n\r\n";

// The app's pattern: one kept-alive connection, a status request at a time.
void BM_StatusKeepAlive(benchmark::State& state) {
  int fd = bb::dialUnix(service().d->sock());
  if (fd < 0) {
    state.SkipWithError("cannot connect");
    return;
  }
  std::vector<double> us;
  std::string buf;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bb::sendAll(fd, kRequest);
    auto r = bb::readResponse(fd, buf, false, std::chrono::seconds(5));
    auto t1 = std::chrono::steady_clock::now();
    if (!r || r->status != 200) {
      state.SkipWithError("bad answer");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  ::close(fd);
  report(state, us);
}
BENCHMARK(BM_StatusKeepAlive)->UseRealTime()->Iterations(20000);

// Times one status request on a new connection per iteration, as curl does it.
std::vector<double> timeNewConnections(benchmark::State& state) {
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = bb::request(service().d->sock(), "GET", "/status");
    auto t1 = std::chrono::steady_clock::now();
    if (!r || r->status != 200) {
      state.SkipWithError("bad answer");
      break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  return us;
}

void BM_StatusNewConnection(benchmark::State& state) {
  auto us = timeNewConnections(state);
  report(state, us);
}
BENCHMARK(BM_StatusNewConnection)->UseRealTime()->Iterations(5000);

// The app's status poll while 200 hold requests are open (the service takes 256 connections at
// most): holds wait on the I/O thread, so neither latency nor the thread count should move.
void BM_StatusUnderHolds(benchmark::State& state) {
  std::vector<int> holds;
  for (int i = 0; i < 200; ++i) {
    int fd = bb::dialUnix(service().d->sock());
    std::string buf;
    if (fd < 0 || !bb::sendAll(fd, "GET /hold HTTP/1.1\r\nHost: tovekd\r\n\r\n") ||
        !bb::readResponse(fd, buf, true, std::chrono::seconds(5))) {
      state.SkipWithError("cannot open a hold");
      return;
    }
    holds.push_back(fd);
  }
  auto us = timeNewConnections(state);
  state.counters["threads"] = static_cast<double>(bb::procStatus(service().d->pid(), "Threads"));
  report(state, us);
  for (int fd : holds) ::close(fd);
}
BENCHMARK(BM_StatusUnderHolds)->UseRealTime()->Iterations(2000);

// Resident memory of the service after it has sat idle with nothing attached.
void BM_IdleRSS(benchmark::State& state) {
  for (auto _ : state) {
    usleep(100000);
  }
  state.counters["rss_kb"] = static_cast<double>(rssKiB(service().d->pid()));
}
BENCHMARK(BM_IdleRSS)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
