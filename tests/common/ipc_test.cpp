/*
 * Pins the JSON records exchanged with the service: which keys are written, in what order, and
 * what a reader tolerates. Status and its peers are compared as whole texts and decoded back, and
 * the request bodies and phase names follow. Tolerance of unknown keys and phases is tested
 * because the two ends may differ in age.
 */
#include "common/ipc.h"

#include <gtest/gtest.h>

namespace tovek::ipc {
namespace {

using namespace std::chrono_literals;

// Empty texts, an absent room and an unset certificate time drop their keys, but an empty peers
// list and a zero counter are still written.
TEST(IpcRecords, SignedOutStatusHasOnlyTheAlwaysWrittenKeys) {
  Status s;
  s.Phase = Phase::LoggedOut;
  s.Name = "vm";
  s.NameIsDefault = true;
  EXPECT_EQ(MarshalJSON(ToJSON(s)),
            R"({"phase":"logged_out","name":"vm","name_is_default":true,"peers":[],"broadcasts_forwarded":0})");
}

TEST(IpcRecords, FullStatusKeepsKeyOrderAndRoundTrips) {
  Status s;
  s.Phase = Phase::Connected;
  s.Error = "room K7QM-X2PA has closed";
  s.ServerURL = "https://coord.example";
  s.Name = "Alice";
  s.User = "alice";
  s.OverlayIP = "100.64.0.7";
  s.Network = "100.64.0.0/10";
  s.Room = RoomInfo{"K7QM-X2PA", "Fri"};
  s.CertExpires = Time::FromUnix(1797398184, 0);
  // An rtt is written in nanoseconds, so 1500us becomes 1500000. The second peer shows that empty
  // path and remote are dropped, while online false and rtt 0 stay.
  s.Peers = {{"Bob", "bob", "100.64.0.8", true, 1500us, "direct", "203.0.113.9:4242", std::nullopt},
             {"Cy", "cy", "100.64.0.9", false, 0ns, "", "", std::nullopt}};
  // This is 2^64 - 1. A detour through a double, exact only up to 2^53, would change its digits.
  s.BroadcastsForwarded = 18446744073709551615ull;
  std::string text = MarshalJSON(ToJSON(s));
  EXPECT_EQ(text,
            R"({"phase":"connected","error":"room K7QM-X2PA has closed","server_url":"https://coord.example",)"
            R"("name":"Alice","name_is_default":false,"user":"alice","overlay_ip":"100.64.0.7",)"
            R"("network":"100.64.0.0/10","room":{"code":"K7QM-X2PA","name":"Fri"},)"
            R"("cert_expires":"2026-12-16T05:16:24Z",)"
            R"("peers":[{"name":"Bob","user":"bob","overlay_ip":"100.64.0.8","online":true,"rtt":1500000,)"
            R"("path":"direct","remote":"203.0.113.9:4242"},)"
            R"({"name":"Cy","user":"cy","overlay_ip":"100.64.0.9","online":false,"rtt":0}],)"
            R"("broadcasts_forwarded":18446744073709551615})");
  Status back;
  ASSERT_FALSE(UnmarshalJSON(text, back));
  EXPECT_EQ(back, s);
}

TEST(IpcRecords, APeerWhosePathIsTooNarrowCarriesTheWarningAfterItsOtherKeys) {
  // The largest of these fields, the warning, is itself a nested object, and it is dropped as a
  // whole when absent, as in the full status above.
  PeerStatus p{"Bob", "bob", "100.64.0.8", true, 1500us, "direct", "203.0.113.9:4242", MTUWarning{1140, 1300}};
  std::string text = MarshalJSON(ToJSON(p));
  EXPECT_EQ(text, R"({"name":"Bob","user":"bob","overlay_ip":"100.64.0.8","online":true,"rtt":1500000,)"
                  R"("path":"direct","remote":"203.0.113.9:4242","mtu_warning":{"path_mtu":1140,"largest":1300}})");
  PeerStatus back;
  ASSERT_FALSE(UnmarshalJSON(text, back));
  EXPECT_EQ(back, p);

  // A reader ignores what it does not know, inside the warning too, as an app older than the
  // warning ignores the whole key; a null warning is none.
  struct Case {
    const char* json;
    // Both a null and a missing mtu_warning have to give nullopt, not a warning filled with zeros.
    std::optional<MTUWarning> want;
  };
  const Case cases[] = {
      {R"({"name":"Bob","mtu_warning":{"path_mtu":1140,"largest":1300,"hint":"x"},"later":[1]})", MTUWarning{1140, 1300}},
      {R"({"name":"Bob","mtu_warning":null})", std::nullopt},
      {R"({"name":"Bob"})", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    PeerStatus got;
    ASSERT_FALSE(UnmarshalJSON(c.json, got));
    EXPECT_EQ(got.Name, "Bob");
    EXPECT_EQ(got.MTUWarning, c.want);
  }
  // Only the failure is checked; what the reused record holds afterwards is left open.
  EXPECT_TRUE(UnmarshalJSON(R"({"mtu_warning":{"path_mtu":"1140"}})", back)) << "a wrong type is an error";
}

// The nested oidc object follows the same rule as a ClientConfig on its own, so its zero
// redirect_port is left out. The expiry keeps both its half second and its +01:00 offset.
TEST(IpcRecords, RequestBodiesRoundTrip) {
  LoginRequest l{"https://coord.example", {"https://id.example", "app", {"openid"}, 0}, "at", "rt", "id.jwt",
                 *ParseRFC3339("2026-12-16T07:00:00.5+01:00")};
  std::string text = MarshalJSON(ToJSON(l));
  EXPECT_EQ(text,
            R"({"server_url":"https://coord.example","oidc":{"issuer":"https://id.example","client_id":"app",)"
            R"("scopes":["openid"]},"access_token":"at","refresh_token":"rt","id_token":"id.jwt",)"
            R"("expiry":"2026-12-16T07:00:00.5+01:00"})");
  LoginRequest lb;
  ASSERT_FALSE(UnmarshalJSON(text, lb));
  EXPECT_EQ(lb, l);

  JoinRoomRequest j;
  ASSERT_FALSE(UnmarshalJSON(R"({"code":"k7qm x2pa","x":1})", j));
  // Decoding leaves the code exactly as typed, in lower case and with its space; any tidying has
  // to happen elsewhere.
  EXPECT_EQ(j.Code, "k7qm x2pa");
  SetNameRequest n;
  EXPECT_TRUE(UnmarshalJSON(R"({"name":["x"]})", n));
}

// Names are checked in both directions, since PhaseName and ParsePhase have to agree for a status
// to survive the trip.
TEST(IpcRecords, PhasesHaveTheirProtocolNames) {
  struct Case { Phase p; const char* name; };
  const Case cases[] = {{Phase::LoggedOut, "logged_out"},
                        {Phase::Disconnected, "disconnected"},
                        {Phase::Connecting, "connecting"},
                        {Phase::Connected, "connected"}};
  for (const auto& c : cases) {
    EXPECT_EQ(PhaseName(c.p), c.name);
    EXPECT_EQ(ParsePhase(c.name), c.p);
  }
  EXPECT_FALSE(ParsePhase("asleep"));
  // A status from a newer service with an unknown phase still decodes.
  Status s;
  // Only the name is checked after this, so the phase that results from an unknown name is not
  // pinned.
  ASSERT_FALSE(UnmarshalJSON(R"({"phase":"asleep","name":"x"})", s));
  EXPECT_EQ(s.Name, "x");
}

}  // namespace
}  // namespace tovek::ipc
