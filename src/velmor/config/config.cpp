/*
 * Parses YAML into an immutable settings tree, publishes it by swapping one pointer, and answers
 * dotted-path lookups from whichever tree is current. Loads build the complete new tree before
 * storing it, so a read or parse error leaves the old one in place. A reload first keeps the
 * current tree as the old one, then loads, then runs the callbacks, which can compare the two
 * through HasChanged. A CatchHUP thread feeds SIGHUP into that same reload path.
 */
#include "velmor/config/config.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <set>
#include <utility>

#include "velmor/config/sighup.h"

namespace tovek::velmor::config {
namespace {

// Splits "a.b.c" and walks maps from the root; anything but a text-keyed map on the way, a
// missing key, or a null at the end leaves the path unset.
const Value* resolve(const Map& root, std::string_view path) {
  // For "tun.mtu" the root lookup takes "tun" and the loop then asks that value for "mtu"; a path
  // without a dot skips the loop. The result points into the tree, so the caller must hold the
  // tree while using it.
  size_t dot = path.find('.');
  std::string_view first = path.substr(0, dot);
  auto it = root.find(first);
  if (it == root.end()) return nullptr;
  const Value* v = &it->second;
  while (dot != std::string_view::npos) {
    path.remove_prefix(dot + 1);
    dot = path.find('.');
    v = v->Find(path.substr(0, dot));
    if (v == nullptr) return nullptr;
  }
  return v->IsNull() ? nullptr : v;
}

// Lowers the first letter so the system's text reads on after a prefix, as in "open x: no such
// file or directory".
std::string lowerErrno(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// Base-10 integer with an optional sign that fits 64 bits.
std::optional<int64_t> atoi64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A digit must follow the optional sign, so a lone "-" and "+-5" are refused here.
  if (s.empty() || s[0] < '0' || s[0] > '9') return std::nullopt;
  uint64_t u = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), u);
  // The whole text must be used up: "8.0" stops at the dot and is refused.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  if (!neg && u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  // The negative range reaches one further, to 9223372036854775808. Negating in unsigned
  // arithmetic below gives INT64_MIN for it, where negating a signed value would overflow.
  if (neg && u > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

Result<std::string> readFile(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errorf("open {}: {}", path, lowerErrno(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may change errno.
      int err = errno;
      close(fd);
      return Errorf("read {}: {}", path, lowerErrno(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

// The match is exact, so "a.YAML" does not count, and a file named just ".yaml" has no extension
// by filesystem rules.
bool hasYAMLExtension(const std::string& name) {
  auto ext = std::filesystem::path(name).extension();
  return ext == ".yaml" || ext == ".yml";
}

// Adds the files under `path` to `files`. `direct` is true for the path the caller named, which
// is taken whatever its name. Directories already on the walk (a symlink loop) are skipped.
Error collect(const std::string& path, bool direct, std::vector<std::string>& files,
              std::set<std::pair<dev_t, ino_t>>& onWalk) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return Error();  // missing: nothing to add
  if (!S_ISDIR(st.st_mode)) {
    if (direct || hasYAMLExtension(path)) files.push_back(path);
    return Error();
  }
  auto key = std::make_pair(st.st_dev, st.st_ino);
  if (!onWalk.insert(key).second) return Error();
  DIR* d = opendir(path.c_str());
  if (d == nullptr) return Errorf("problem while reading directory {}: open {}: {}", path, path, lowerErrno(errno));
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  // The names are gathered and the directory closed before descending, so nested directories do
  // not each hold a descriptor open.
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    if (auto err = collect((std::filesystem::path(path) / n).string(), false, files, onWalk)) return err;
  }
  // The set holds just the chain of directories above the current one. A directory reached through
  // two separate links is therefore walked under both names, and only a link back to an ancestor
  // is cut off.
  onWalk.erase(key);
  return Error();
}

}  // namespace

// One CatchHUP watcher: a thread waiting for SIGHUP or for the end of its context.
struct C::hupTask {
  // The wake descriptor outlives a cancel callback that may still be running on another thread.
  struct waker {
    // Nothing reads this counter back, so one Wake leaves the descriptor readable for good, and a
    // watcher that has not reached poll yet still sees it.
    int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~waker() {
      if (fd >= 0) close(fd);
    }
    void Wake() const {
      uint64_t one = 1;
      [[maybe_unused]] auto n = write(fd, &one, sizeof one);
    }
  };
  std::shared_ptr<waker> wake = std::make_shared<waker>();
  Context::CallbackHandle onCancel;
  std::jthread thread;

  // The watcher's poll has no timeout and does not notice a stop request by itself, so the wake
  // has to come before the join.
  ~hupTask() {
    onCancel.Release();
    thread.request_stop();
    wake->Wake();
    if (thread.joinable()) thread.join();
  }
};

C::C(Logger l) : l_(std::move(l)), settings_(std::make_shared<const Map>()) {}

C::~C() {
  std::vector<std::unique_ptr<hupTask>> tasks;
  {
    std::lock_guard lk(hupMu_);
    // Moved out so the joins run without hupMu_. A watcher in the middle of a reload may have a
    // callback that calls CatchHUP, which needs that mutex.
    tasks.swap(hupTasks_);
  }
  tasks.clear();  // joins the watchers before any member they use goes away
}

// Asked before taking reloadLock, which a thread cannot lock twice. Another thread has a different
// id and simply waits its turn; the empty id stored between reloads matches no running thread.
bool C::reentered() const { return reloadingThread_.load() == std::this_thread::get_id(); }

Error C::LoadString(std::string_view raw) {
  if (raw.empty()) return Error::New("Empty configuration");
  if (reentered()) return Error::New("configuration load started from a reload callback");
  std::lock_guard lk(reloadLock);
  auto m = ParseYAML(raw);
  if (!m) return m.error();
  // Plain loads leave oldSettings_ alone, so they do not end InitialLoad.
  settings_.Store(std::make_shared<const Map>(std::move(*m)));
  return Error();
}

Error C::Load(const std::string& path) {
  if (reentered()) return Error::New("configuration load started from a reload callback");
  std::lock_guard lk(reloadLock);
  return loadLocked(path);
}

Error C::loadLocked(const std::string& path) {
  std::vector<std::string> found;
  std::set<std::pair<dev_t, ino_t>> onWalk;
  Error walkErr = collect(path, true, found, onWalk);
  for (auto& f : found) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(f, ec);
    if (!ec) f = abs.lexically_normal().string();
  }
  // Sorting full paths can differ from the walk's order: "d/a-b.yaml" comes before "d/a/x.yaml"
  // because '-' sorts before '/', though the walk visits "a" first. This order decides which file
  // wins the merge.
  std::sort(found.begin(), found.end());
  {
    std::lock_guard lk(metaMu_);
    // Recorded before any error is returned, so after a failed load ReloadConfig tries the same
    // path again.
    path_ = path;
    files_ = found;
  }
  if (walkErr) return walkErr;
  if (found.empty()) return Errorf("no config files found at {}", path);

  Map merged;
  for (const auto& f : found) {
    auto text = readFile(f);
    if (!text) return text.error();
    auto m = ParseYAML(*text);
    if (!m) return Error::Wrap(f, m.error());
    merged = MergeMaps(merged, *m);
  }
  settings_.Store(std::make_shared<const Map>(std::move(merged)));
  return Error();
}

void C::runCallbacks() {
  std::vector<std::function<void(C&)>> cbs;
  {
    std::lock_guard lk(cbMu_);
    // Copied so the callbacks run without cbMu_ and may register others; a callback added during a
    // reload first runs on the next one.
    cbs = callbacks;
  }
  for (auto& f : cbs) f(*this);
}

Error C::ReloadConfigString(std::string_view raw) {
  if (reentered()) return Error::New("configuration reload started from a reload callback");
  std::lock_guard lk(reloadLock);
  reloadingThread_.store(std::this_thread::get_id());
  // The tree is immutable, so the "copy" of the top level is the current tree itself.
  oldSettings_.Store(settings_.Load());
  Error err;
  if (raw.empty()) {
    err = Error::New("Empty configuration");
  } else if (auto m = ParseYAML(raw); !m) {
    err = m.error();
  } else {
    settings_.Store(std::make_shared<const Map>(std::move(*m)));
    runCallbacks();
  }
  // Cleared while reloadLock is still held; later, it could erase the id of the next reloading
  // thread.
  reloadingThread_.store(std::thread::id());
  return err;
}

void C::ReloadConfig() {
  if (reentered()) {
    l_.Error("Error occurred while reloading config",
             {{"config_path", path()}, {"error", "configuration reload started from a reload callback"}});
    return;
  }
  std::lock_guard lk(reloadLock);
  reloadingThread_.store(std::this_thread::get_id());
  // Kept before the load is tried, so even a failed reload ends InitialLoad. Both pointers then
  // hold the same tree and HasChanged reports no difference.
  oldSettings_.Store(settings_.Load());
  std::string p = path();
  if (auto err = loadLocked(p)) {
    l_.Error("Error occurred while reloading config", {{"config_path", p}, {"error", err}});
  } else {
    runCallbacks();
  }
  reloadingThread_.store(std::thread::id());
}

void C::CatchHUP(const Context& ctx) {
  // Load must come first, since the path is looked at only here.
  if (path().empty()) return;
  auto sub = HupSubscription::Subscribe();
  if (!sub) {
    l_.Error("Failed to catch SIGHUP", {{"error", sub.error()}});
    return;
  }
  auto task = std::make_unique<hupTask>();
  std::shared_ptr<hupTask::waker> wake = task->wake;
  task->thread = std::jthread([this, wake, s = std::move(*sub)](std::stop_token st) {
    // Stopped by the context's cancel callback or by ~C.
    pollfd fds[2] = {{s.fd(), POLLIN, 0}, {wake->fd, POLLIN, 0}};
    while (!st.stop_requested()) {
      int n = poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        l_.Error("Failed to wait for SIGHUP", {{"error", lowerErrno(errno)}});
        return;
      }
      // Checked ahead of the signal pipe, so a stop wins over a reload that is pending at the same
      // moment.
      if (fds[1].revents != 0) return;
      // Drain empties the pipe, so several signals that arrive during one reload cause a single
      // further reload.
      if (s.Drain()) {
        l_.Info("Caught HUP, reloading config");
        ReloadConfig();
      }
    }
  });
  task->onCancel = ctx.OnCancel([wake] { wake->Wake(); });
  std::lock_guard lk(hupMu_);
  // A watcher whose context has ended leaves its loop, but its entry stays here until ~C joins it.
  hupTasks_.push_back(std::move(task));
}

void C::RegisterReloadCallback(std::function<void(C&)> f) {
  std::lock_guard lk(cbMu_);
  callbacks.push_back(std::move(f));
}

bool C::InitialLoad() const { return oldSettings_.Load() == nullptr; }

bool C::HasChanged(std::string_view path) const {
  auto old = oldSettings_.Load();
  if (!old) return false;
  auto cur = settings_.Load();
  Value nv, ov;
  std::string what;
  if (path.empty()) {
    nv = Value::FromMap(*cur);
    ov = Value::FromMap(*old);
    what = "all settings";
  } else {
    if (const Value* v = resolve(*cur, path)) nv = *v;
    if (const Value* v = resolve(*old, path)) ov = *v;
    what = std::string(path);
  }
  // Compares the rendered YAML text. A path unset in both trees leaves two default values, which
  // render alike and count as unchanged.
  auto n = MarshalYAML(nv);
  if (!n) l_.Error("Error while marshaling new config", {{"config_path", what}, {"error", n.error()}});
  auto o = MarshalYAML(ov);
  if (!o) l_.Error("Error while marshaling old config", {{"config_path", what}, {"error", o.error()}});
  std::string ns = n ? *n : std::string(), os = o ? *o : std::string();
  return ns != os;
}

std::optional<Value> C::Get(std::string_view path) const {
  // Holding root keeps the tree alive while resolve's pointer is in use, even if a reload
  // publishes another one; the value is copied out before root goes.
  auto root = settings_.Load();
  if (const Value* v = resolve(*root, path)) return *v;
  return std::nullopt;
}

bool C::IsSet(std::string_view path) const {
  auto root = settings_.Load();
  return resolve(*root, path) != nullptr;
}

std::string C::GetString(std::string_view path, std::string_view def) const {
  auto root = settings_.Load();
  if (const Value* v = resolve(*root, path)) return v->String();
  return std::string(def);
}

std::vector<std::string> C::GetStringSlice(std::string_view path, std::vector<std::string> def) const {
  auto root = settings_.Load();
  const Value* v = resolve(*root, path);
  if (v == nullptr || !v->IsList()) return def;
  std::vector<std::string> out;
  out.reserve(v->AsList().size());
  for (const auto& e : v->AsList()) out.push_back(e.String());
  return out;
}

Map C::GetMap(std::string_view path, Map def) const {
  auto root = settings_.Load();
  const Value* v = resolve(*root, path);
  if (v == nullptr || !v->IsMap()) return def;
  return v->AsMap();
}

int64_t C::GetInt(std::string_view path, int64_t def) const {
  // An unset path yields the digits of def, which parse back to def.
  auto n = atoi64(GetString(path, std::to_string(def)));
  return n ? *n : def;
}

uint32_t C::GetUint32(std::string_view path, uint32_t def) const {
  int64_t v = GetInt(path, def);
  // Checked before the cast, which would turn 4294967296 into 0 and -1 into 4294967295.
  if (v < 0 || v > static_cast<int64_t>(UINT32_MAX)) return def;
  return static_cast<uint32_t>(v);
}

bool C::GetBool(std::string_view path, bool def) const {
  std::string s = GetString(path, def ? "true" : "false");
  // Taken as unsigned char because tolower is undefined for negative values other than EOF.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (s == "1" || s == "t" || s == "true") return true;
  if (s == "0" || s == "f" || s == "false") return false;
  if (s == "y" || s == "yes") return true;
  if (s == "n" || s == "no") return false;
  return def;
}

Duration C::GetDuration(std::string_view path, Duration def) const {
  auto d = ParseDuration(GetString(path, ""));
  return d ? *d : def;
}

std::string C::path() const {
  // Returns a copy, since a Load on another thread may replace path_ once the lock is released.
  std::lock_guard lk(metaMu_);
  return path_;
}

std::vector<std::string> C::files() const {
  std::lock_guard lk(metaMu_);
  return files_;
}

std::optional<bool> AsBool(const Value& v) {
  if (v.kind() == Value::Kind::Bool) return v.BoolValue();
  if (v.kind() == Value::Kind::String) {
    const std::string& s = v.ScalarText();
    // Nothing is lowered here, unlike in GetBool: "Yes" gives nullopt, while GetBool reads it as
    // true.
    if (s == "y" || s == "yes") return true;
    if (s == "n" || s == "no") return false;
  }
  return std::nullopt;
}

}  // namespace tovek::velmor::config
