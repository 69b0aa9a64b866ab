// The service's persisted state: everything `tovekd` remembers across restarts, kept in
// "state.json" in the state directory. The `Daemon` owns the one in-memory copy; it writes a
// changed copy to disk first and adopts it only once the write succeeded (daemon.h).
#pragma once

#include <optional>
#include <string>

#include "common/api.h"
#include "common/error.h"
#include "common/secret.h"

namespace tovek::tovekd {

inline constexpr std::string_view kStateFile = "state.json";

struct State {
  std::string ServerURL;
  std::string DeviceID;    // 32 lower-case hex digits
  SecretBytes PrivateKey;  // PEM text; made on the first enrollment; wiped when dropped
  std::optional<api::ClientConfig> OIDC;
  std::optional<api::OAuthToken> Token;  // absent: signed out
  std::string IDToken;
  std::optional<api::EnrollResponse> Enrollment;
  std::string Room;         // the room code the device wants to be in
  std::string DisplayName;  // empty: the host name is used

  // Writes state.json.tmp (mode 0600, a fresh file: a stale one is removed first, a symlink is
  // never followed) in `dir`, syncs it, renames it over state.json and syncs the directory. The
  // file holds the private key and the refresh token, so it is never readable by others. Errors
  // name the file. `dir` must pass openStateDir. `*replaced` (when given) tells whether the
  // rename happened: a failure after it (the directory sync) leaves the new content in place.
  Error save(const std::string& dir, bool* replaced = nullptr) const;

  // The private key's PEM text, viewed in place.
  std::string_view privateKeyPEM() const {
    return {reinterpret_cast<const char*>(PrivateKey.data()), PrivateKey.size()};
  }
  void setPrivateKeyPEM(std::string_view pem) {
    PrivateKey = SecretBytes(std::span(reinterpret_cast<const uint8_t*>(pem.data()), pem.size()));
  }

  friend bool operator==(const State& a, const State& b);
};

OrderedJson ToJSON(const State& v);
Error FromJSON(const Json& j, State& out);

// Reads state.json in `dir`. A missing file gives an empty state; a missing device ID is drawn
// from the system's random source. Read and decode errors are returned unchanged, and so is
// anything but white space after the JSON object. Never writes.
Result<State> loadState(const std::string& dir);

// Opens the state directory (O_DIRECTORY, O_NOFOLLOW) and checks that it belongs to this
// process's user: the service runs as root and must not write its secrets where another user
// can swap files. "state directory <dir> is a symlink" / "... is owned by uid N". Returns the
// open descriptor; the caller closes it.
Result<int> openStateDir(const std::string& dir);

// 16 random bytes as 32 lower-case hex digits.
Result<std::string> newDeviceID();

}  // namespace tovek::tovekd
