// The engine's configuration store: one settings tree parsed from YAML, read by dotted paths
// ("lighthouse.am_lighthouse", "tun.mtu") through typed getters that fall back to a default,
// and replaced as a whole on reload, after which registered callbacks pick up what changed.
//
// Threads: getters may run on any thread at any time and take no lock; the tree is published
// through one atomic pointer, so a reader sees the whole old tree or the whole new one. Loads
// and reloads are serialised by reloadLock, and reload callbacks run in order on the reloading
// thread with reloadLock held. A callback must not start another reload (one that tries gets an
// error instead of a deadlock). Lock order: reloadLock, then cbMu or metaMu (never both).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/duration.h"
#include "common/error.h"
#include "common/logger.h"
#include "velmor/config/value.h"
#include "velmor/util/published_ptr.h"

namespace tovek::velmor::config {

class C {
 public:
  // NewC: empty settings, no path, no callbacks.
  explicit C(Logger l);
  ~C();
  C(const C&) = delete;
  C& operator=(const C&) = delete;

  // Parses a YAML document into the settings, replacing them. Empty text fails with
  // "Empty configuration"; on any failure the settings stay as they were.
  Error LoadString(std::string_view raw);
  // Loads a file, or every .yaml/.yml file below a directory, merged in sorted path order
  // (later files win; maps merge key by key; lists concatenate, later files' elements first).
  // Remembers the path for ReloadConfig and CatchHUP. On failure the settings stay as they were.
  Error Load(const std::string& path);

  // Reloads from text: the current tree becomes the "old" one for HasChanged, the text is
  // parsed, and on success the new tree is published and every callback runs in registration
  // order. A failure is returned, leaves the settings as they were and calls nothing.
  Error ReloadConfigString(std::string_view raw);
  // The same from the remembered path; a failure is logged ("Error occurred while reloading
  // config"), not returned.
  void ReloadConfig();
  // When the settings came from a path, reloads on every SIGHUP until `ctx` ends. Does nothing
  // for settings loaded from text.
  void CatchHUP(const Context& ctx);

  void RegisterReloadCallback(std::function<void(C&)> f);
  // True until the first reload.
  bool InitialLoad() const;
  // Whether the value at `path` ("" for the whole tree) differs between the tree before the last
  // reload and the current one. False before any reload.
  bool HasChanged(std::string_view path) const;

  // The raw value, or nullopt when the path is unset (a missing key, a step through something
  // that is not a map, or a null value).
  std::optional<Value> Get(std::string_view path) const;
  bool IsSet(std::string_view path) const;
  // The value's natural text form (see Value::String), or `def`.
  std::string GetString(std::string_view path, std::string_view def) const;
  // Each element's text form when the value is a list; otherwise `def`.
  std::vector<std::string> GetStringSlice(std::string_view path, std::vector<std::string> def) const;
  // The nested map when the value is a map with text keys; otherwise `def`.
  Map GetMap(std::string_view path, Map def) const;
  // GetString parsed as a base-10 integer; `def` when that fails (1.5, 8.0, true, 0x10).
  int64_t GetInt(std::string_view path, int64_t def) const;
  // GetInt; `def` when the result is outside 0..4294967295.
  uint32_t GetUint32(std::string_view path, uint32_t def) const;
  // GetString lowered: 1/t/true and y/yes are true, 0/f/false and n/no are false; else `def`.
  bool GetBool(std::string_view path, bool def) const;
  // GetString parsed as a duration ("300ms", "1m30s", a bare "0"); `def` when unset or not one.
  Duration GetDuration(std::string_view path, Duration def) const;

  // The current tree, unchanging for as long as the caller holds it.
  std::shared_ptr<const Map> Settings() const { return settings_.Load(); }
  std::string path() const;
  // Absolute paths of the files found by the last Load, sorted.
  std::vector<std::string> files() const;

 private:
  struct hupTask;

  Error loadLocked(const std::string& path);  // Must hold reloadLock.
  void runCallbacks();                         // Must hold reloadLock.
  bool reentered() const;

  Logger l_;
  PublishedPtr<Map> settings_;     // stored with reloadLock held
  PublishedPtr<Map> oldSettings_;  // stored with reloadLock held; null until the first reload

  std::mutex reloadLock;
  std::atomic<std::thread::id> reloadingThread_{};  // the thread holding reloadLock, if any

  mutable std::mutex metaMu_;
  std::string path_;                // guarded by metaMu_
  std::vector<std::string> files_;  // guarded by metaMu_

  std::mutex cbMu_;
  std::vector<std::function<void(C&)>> callbacks;  // guarded by cbMu_

  std::mutex hupMu_;
  std::vector<std::unique_ptr<hupTask>> hupTasks_;  // guarded by hupMu_; stopped in ~C
};

// Shared conversion for list and rule values: a boolean gives itself; the exact texts y and
// yes give true, n and no false; anything else nullopt. Case-sensitive, and the texts true and
// false are not accepted.
std::optional<bool> AsBool(const Value& v);

}  // namespace tovek::velmor::config
