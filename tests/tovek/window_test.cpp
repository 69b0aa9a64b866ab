// The real window: tovek under Xvfb with Mesa's software GL, against a real tovekd. Both run in a
// private mount namespace with a tmpfs on /run, so the app's fixed socket path
// /run/tovek/tovekd.sock reaches the test's service and never the machine's. Screenshots of each
// state are kept in the build tree (tests/tovek/artifacts/).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// A child process, ended (SIGTERM, then SIGKILL) and reaped when the object goes.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env, int fd3 = -1) {
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> all;
    for (char** e = environ; *e; ++e) all.emplace_back(*e);
    for (auto& e : env) all.push_back(e);
    for (auto& e : all) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (fd3 >= 0) posix_spawn_file_actions_adddup2(&fa, fd3, 3);
    if (posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  Child(Child&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}
  Child& operator=(Child&& o) noexcept {
    Stop();
    pid_ = std::exchange(o.pid_, -1);
    return *this;
  }
  ~Child() { Stop(); }

  pid_t pid() const { return pid_; }
  bool Running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 300; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) != 0) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

struct Shot {
  int w = 0, h = 0;
  std::vector<unsigned char> px;
  Rgb at(int x, int y) const {
    size_t i = (static_cast<size_t>(y) * w + x) * 3;
    return {px[i], px[i + 1], px[i + 2]};
  }
  // Pixels of exactly this colour inside [x0,x1) x [y0,y1).
  int count(Rgb c, int x0, int y0, int x1, int y1) const {
    int n = 0;
    for (int y = y0; y < std::min(y1, h); ++y)
      for (int x = x0; x < std::min(x1, w); ++x) n += at(x, y) == c;
    return n;
  }
};

constexpr Rgb kBg{0x0F, 0x10, 0x13};
constexpr Rgb kAccent{0xE0, 0x38, 0x3E};
constexpr Rgb kWarn{0xF0, 0xA9, 0x3B};
constexpr int kWinW = 460, kWinH = 700, kTopBar = 56;

bool takeShot(const std::string& display, const fs::path& png, Shot& out) {
  fs::path ppm = png;
  ppm.replace_extension(".ppm");
  std::string cmd = "xwd -silent -root -display " + display + " | convert xwd:- -crop " + std::to_string(kWinW) + "x" +
                    std::to_string(kWinH) + "+0+0 +repage -strip +set comment -write '" + png.string() + "' '" + ppm.string() + "'";
  if (std::system(cmd.c_str()) != 0) return false;
  std::ifstream in(ppm, std::ios::binary);
  std::string magic;
  int maxv = 0;
  in >> magic >> out.w >> out.h >> maxv;
  in.get();
  if (magic != "P6" || maxv != 255) return false;
  out.px.resize(static_cast<size_t>(out.w) * out.h * 3);
  in.read(reinterpret_cast<char*>(out.px.data()), static_cast<std::streamsize>(out.px.size()));
  fs::remove(ppm);
  return static_cast<bool>(in);
}

// Takes screenshots until `ok` holds for one, up to `limit`.
template <class Pred>
bool waitForShot(const std::string& display, const fs::path& png, Shot& shot, Pred ok,
                 std::chrono::seconds limit = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + limit;
  do {
    if (takeShot(display, png, shot) && ok(shot)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

bool onPath(const char* prog) {
  return std::system((std::string("command -v ") + prog + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(Window, ShowsTheServiceComingUpWithoutUserAction) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace";
  for (const char* p : {"Xvfb", "xwd", "convert", "unshare", "nsenter"}) {
    if (!onPath(p)) GTEST_SKIP() << p << " is not installed";
  }
  const fs::path bin = TOVEK_BINARY_DIR;
  const fs::path app = bin / "src/tovek/tovek";
  const fs::path daemon = bin / "src/tovekd/tovekd";
  ASSERT_TRUE(fs::exists(app));
  ASSERT_TRUE(fs::exists(daemon)) << "build the tovekd target";
  const fs::path artifacts = bin / "tests/tovek/artifacts";
  fs::create_directories(artifacts);
  const fs::path work = fs::temp_directory_path() / ("tovek-window-" + std::to_string(::getpid()));
  fs::create_directories(work / "state");

  // Xvfb picks a free display and writes its number to descriptor 3.
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  Child xvfb({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, {}, pipefd[1]);
  ::close(pipefd[1]);
  std::string number;
  char ch;
  while (::read(pipefd[0], &ch, 1) == 1 && ch != '\n') number += ch;
  ::close(pipefd[0]);
  ASSERT_FALSE(number.empty()) << "Xvfb did not start";
  const std::string display = ":" + number;

  Child app_({"unshare", "-m", "--propagation", "private", "sh", "-c",
              "mount -t tmpfs -o mode=0755 tmpfs /run && exec \"$0\"", app.string()},
             {"DISPLAY=" + display, "LIBGL_ALWAYS_SOFTWARE=1"});
  ASSERT_GT(app_.pid(), 0);

  // 1. No service: the service-down view (loader, "Starting" pill in warnColor, no sign-in button).
  Shot shot;
  bool down = waitForShot(display, artifacts / "service_down.png", shot, [](const Shot& s) {
    return s.at(5, 300) == kBg && s.count(kWarn, kWinW - 110, 0, kWinW, kTopBar) >= 10 &&
           s.count(kAccent, 0, kTopBar, kWinW, kWinH) == 0;
  });
  ASSERT_TRUE(down) << "see " << (artifacts / "service_down.png");
  EXPECT_TRUE(app_.Running());

  // 2. The service starts inside the app's namespace: the signed-out view follows on its own
  // (the red Sign in button and the logo in the content, no warning pill).
  const std::string nsArg = "--mount=/proc/" + std::to_string(app_.pid()) + "/ns/mnt";
  Child daemon_({"nsenter", nsArg, "--", daemon.string(), "--state", (work / "state").string(), "--idle-exit", "1m"},
                {});
  ASSERT_GT(daemon_.pid(), 0);
  bool signedOut = waitForShot(display, artifacts / "signed_out.png", shot, [](const Shot& s) {
    return s.at(5, 300) == kBg && s.count(kWarn, 0, 0, kWinW, kTopBar) == 0 &&
           s.count(kAccent, 0, kTopBar, kWinW, kWinH) > 5000;
  });
  EXPECT_TRUE(signedOut) << "see " << (artifacts / "signed_out.png");
  EXPECT_TRUE(app_.Running());
  EXPECT_TRUE(daemon_.Running());

  daemon_.Stop();
  app_.Stop();
  xvfb.Stop();
  fs::remove_all(work);
}

}  // namespace
