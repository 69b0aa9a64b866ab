// The real window: tovek under Xvfb with Mesa's software GL, driven as a person would with
// xdotool (pointer, clicks, typing) and read back through screenshots and the X clipboard.
//
// The app dials the fixed socket path /run/tovek/tovekd.sock, so it runs in a private mount
// namespace with a tmpfs on /run: either a real tovekd is started inside that namespace, or a
// directory of the test is bind-mounted on /run/tovek where the socket of a real player of the
// end-to-end world (tests/e2e) or of an in-process fake service lies. The fake serves the states
// that would take a whole NAT set-up or many players to reach for real (relay paths, a full
// room, a service error). The machine's /run is never touched. Screenshots of every screen are kept in the build tree
// (tests/tovek/artifacts/); the checks on them look for the right screen and the right colours,
// not for exact pixels.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/api.h"
#include "common/ipc.h"
#include "common/room_code.h"
#include "e2e/world.h"
#include "tovek/fake_tovekd.h"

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

constexpr int kWinW = 460, kWinH = 700, kTopBar = 56;

struct Rgb {
  int r, g, b;
  bool operator==(const Rgb&) const = default;
};

// A connected area of one exact colour: its bounding box and size.
struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0, n = 0;
  int cx() const { return (x0 + x1) / 2; }
  int cy() const { return (y0 + y1) / 2; }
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
  // Mean row of the pixels of this colour inside the area; -1 without any.
  int meanY(Rgb c, int x0, int y0, int x1, int y1) const {
    long sum = 0, n = 0;
    for (int y = y0; y < std::min(y1, h); ++y)
      for (int x = x0; x < std::min(x1, w); ++x)
        if (at(x, y) == c) sum += y, ++n;
    return n ? static_cast<int>(sum / n) : -1;
  }
  // Pixels of warnColor text inside the area: thin text is mostly blended into the background,
  // so any clearly orange pixel counts (red above green above blue, well apart). Their number and
  // mean row (-1 without any).
  std::pair<int, int> orangeText(int x0, int y0, int x1, int y1) const {
    long sum = 0, n = 0;
    for (int y = y0; y < std::min(y1, h); ++y)
      for (int x = x0; x < std::min(x1, w); ++x) {
        Rgb p = at(x, y);
        if (p.r >= 100 && p.r - p.g >= 30 && p.g - p.b >= 30) sum += y, ++n;
      }
    return {static_cast<int>(n), n ? static_cast<int>(sum / n) : -1};
  }
  bool reddish(int x, int y) const {
    Rgb c = at(x, y);
    return c.r > 150 && c.g < 110 && c.b < 110;
  }
  // The status bar's message box: errColor at alpha 34 over the background, near the bottom.
  bool hasMessage() const {
    int n = 0;
    for (int y = kWinH - 100; y < std::min(kWinH, h); ++y)
      for (int x = 0; x < std::min(kWinW, w); ++x) {
        Rgb c = at(x, y);
        n += std::abs(c.r - 45) <= 3 && std::abs(c.g - 23) <= 3 && std::abs(c.b - 27) <= 3;
      }
    return n > 2000;
  }
  // Areas of this colour below the top bar with at least `minPixels` pixels, top to bottom.
  std::vector<Box> boxes(Rgb c, int minPixels) const;
};

std::vector<Box> Shot::boxes(Rgb c, int minPixels) const {
  std::vector<Box> out;
  std::vector<char> seen(static_cast<size_t>(w) * h, 0);
  std::vector<std::pair<int, int>> stack;
  for (int y = kTopBar; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (seen[static_cast<size_t>(y) * w + x] || !(at(x, y) == c)) continue;
      Box b{x, y, x, y, 0};
      stack.push_back({x, y});
      seen[static_cast<size_t>(y) * w + x] = 1;
      while (!stack.empty()) {
        auto [px, py] = stack.back();
        stack.pop_back();
        ++b.n;
        b.x0 = std::min(b.x0, px), b.x1 = std::max(b.x1, px), b.y0 = std::min(b.y0, py), b.y1 = std::max(b.y1, py);
        const int nx[] = {px + 1, px - 1, px, px}, ny[] = {py, py, py + 1, py - 1};
        for (int k = 0; k < 4; ++k) {
          if (nx[k] < 0 || ny[k] < kTopBar || nx[k] >= w || ny[k] >= h) continue;
          size_t i = static_cast<size_t>(ny[k]) * w + nx[k];
          if (seen[i] || !(at(nx[k], ny[k]) == c)) continue;
          seen[i] = 1;
          stack.push_back({nx[k], ny[k]});
        }
      }
      if (b.n >= minPixels) out.push_back(b);
    }
  }
  std::sort(out.begin(), out.end(), [](const Box& a, const Box& b) { return a.y0 < b.y0; });
  return out;
}

// Colours of the palette, as the software renderer writes them for opaque fills.
constexpr Rgb kBg{0x0F, 0x10, 0x13};
constexpr Rgb kAccent{0xE0, 0x38, 0x3E};
constexpr Rgb kWarn{0xF0, 0xA9, 0x3B};
constexpr Rgb kOk{0x3E, 0xCF, 0x6E};
constexpr Rgb kField{0x0B, 0x0C, 0x0E};
constexpr Rgb kRaised{0x23, 0x26, 0x2D};
constexpr Rgb kCard{0x17, 0x19, 0x1E};

bool takeShot(const std::string& display, const fs::path& png, Shot& out) {
  fs::path ppm = png;
  ppm.replace_extension(".ppm");
  std::string cmd = "xwd -silent -root -display " + display + " | convert xwd:- -crop " + std::to_string(kWinW) + "x" +
                    std::to_string(kWinH) + "+0+0 +repage -strip +set comment -write '" + png.string() + "' '" +
                    ppm.string() + "'";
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

template <class Pred>
bool waitFor(Pred pred, std::chrono::seconds limit = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool onPath(const char* prog) {
  return std::system((std::string("command -v ") + prog + " >/dev/null 2>&1").c_str()) == 0;
}

std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[256];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// A private X server for one test: Xvfb picks a free display number itself (-displayfd), listens
// on no TCP port, and is ended with the test.
std::string repeat(const std::string& s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

class Display {
 public:
  Display() {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return;
    xvfb_ = Child({"Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, {}, pipefd[1]);
    ::close(pipefd[1]);
    std::string number;
    char ch;
    while (::read(pipefd[0], &ch, 1) == 1 && ch != '\n') number += ch;
    ::close(pipefd[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  const std::string& name() const { return name_; }
  bool ok() const { return !name_.empty(); }

  // Moves the pointer there and clicks the left button, as a person would; then moves it off
  // to the window's margin, so no button stays in its hover tint for the next screenshot.
  void click(int x, int y) const {
    xdo("mousemove " + std::to_string(x) + " " + std::to_string(y) + " click 1 sleep 0.3 mousemove 4 " +
        std::to_string(kTopBar + 4));
  }
  void type(const std::string& text) const { xdo("type --delay 40 '" + text + "'"); }
  void key(const std::string& keys) const { xdo("key --delay 80 " + keys); }
  // Empties the focused field from its end, one key at a time.
  void erase(int n) const { xdo("key --delay 60 End" + repeat(" BackSpace", n)); }
  std::string clipboard() const { return run("DISPLAY=" + name_ + " timeout 5 xclip -o -selection clipboard 2>/dev/null"); }

 private:
  void xdo(const std::string& args) const {
    int rc = std::system(("DISPLAY=" + name_ + " xdotool " + args + " >/dev/null 2>&1").c_str());
    EXPECT_EQ(rc, 0) << "xdotool " << args;
    std::this_thread::sleep_for(std::chrono::milliseconds(150));  // let the window draw its answer
  }

  Child xvfb_;
  std::string name_;
};

struct Paths {
  fs::path app, daemon, artifacts, work;
};

bool prerequisites(Paths& p, std::string& missing) {
  if (::geteuid() != 0) {
    missing = "root (for a private mount namespace)";
    return false;
  }
  for (const char* prog : {"Xvfb", "xwd", "convert", "unshare", "nsenter", "xdotool", "xclip"}) {
    if (!onPath(prog)) {
      missing = prog;
      return false;
    }
  }
  const fs::path bin = TOVEK_BINARY_DIR;
  p.app = bin / "src/tovek/tovek";
  p.daemon = bin / "src/tovekd/tovekd";
  p.artifacts = bin / "tests/tovek/artifacts";
  fs::create_directories(p.artifacts);
  p.work = fs::temp_directory_path() / ("tovek-window-" + std::to_string(::getpid()));
  fs::create_directories(p.work);
  return true;
}

// The app in its own mount namespace with a tmpfs on /run; with `socketDir`, that directory of
// the test appears as /run/tovek inside.
Child startApp(const Paths& p, const Display& d, const fs::path& socketDir = {}) {
  std::string script = "mount -t tmpfs -o mode=0755 tmpfs /run && ";
  if (!socketDir.empty()) script += "mkdir /run/tovek && mount --bind \"$1\" /run/tovek && ";
  script += "exec \"$0\"";
  std::vector<std::string> argv{"unshare", "-m", "--propagation", "private", "sh", "-c", script, p.app.string()};
  if (!socketDir.empty()) argv.push_back(socketDir.string());
  return Child(argv, {"DISPLAY=" + d.name(), "LIBGL_ALWAYS_SOFTWARE=1"});
}

TEST(Window, AgainstTheRealServiceFromServiceDownToASignInError) {
  Paths p;
  std::string missing;
  if (!prerequisites(p, missing)) GTEST_SKIP() << missing << " is needed";
  ASSERT_TRUE(fs::exists(p.app));
  ASSERT_TRUE(fs::exists(p.daemon)) << "build the tovekd target";
  fs::create_directories(p.work / "state");
  Display d;
  ASSERT_TRUE(d.ok()) << "Xvfb did not start";
  Child app = startApp(p, d);
  ASSERT_GT(app.pid(), 0);

  // 1. No service: the service-down view (loader, "Starting" pill in warnColor, no sign-in button).
  Shot shot;
  bool down = waitForShot(d.name(), p.artifacts / "service_down.png", shot, [](const Shot& s) {
    return s.at(5, 300) == kBg && s.count(kWarn, kWinW - 110, 0, kWinW, kTopBar) >= 10 &&
           s.count(kAccent, 0, kTopBar, kWinW, kWinH) == 0;
  });
  ASSERT_TRUE(down) << "see " << (p.artifacts / "service_down.png");
  EXPECT_TRUE(app.Running());

  // 2. The service starts inside the app's namespace: the signed-out view follows on its own
  // (the red Sign in button and the logo in the content, no warning pill).
  const std::string nsArg = "--mount=/proc/" + std::to_string(app.pid()) + "/ns/mnt";
  Child daemon({"nsenter", nsArg, "--", p.daemon.string(), "--state", (p.work / "state").string(), "--idle-exit",
                "1m"},
               {});
  ASSERT_GT(daemon.pid(), 0);
  bool signedOut = waitForShot(d.name(), p.artifacts / "signed_out.png", shot, [](const Shot& s) {
    return s.at(5, 300) == kBg && s.count(kWarn, 0, 0, kWinW, kTopBar) == 0 &&
           s.count(kAccent, 0, kTopBar, kWinW, kWinH) > 5000 && !s.boxes(kField, 500).empty();
  });
  ASSERT_TRUE(signedOut) << "see " << (p.artifacts / "signed_out.png");

  // 3. Sign in against a coordination server that takes the connection but never answers: the
  // busy row shows while the app waits ("Waiting for sign-in in your browser…").
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  Box field = shot.boxes(kField, 500).front();
  d.click(field.cx(), field.cy());
  d.erase(40);
  d.type(url);
  d.key("Return");
  const int barTop = kWinH - 60;
  bool busy = waitForShot(d.name(), p.artifacts / "signing_in.png", shot, [&](const Shot& s) {
    return !s.hasMessage() && s.count(kBg, 0, barTop, kWinW, kWinH) < 60 * kWinW - 100;
  });
  EXPECT_TRUE(busy) << "see " << (p.artifacts / "signing_in.png");

  // 4. The server goes away: the sign-in fails and its error shows in the status bar.
  ::close(listener);
  bool failed = waitForShot(d.name(), p.artifacts / "sign_in_error.png", shot,
                            [&](const Shot& s) { return s.hasMessage(); }, std::chrono::seconds(30));
  EXPECT_TRUE(failed) << "see " << (p.artifacts / "sign_in_error.png");
  EXPECT_TRUE(app.Running());
  EXPECT_TRUE(daemon.Running());

  daemon.Stop();
  app.Stop();
  fs::remove_all(p.work);
}

// Clicks Rename, waits for the name editor (its one field), replaces the field's text with
// `name` and presses Enter; false when the editor did not open.
bool renameTo(const Display& d, const Box& rename, const fs::path& png, Shot& shot, const std::string& name) {
  d.click(rename.cx(), rename.cy());
  if (!waitForShot(d.name(), png, shot, [](const Shot& s) { return s.boxes(kField, 500).size() == 1; })) return false;
  d.key("ctrl+a");
  d.type(name);
  d.key("Return");
  return true;
}

// The fake service: a status the test shapes, and the commands the way the real service answers
// them (the code normalised, the name trimmed).
class FakeService {
 public:
  explicit FakeService(const fs::path& dir)
      : server_((dir / "tovekd.sock").string(), [this](const tovek::testing::FakeRequest& r) { return answer(r); }) {
    st_.Phase = tovek::ipc::Phase::Connected;
    st_.ServerURL = "https://coord.example.com";
    st_.Name = "Ada";
    st_.User = "ada@example.com";
    st_.OverlayIP = "100.64.0.7";
  }
  bool ok() const { return server_.ok(); }

  void setPeers(std::vector<tovek::ipc::PeerStatus> peers) {
    std::lock_guard lk(mu_);
    peers_ = std::move(peers);
    if (st_.Room) st_.Peers = peers_;
  }
  void setError(std::string e) {
    std::lock_guard lk(mu_);
    st_.Error = std::move(e);
  }
  // Holds every command until `release`.
  void holdCommands(bool hold) {
    {
      std::lock_guard lk(mu_);
      hold_ = hold;
    }
    cv_.notify_all();
  }
  tovek::ipc::Status status() const {
    std::lock_guard lk(mu_);
    return st_;
  }
  // Bodies of the POST requests to `path`, in order.
  std::vector<std::string> bodies(const std::string& path) const {
    std::vector<std::string> out;
    for (auto& r : server_.requests()) {
      if (r.method == "POST" && r.path == path) out.push_back(r.body);
    }
    return out;
  }

 private:
  using Response = tovek::testing::FakeResponse;
  static Response fail(const std::string& msg) {
    return {400, "Bad Request", tovek::MarshalJSON(tovek::OrderedJson{{"error", msg}})};
  }
  static std::string field(const std::string& body, const char* key) {
    auto j = tovek::Json::parse(body, nullptr, false);
    return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
  }

  Response answer(const tovek::testing::FakeRequest& r) {
    if (r.path == "/hold") return {200, "OK", "", true};
    std::unique_lock lk(mu_);
    if (r.path == "/status") return {200, "OK", tovek::MarshalJSON(tovek::ipc::ToJSON(st_))};
    cv_.wait(lk, [&] { return !hold_; });
    if (r.path == "/room/join") {
      std::string typed = field(r.body, "code"), code = tovek::NormalizeRoomCode(typed);
      if (code.empty()) return fail(tovek::MarshalJSON(tovek::OrderedJson(typed)) + " is not a room code, they look like K7QM-X2PA");
      st_.Room = tovek::ipc::RoomInfo{code, "Friday night"};
      st_.Peers = peers_;
      return {204, "No Content", ""};
    }
    if (r.path == "/room/create") {
      st_.Room = tovek::ipc::RoomInfo{"HJ4R-9WQZ", field(r.body, "name")};
      st_.Peers.clear();
      return {200, "OK", tovek::MarshalJSON(tovek::api::ToJSON(*st_.Room))};
    }
    if (r.path == "/room/leave") {
      st_.Room.reset();
      st_.Peers.clear();
      return {204, "No Content", ""};
    }
    if (r.path == "/name") {
      std::string name = field(r.body, "name");
      name.erase(0, name.find_first_not_of(" \t"));
      name.erase(name.find_last_not_of(" \t") + 1);
      st_.Name = name;
      st_.NameIsDefault = name.empty();
      return {204, "No Content", ""};
    }
    return {204, "No Content", ""};
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  tovek::ipc::Status st_;                     // guarded by mu_
  std::vector<tovek::ipc::PeerStatus> peers_;  // guarded by mu_
  bool hold_ = false;                         // guarded by mu_
  tovek::testing::FakeTovekd server_;
};

tovek::ipc::PeerStatus peer(std::string name, bool online, int rttMicros, std::string path) {
  tovek::ipc::PeerStatus p;
  p.User = name + "@example.com";
  p.Name = std::move(name);
  p.OverlayIP = "100.64.0." + std::to_string(10 + p.Name.size());
  p.Online = online;
  p.RTT = std::chrono::microseconds(rttMicros);
  p.Path = std::move(path);
  return p;
}

TEST(Window, RoomsPlayersAndNamesAgainstAFakeService) {
  Paths p;
  std::string missing;
  if (!prerequisites(p, missing)) GTEST_SKIP() << missing << " is needed";
  ASSERT_TRUE(fs::exists(p.app));
  const fs::path sockDir = p.work / "run-tovek";
  fs::create_directories(sockDir);
  FakeService svc(sockDir);
  ASSERT_TRUE(svc.ok());
  svc.setPeers({peer("Bo", true, 12900, "direct"), peer("Cyrus", true, 48200, "relay"), peer("Di", false, 0, "")});
  Display d;
  ASSERT_TRUE(d.ok()) << "Xvfb did not start";
  Child app = startApp(p, d, sockDir);
  ASSERT_GT(app.pid(), 0);
  const fs::path& art = p.artifacts;
  Shot shot;

  // 1. Signed in, no room: the room picker with its two fields and the red Join button.
  ASSERT_TRUE(waitForShot(d.name(), art / "no_room.png", shot, [](const Shot& s) {
    return s.boxes(kField, 500).size() == 2 && s.count(kOk, 0, 0, kWinW, kTopBar) > 10 &&
           s.count(kOk, 0, kTopBar, kWinW, kWinH) == 0;
  })) << "see " << (art / "no_room.png");
  const Box codeField = shot.boxes(kField, 500)[0];

  // 2. A code typed in lower case with a blank, and Enter: the service gets the text as typed,
  // which it reads as the canonical code. While it works, the busy row shows.
  svc.holdCommands(true);
  d.click(codeField.cx(), codeField.cy());
  d.type("k7qm x2pa");
  d.key("Return");
  ASSERT_TRUE(waitFor([&] { return svc.bodies("/room/join").size() == 1; }));
  EXPECT_EQ(svc.bodies("/room/join")[0], "{\"code\":\"k7qm x2pa\"}\n");
  EXPECT_EQ(tovek::NormalizeRoomCode("k7qm x2pa"), "K7QM-X2PA");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  takeShot(d.name(), art / "joining_room.png", shot);
  svc.holdCommands(false);

  // 3. In the room: own row ("You", accent), an online direct peer (okColor), one through a relay
  // (warnColor) below it, and an offline one (neither) at the bottom.
  ASSERT_TRUE(waitForShot(d.name(), art / "in_room.png", shot, [](const Shot& s) {
    return s.count(kOk, 0, kTopBar, kWinW, kWinH) > 10 && s.count(kWarn, 0, kTopBar, kWinW, kWinH) > 10;
  })) << "see " << (art / "in_room.png");
  EXPECT_EQ(svc.status().Room->Code, "K7QM-X2PA");
  const int okY = shot.meanY(kOk, 0, kTopBar, kWinW, kWinH), warnY = shot.meanY(kWarn, 0, kTopBar, kWinW, kWinH);
  const int youY = shot.meanY(kAccent, kWinW / 2, okY - 120, kWinW, okY - 20);
  EXPECT_GT(youY, 0) << "the own row's accent pill sits above the first peer";
  EXPECT_LT(okY, warnY);
  EXPECT_EQ(shot.count(kOk, 0, warnY + 20, kWinW, kWinH) + shot.count(kWarn, 0, warnY + 20, kWinW, kWinH), 0)
      << "the offline peer is drawn in neither online colour";
  EXPECT_GT(shot.count(kCard, 0, warnY + 30, kWinW, kWinH), 1000) << "the offline peer's row is there";

  // 4. Copy: the room code lands on the X clipboard and the button reads "Copied!" for a while.
  auto raised = shot.boxes(kRaised, 300);
  ASSERT_EQ(raised.size(), 3u) << "Rename, Disconnect and Copy code";
  const Box rename = raised[0], copy = raised[2];
  d.click(copy.cx(), copy.cy());
  std::string clip;
  EXPECT_TRUE(waitFor([&] { return (clip = d.clipboard()) == "K7QM-X2PA"; })) << "clipboard: " << clip;
  takeShot(d.name(), art / "code_copied.png", shot);

  // 5. Rename, then Escape: the editor closes and nothing is sent.
  d.click(rename.cx(), rename.cy());
  ASSERT_TRUE(waitForShot(d.name(), art / "name_editor.png", shot, [](const Shot& s) {
    return s.boxes(kField, 500).size() == 1 && s.boxes(kRaised, 300).size() == 1;
  })) << "see " << (art / "name_editor.png");
  d.type("xyz");
  d.key("Escape");
  ASSERT_TRUE(waitForShot(d.name(), art / "in_room_again.png", shot,
                          [](const Shot& s) { return s.boxes(kRaised, 300).size() == 3; }));
  EXPECT_TRUE(svc.bodies("/name").empty());

  // 6. Rename for real: the field holds the name with the caret at its end; select it, type a
  // new one with blanks around it, Enter. The service gets it as typed and keeps it trimmed.
  ASSERT_TRUE(renameTo(d, rename, art / "name_editor.png", shot, "  Ada Lovelace  "));
  ASSERT_TRUE(waitFor([&] { return svc.bodies("/name").size() == 1; }));
  EXPECT_EQ(svc.bodies("/name")[0], "{\"name\":\"  Ada Lovelace  \"}\n");
  EXPECT_EQ(svc.status().Name, "Ada Lovelace");
  ASSERT_TRUE(waitForShot(d.name(), art / "renamed.png", shot,
                          [](const Shot& s) { return s.boxes(kRaised, 300).size() == 3; }));

  // 7. A full room (eight players) scrolls; the service's own error shows without a dismiss.
  svc.setPeers({peer("Bo", true, 12900, "direct"), peer("Cyrus", true, 48200, "relay"), peer("Di", false, 0, ""),
                peer("Eve", true, 3100, "direct"), peer("Finn", true, 95000, "relay"), peer("Gus", false, 0, "direct"),
                peer("Hana", true, 21000, "")});
  svc.setError("roster: server unreachable");
  EXPECT_TRUE(waitForShot(d.name(), art / "full_room.png", shot, [](const Shot& s) { return s.hasMessage(); }))
      << "see " << (art / "full_room.png");
  svc.setError("");

  // 7b. A player whose path is too narrow for what may be sent to them: a warning line in
  // warnColor under their second line, in their row (beside their green pill); gone again once
  // the service stops reporting it.
  auto narrow = peer("Bo", true, 12900, "direct");
  narrow.MTUWarning = tovek::ipc::MTUWarning{1140, 1300};
  svc.setPeers({narrow, peer("Di", false, 0, "")});
  const int textX0 = 70, textX1 = kWinW - 130;  // right of the avatars, left of the pills
  auto warnText = [&](const Shot& s) { return s.orangeText(textX0, kTopBar, textX1, kWinH).first; };
  ASSERT_TRUE(waitForShot(d.name(), art / "narrow_path.png", shot, [&](const Shot& s) { return warnText(s) > 30; }))
      << "see " << (art / "narrow_path.png");
  const int boPillY = shot.meanY(kOk, kWinW / 2, kTopBar, kWinW, kWinH);
  const int warnTextY = shot.orangeText(textX0, kTopBar, textX1, kWinH).second;
  EXPECT_GT(boPillY, 0);
  EXPECT_LT(std::abs(warnTextY - boPillY), 40) << "the warning sits in Bo's row";
  svc.setPeers({peer("Bo", true, 12900, "direct"), peer("Di", false, 0, "")});
  EXPECT_TRUE(waitForShot(d.name(), art / "narrow_path_gone.png", shot, [&](const Shot& s) { return warnText(s) == 0; }))
      << "see " << (art / "narrow_path_gone.png");

  // 8. Leave: back to the room picker.
  d.click(copy.x1 + 8 + 36, copy.cy());
  ASSERT_TRUE(waitForShot(d.name(), art / "left_room.png", shot,
                          [](const Shot& s) { return s.boxes(kField, 500).size() == 2; }))
      << "see " << (art / "left_room.png");
  EXPECT_EQ(svc.bodies("/room/leave").size(), 1u);

  // 9. Tab moves from the code field to the room name field; Enter there creates the room.
  d.click(codeField.cx(), codeField.cy());
  d.key("Tab");
  d.type("Game night");
  d.key("Return");
  ASSERT_TRUE(waitFor([&] { return svc.bodies("/room/create").size() == 1; }));
  EXPECT_EQ(svc.bodies("/room/create")[0], "{\"name\":\"Game night\"}\n");
  EXPECT_TRUE(svc.bodies("/room/join").size() == 1) << "the code field did not submit";
  ASSERT_TRUE(waitForShot(d.name(), art / "created_room.png", shot,
                          [](const Shot& s) { return s.boxes(kRaised, 300).size() == 3; }));

  // 10. An action that fails: its error in the status bar, first letter upper-cased, with a
  // dismiss button that clears it.
  d.click(copy.x1 + 8 + 36, copy.cy());  // leave again
  ASSERT_TRUE(waitForShot(d.name(), art / "left_room.png", shot,
                          [](const Shot& s) { return s.boxes(kField, 500).size() == 2; }));
  d.click(codeField.cx(), codeField.cy());
  d.erase(16);
  d.type("hello");
  d.key("Return");
  ASSERT_TRUE(waitForShot(d.name(), art / "error.png", shot, [](const Shot& s) { return s.hasMessage(); }))
      << "see " << (art / "error.png");
  EXPECT_EQ(svc.bodies("/room/join").back(), "{\"code\":\"hello\"}\n");
  // The dismiss mark is the rightmost red drawing in the message box.
  int markX = 0, markY = 0;
  for (int y = kWinH - 100; y < kWinH; ++y)
    for (int x = 0; x < kWinW; ++x)
      if (shot.reddish(x, y) && x > markX) markX = x, markY = y;
  ASSERT_GT(markX, kWinW / 2);
  d.click(markX - 3, markY);
  EXPECT_TRUE(waitForShot(d.name(), art / "error_dismissed.png", shot, [](const Shot& s) { return !s.hasMessage(); }))
      << "see " << (art / "error_dismissed.png");

  EXPECT_TRUE(app.Running());
  app.Stop();
  fs::remove_all(p.work);
}

// The whole product behind the window: alice's app against her real tovekd, with a real
// coordination server, identity provider and a second player, bob, in network namespaces. The
// provider's scripted code flow stands in for alice's browser.
TEST(Window, AgainstTheRealServiceInARoomWithAnotherPlayer) {
  using tovek::e2e::json;
  using namespace std::chrono_literals;
  Paths p;
  std::string missing;
  if (!prerequisites(p, missing)) GTEST_SKIP() << missing << " is needed";
  ASSERT_TRUE(fs::exists(p.app));
  for (const char* bin : {"/src/coord/tovek-coord", "/src/tovekd/tovekd"}) {
    ASSERT_TRUE(fs::exists(std::string(TOVEK_BINARY_DIR) + bin)) << "build " << bin;
  }
  tovek::e2e::World world;
  tovek::Error started = world.Start();
  ASSERT_FALSE(started) << started.Message() << "\n" << world.Logs();
  auto alice = world.AddPlayer("alice"), bob = world.AddPlayer("bob");
  ASSERT_TRUE(alice && bob) << world.Logs();
  tovek::e2e::Player &a = **alice, &b = **bob;

  ASSERT_EQ(world.SignIn(b, "bob").status, 204) << world.Logs();
  auto created = world.Post(b, "/room/create", R"({"name":"LAN night"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string code = created.JSON().value("code", "");
  ASSERT_EQ(code.size(), 9u) << created.body;

  Display d;
  ASSERT_TRUE(d.ok()) << "Xvfb did not start";
  Child app = startApp(p, d, a.dir->path());
  ASSERT_GT(app.pid(), 0);
  const fs::path& art = p.artifacts;
  Shot shot;

  // 1. Signed out: the red Sign in button and the server field.
  ASSERT_TRUE(waitForShot(d.name(), art / "real_signed_out.png", shot, [](const Shot& s) {
    return s.count(kAccent, 0, kTopBar, kWinW, kWinH) > 5000 && s.boxes(kField, 500).size() == 1;
  })) << "see " << (art / "real_signed_out.png");

  // 2. Signed in (which connects): the room picker under a green pill.
  ASSERT_EQ(world.SignIn(a, "alice").status, 204) << world.Logs();
  ASSERT_TRUE(waitForShot(d.name(), art / "real_no_room.png", shot, [](const Shot& s) {
    return s.boxes(kField, 500).size() == 2 && s.count(kOk, 0, 0, kWinW, kTopBar) > 10;
  })) << "see " << (art / "real_no_room.png");
  const Box codeField = shot.boxes(kField, 500)[0];

  // 3. Bob's code typed in lower case with blanks, and Enter: the service keeps the canonical code.
  std::string typed;
  for (char c : code) typed += c == '-' ? std::string("  ") : std::string(1, static_cast<char>(std::tolower(c)));
  d.click(codeField.cx(), codeField.cy());
  d.type(typed);
  d.key("Return");
  json st;
  ASSERT_TRUE(world.WaitStatus(
      a, [&](const json& s) { return s.contains("room") && s["room"].value("code", "") == code; }, 30s, &st))
      << typed << ": " << st.dump();

  // 4. Bob online with a measured round-trip time: his latency pill in okColor under alice's "You".
  ASSERT_TRUE(world.WaitStatus(
      a,
      [](const json& s) {
        for (const auto& peer : s.value("peers", json::array())) {
          if (peer.value("online", false) && peer.value("rtt", int64_t{0}) > 0) return true;
        }
        return false;
      },
      40s, &st))
      << st.dump();
  ASSERT_TRUE(waitForShot(d.name(), art / "real_in_room.png", shot, [](const Shot& s) {
    return s.count(kOk, 0, kTopBar, kWinW, kWinH) > 10 && s.boxes(kRaised, 300).size() == 3;
  })) << "see " << (art / "real_in_room.png");
  const int okY = shot.meanY(kOk, 0, kTopBar, kWinW, kWinH);
  EXPECT_GT(shot.meanY(kAccent, kWinW / 2, okY - 120, kWinW, okY - 20), 0) << "alice's own row sits above bob's";

  // 5. Copy: the canonical code on the X clipboard.
  auto raised = shot.boxes(kRaised, 300);
  const Box rename = raised[0], copy = raised[2];
  d.click(copy.cx(), copy.cy());
  std::string clip;
  EXPECT_TRUE(waitFor([&] { return (clip = d.clipboard()) == code; })) << "clipboard: " << clip;

  // 6. Rename with blanks around the name: the service keeps it trimmed.
  ASSERT_TRUE(renameTo(d, rename, art / "real_name_editor.png", shot, "  Alice L  "));
  EXPECT_TRUE(world.WaitStatus(a, [](const json& s) { return s.value("name", "") == "Alice L"; }, 30s, &st))
      << st.dump();
  ASSERT_TRUE(waitForShot(d.name(), art / "real_renamed.png", shot,
                          [](const Shot& s) { return s.boxes(kRaised, 300).size() == 3; }));

  // 7. Bob disconnects: ten seconds after his last echo his row turns offline, in neither online
  // colour, and stays in the list.
  ASSERT_EQ(world.Post(b, "/disconnect").status, 204);
  EXPECT_TRUE(waitForShot(
      d.name(), art / "real_peer_offline.png", shot,
      [](const Shot& s) {
        return s.count(kOk, 0, kTopBar, kWinW, kWinH - 40) == 0 && s.boxes(kCard, 1000).size() >= 4;
      },
      30s))
      << "see " << (art / "real_peer_offline.png");

  EXPECT_TRUE(app.Running());
  app.Stop();
  if (HasFailure()) std::cerr << world.Logs();
  fs::remove_all(p.work);
}

}  // namespace
