/*
 * Translates the control-socket records to and from JSON, with one ToJSON and FromJSON pair per
 * struct that must agree on the key strings. Writers fill an ordered object, so the order of
 * statements is the order of keys, and nested records go through their own overloads. Readers pass
 * each key to a JsonReader together with the field to fill, and ask for its error once at the end.
 * Phases travel as text.
 */
#include "common/ipc.h"

namespace tovek::ipc {

std::string_view PhaseName(Phase p) {
  switch (p) {
    case Phase::LoggedOut: return "logged_out";
    case Phase::Disconnected: return "disconnected";
    case Phase::Connecting: return "connecting";
    case Phase::Connected: return "connected";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer.
  return "logged_out";
}

// Compares against PhaseName so the text is spelled in one place. A new phase needs adding to this
// list as well as to that switch. The match is exact: "Connected" and "" give nullopt.
std::optional<Phase> ParsePhase(std::string_view s) {
  for (Phase p : {Phase::LoggedOut, Phase::Disconnected, Phase::Connecting, Phase::Connected}) {
    if (PhaseName(p) == s) return p;
  }
  return std::nullopt;
}

OrderedJson ToJSON(const LoginRequest& v) {
  OrderedJson j = OrderedJson::object();
  j["server_url"] = v.ServerURL;
  j["oidc"] = api::ToJSON(v.OIDC);
  j["access_token"] = v.AccessToken;
  j["refresh_token"] = v.RefreshToken;
  j["id_token"] = v.IDToken;
  // Written even when the time is zero, unlike cert_expires in Status.
  j["expiry"] = FormatRFC3339(v.Expiry);
  return j;
}

OrderedJson ToJSON(const JoinRoomRequest& v) {
  OrderedJson j = OrderedJson::object();
  j["code"] = v.Code;
  return j;
}

OrderedJson ToJSON(const SetNameRequest& v) {
  OrderedJson j = OrderedJson::object();
  j["name"] = v.Name;
  return j;
}

OrderedJson ToJSON(const MTUWarning& v) {
  OrderedJson j = OrderedJson::object();
  j["path_mtu"] = v.PathMTU;
  j["largest"] = v.Largest;
  return j;
}

OrderedJson ToJSON(const PeerStatus& v) {
  OrderedJson j = OrderedJson::object();
  j["name"] = v.Name;
  j["user"] = v.User;
  j["overlay_ip"] = v.OverlayIP;
  j["online"] = v.Online;
  // Sent as a bare integer count, so 1.5 ms is 1500000. It is written even when zero, while the
  // empty texts below are left out.
  j["rtt"] = static_cast<int64_t>(v.RTT.count());
  if (!v.Path.empty()) j["path"] = v.Path;
  if (!v.Remote.empty()) j["remote"] = v.Remote;
  if (v.MTUWarning) j["mtu_warning"] = ToJSON(*v.MTUWarning);
  return j;
}

OrderedJson ToJSON(const Status& v) {
  OrderedJson j = OrderedJson::object();
  j["phase"] = PhaseName(v.Phase);
  if (!v.Error.empty()) j["error"] = v.Error;
  if (!v.ServerURL.empty()) j["server_url"] = v.ServerURL;
  if (!v.Name.empty()) j["name"] = v.Name;
  j["name_is_default"] = v.NameIsDefault;
  if (!v.User.empty()) j["user"] = v.User;
  if (!v.OverlayIP.empty()) j["overlay_ip"] = v.OverlayIP;
  if (!v.Network.empty()) j["network"] = v.Network;
  if (v.Room) j["room"] = api::ToJSON(*v.Room);
  if (!v.CertExpires.IsZero()) j["cert_expires"] = FormatRFC3339(v.CertExpires);
  // Starts as an array so that a status without peers still carries "peers": [] instead of lacking
  // the key.
  OrderedJson peers = OrderedJson::array();
  for (const auto& p : v.Peers) peers.push_back(ToJSON(p));
  j["peers"] = std::move(peers);
  j["broadcasts_forwarded"] = v.BroadcastsForwarded;
  return j;
}

Error FromJSON(const Json& j, LoginRequest& out) {
  JsonReader r(j, "LoginRequest");
  r.Str("server_url", out.ServerURL);
  r.Obj("oidc", out.OIDC);
  r.Str("access_token", out.AccessToken);
  r.Str("refresh_token", out.RefreshToken);
  r.Str("id_token", out.IDToken);
  r.Time("expiry", out.Expiry);
  return r.Err();
}

Error FromJSON(const Json& j, JoinRoomRequest& out) {
  JsonReader r(j, "JoinRoomRequest");
  r.Str("code", out.Code);
  return r.Err();
}

Error FromJSON(const Json& j, SetNameRequest& out) {
  JsonReader r(j, "SetNameRequest");
  r.Str("name", out.Name);
  return r.Err();
}

Error FromJSON(const Json& j, MTUWarning& out) {
  JsonReader r(j, "MTUWarning");
  r.Int("path_mtu", out.PathMTU);
  r.Int("largest", out.Largest);
  return r.Err();
}

Error FromJSON(const Json& j, PeerStatus& out) {
  JsonReader r(j, "PeerStatus");
  r.Str("name", out.Name);
  r.Str("user", out.User);
  r.Str("overlay_ip", out.OverlayIP);
  r.Bool("online", out.Online);
  // The reader fills an integer, not a Duration. The local starts from the present RTT, so writing
  // it back changes nothing if the reader leaves it alone.
  int64_t rtt = out.RTT.count();
  r.Int("rtt", rtt);
  out.RTT = Duration(rtt);
  r.Str("path", out.Path);
  r.Str("remote", out.Remote);
  r.Opt("mtu_warning", out.MTUWarning);
  return r.Err();
}

Error FromJSON(const Json& j, Status& out) {
  JsonReader r(j, "Status");
  std::string phase;
  r.Str("phase", phase);
  // Without a phase text out.Phase stays as it was: LoggedOut in a fresh Status, but the earlier
  // phase in one that is reused.
  if (!phase.empty()) {
    // A phase this build does not know reads as signed out rather than failing the whole status.
    out.Phase = ParsePhase(phase).value_or(Phase::LoggedOut);
  }
  r.Str("error", out.Error);
  r.Str("server_url", out.ServerURL);
  r.Str("name", out.Name);
  r.Bool("name_is_default", out.NameIsDefault);
  r.Str("user", out.User);
  r.Str("overlay_ip", out.OverlayIP);
  r.Str("network", out.Network);
  r.Opt("room", out.Room);
  r.Time("cert_expires", out.CertExpires);
  r.List("peers", out.Peers);
  r.UInt("broadcasts_forwarded", out.BroadcastsForwarded);
  return r.Err();
}

}  // namespace tovek::ipc
