// The service's persisted state: everything `tovekd` remembers across restarts, kept in
// "state.json" in the state directory. The `Daemon` owns the one in-memory copy and writes the
// whole file back after every change, under its `mu`.
#pragma once

#include <optional>
#include <string>

#include "common/api.h"
#include "common/error.h"

namespace tovek::tovekd {

inline constexpr std::string_view kStateFile = "state.json";

struct State {
  std::string ServerURL;
  std::string DeviceID;    // 32 lower-case hex digits
  std::string PrivateKey;  // PEM; made on the first enrollment
  std::optional<api::ClientConfig> OIDC;
  std::optional<api::OAuthToken> Token;  // absent: signed out
  std::string IDToken;
  std::optional<api::EnrollResponse> Enrollment;
  std::string Room;         // the room code the device wants to be in
  std::string DisplayName;  // empty: the host name is used

  // Writes state.json.tmp (mode 0600) in `dir` and renames it over state.json. The file holds the
  // private key and the refresh token, so it is never readable by others. Errors name the file.
  Error save(const std::string& dir) const;

  friend bool operator==(const State&, const State&) = default;
};

OrderedJson ToJSON(const State& v);
Error FromJSON(const Json& j, State& out);

// Reads state.json in `dir`. A missing file gives an empty state; a missing device ID is drawn
// from the system's random source. Read and decode errors are returned unchanged. Never writes.
Result<State> loadState(const std::string& dir);

// 16 random bytes as 32 lower-case hex digits.
Result<std::string> newDeviceID();

}  // namespace tovek::tovekd
