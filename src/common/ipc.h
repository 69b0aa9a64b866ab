// Records of the control socket between the desktop app and the service, shared by both
// programs: the phase text, the request bodies of the commands, and the status record with its
// peer entries. Same conventions as common/api.h: `ToJSON` writes keys in protocol order with
// the omission rules applied, `FromJSON` ignores unknown keys and reads missing ones as empty.
// Plain values; thread-safe as any value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/api.h"
#include "common/duration.h"
#include "common/rfc3339.h"

namespace tovek::ipc {

// Where the service listens when it makes its own socket (and where the app dials).
inline constexpr std::string_view kSocketDir = "/run/tovek";
inline constexpr std::string_view kSocketPath = "/run/tovek/tovekd.sock";

enum class Phase { LoggedOut, Disconnected, Connecting, Connected };

// "logged_out", "disconnected", "connecting", "connected".
std::string_view PhaseName(Phase p);
std::optional<Phase> ParsePhase(std::string_view s);

using api::CreateRoomRequest;
using api::RoomInfo;

struct LoginRequest {
  std::string ServerURL;
  api::ClientConfig OIDC;
  std::string AccessToken;
  std::string RefreshToken;
  std::string IDToken;
  Time Expiry;  // when the access token expires
  friend bool operator==(const LoginRequest&, const LoginRequest&) = default;
};

struct JoinRoomRequest {
  std::string Code;  // as the user typed it
  friend bool operator==(const JoinRoomRequest&, const JoinRoomRequest&) = default;
};

struct SetNameRequest {
  std::string Name;
  friend bool operator==(const SetNameRequest&, const SetNameRequest&) = default;
};

// The path to a peer carries smaller packets than may be sent to it: packets bigger than
// `PathMTU` leave as fragments, which are easily lost.
struct MTUWarning {
  int PathMTU = 0;  // "path_mtu": the biggest overlay packet that crosses the path whole
  int Largest = 0;  // "largest": the biggest overlay packet that may be sent to the peer
  friend bool operator==(const MTUWarning&, const MTUWarning&) = default;
};

struct PeerStatus {
  std::string Name;
  std::string User;
  std::string OverlayIP;
  bool Online = false;
  Duration RTT{0};     // "rtt" in integer nanoseconds
  std::string Path;    // "direct", "relay" or empty
  std::string Remote;  // with "direct": the underlay address and port
  // "mtu_warning", omitted when absent (an app that does not know it ignores it).
  std::optional<ipc::MTUWarning> MTUWarning;
  friend bool operator==(const PeerStatus&, const PeerStatus&) = default;
};

struct Status {
  ipc::Phase Phase = ipc::Phase::LoggedOut;
  std::string Error;
  std::string ServerURL;
  std::string Name;
  bool NameIsDefault = false;
  std::string User;
  std::string OverlayIP;
  std::string Network;
  std::optional<RoomInfo> Room;
  Time CertExpires;  // zero: omitted
  std::vector<PeerStatus> Peers;
  uint64_t BroadcastsForwarded = 0;
  friend bool operator==(const Status&, const Status&) = default;
};

OrderedJson ToJSON(const LoginRequest& v);
OrderedJson ToJSON(const JoinRoomRequest& v);
OrderedJson ToJSON(const SetNameRequest& v);
OrderedJson ToJSON(const MTUWarning& v);
OrderedJson ToJSON(const PeerStatus& v);
OrderedJson ToJSON(const Status& v);

Error FromJSON(const Json& j, LoginRequest& out);
Error FromJSON(const Json& j, JoinRoomRequest& out);
Error FromJSON(const Json& j, SetNameRequest& out);
Error FromJSON(const Json& j, MTUWarning& out);
Error FromJSON(const Json& j, PeerStatus& out);
Error FromJSON(const Json& j, Status& out);

}  // namespace tovek::ipc
