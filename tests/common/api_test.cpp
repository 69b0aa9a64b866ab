/*
 * Pins the JSON text of the API records in both directions: the exact bytes that ToJSON and
 * MarshalJSON give, and what UnmarshalJSON fills in, ignores or refuses. Written text is compared
 * as whole strings, so key order, omitted keys and escapes are part of the contract. The writing
 * and round trip tests share one filled-in enrollment; otherwise the tests build their own records
 * and do not depend on their order.
 */
#include "common/api.h"

#include <gtest/gtest.h>

namespace tovek {
namespace {

using namespace api;

// The writing test spells this record out as JSON, so a changed value here needs the same change
// there.
EnrollResponse fullEnrollment() {
  EnrollResponse e;
  e.Name = "vm-1";
  e.User = "alice@example.com";
  e.DeviceName = "Alice";
  e.Certificate = "-----BEGIN VELMOR CERTIFICATE-----\nAAAA\n-----END VELMOR CERTIFICATE-----\n";
  e.CA = "ca";
  e.Network = "100.64.0.0/10";
  e.OverlayIP = "100.64.0.7";
  e.Lighthouses = {{"100.64.0.1", {"203.0.113.5:4242", "[2001:db8::1]:4242"}}};
  e.Relays = {"100.64.0.1"};
  e.Room = RoomInfo{"K7QM-X2PA", "Friday games"};
  // The result is dereferenced unchecked, so the literal has to parse. Its +01:00 is the 3600
  // seconds that the round trip test expects from Offset().
  e.IssuedAt = *ParseRFC3339("2026-12-16T06:00:00+01:00");
  e.ExpiresAt = *ParseRFC3339("2026-12-17T05:00:00.25Z");
  return e;
}

TEST(ApiRecords, WriteKeysInWireOrderWithOmissions) {
  struct Case { OrderedJson got; const char* want; };
  EnrollResponse bare;
  const Case cases[] = {
      {ToJSON(ClientConfig{"https://id.example", "app", {"openid", "offline_access"}, 0}),
       R"({"issuer":"https://id.example","client_id":"app","scopes":["openid","offline_access"]})"},
      {ToJSON(ClientConfig{"i", "c", {}, 8400}), R"({"issuer":"i","client_id":"c","scopes":[],"redirect_port":8400})"},
      {ToJSON(EnrollRequest{"d", "n", "k", ""}), R"({"device_id":"d","device_name":"n","public_key":"k"})"},
      {ToJSON(EnrollRequest{"d", "n", "k", "K7QM-X2PA"}),
       R"({"device_id":"d","device_name":"n","public_key":"k","room":"K7QM-X2PA"})"},
      {ToJSON(fullEnrollment()),
       R"({"name":"vm-1","user":"alice@example.com","device_name":"Alice",)"
       R"("certificate":"-----BEGIN VELMOR CERTIFICATE-----\nAAAA\n-----END VELMOR CERTIFICATE-----\n","ca":"ca",)"
       R"("network":"100.64.0.0/10","overlay_ip":"100.64.0.7",)"
       R"("lighthouses":[{"overlay_ip":"100.64.0.1","endpoints":["203.0.113.5:4242","[2001:db8::1]:4242"]}],)"
       R"("relays":["100.64.0.1"],"room":{"code":"K7QM-X2PA","name":"Friday games"},)"
       R"("issued_at":"2026-12-16T06:00:00+01:00","expires_at":"2026-12-17T05:00:00.25Z"})"},
      {ToJSON(bare),
       R"({"name":"","user":"","device_name":"","certificate":"","ca":"","network":"","overlay_ip":"",)"
       R"("lighthouses":[],"relays":[],"issued_at":"0001-01-01T00:00:00Z","expires_at":"0001-01-01T00:00:00Z"})"},
      {ToJSON(PeersResponse{std::nullopt, {{"a", "u", "100.64.0.2"}}}),
       R"({"peers":[{"name":"a","user":"u","overlay_ip":"100.64.0.2"}]})"},
      {ToJSON(OAuthToken{"at", "", "", Time(), 0}), R"({"access_token":"at","expiry":"0001-01-01T00:00:00Z"})"},
      {ToJSON(OAuthToken{"at", "Bearer", "rt", Time::FromUnix(1, 0), 3600}),
       R"({"access_token":"at","token_type":"Bearer","refresh_token":"rt","expiry":"1970-01-01T00:00:01Z","expires_in":3600})"},
      {ToJSON(ErrorBody{"room <K7QM> & co"}), R"({"error":"room \u003cK7QM\u003e \u0026 co"})"},
      {ToJSON(CreateRoomRequest{"bad \xFF byte\xE2\x80\xA8"}), "{\"name\":\"bad \xEF\xBF\xBD byte\\u2028\"}"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    EXPECT_EQ(MarshalJSON(cases[i].got), cases[i].want);
  }
}

TEST(ApiRecords, RoundTripThroughText) {
  EnrollResponse e = fullEnrollment();
  EnrollResponse back;
  // A set Error converts to true, so ASSERT_FALSE here means that decoding succeeded.
  ASSERT_FALSE(UnmarshalJSON(MarshalJSON(ToJSON(e)), back));
  EXPECT_EQ(back, e);
  EXPECT_EQ(back.IssuedAt.Offset(), 3600);  // the zone comes back as it was written
  // Writing the decoded record again has to give the same text, which holds the offset and the
  // fraction of a second to their written form whatever operator== compares.
  EXPECT_EQ(MarshalJSON(ToJSON(back)), MarshalJSON(ToJSON(e)));

  // This room has an empty name but is present, so it has to come back as a room and not as
  // nullopt.
  PeersResponse p{RoomInfo{"K7QM-X2PA", ""}, {{"a", "b", "c"}, {"d", "e", "f"}}};
  PeersResponse pb;
  ASSERT_FALSE(UnmarshalJSON(MarshalJSON(ToJSON(p)), pb));
  EXPECT_EQ(pb, p);
}

TEST(ApiRecords, ReadersForgiveMissingUnknownAndNull) {
  ClientConfig c;
  // On a fresh record null and a missing key end alike: client_id is absent, scopes and
  // redirect_port are null, and all three keep their empty defaults.
  ASSERT_FALSE(UnmarshalJSON(R"({"issuer":"i","extra":{"deep":[1,2]},"scopes":null,"redirect_port":null})", c));
  EXPECT_EQ(c, (ClientConfig{"i", "", {}, 0}));

  EnrollResponse e;
  ASSERT_FALSE(UnmarshalJSON(R"({"overlay_ip":"100.64.0.9","room":null,"lighthouses":[{"overlay_ip":"x"}]})", e));
  EXPECT_EQ(e.OverlayIP, "100.64.0.9");
  EXPECT_FALSE(e.Room);
  // This is an ASSERT because the next check indexes the first element.
  ASSERT_EQ(e.Lighthouses.size(), 1u);
  EXPECT_TRUE(e.Lighthouses[0].Endpoints.empty());
  EXPECT_TRUE(e.ExpiresAt.IsZero());

  // A whole null value decodes to nothing; trailing text after the first value is not read.
  RoomInfo r{"keep", "me"};
  ASSERT_FALSE(UnmarshalJSON("null", r));
  EXPECT_EQ(r, (RoomInfo{"keep", "me"}));
  // The record is reused and still holds "keep" from before, so finding "A" shows that the object
  // was decoded although junk follows it.
  ASSERT_FALSE(UnmarshalJSON(R"({"code":"A"} trailing junk)", r));
  EXPECT_EQ(r.Code, "A");
}

// The message names the JSON kind found, the record and key, and the type wanted. A bad array
// element is reported under the array's key with the element's type, and a wrong top-level value
// has neither key nor type. 99999999999 is a whole number but beyond 32 bits, and gets the same
// message as 1.5.
TEST(ApiRecords, ReadersRefuseWrongTypes) {
  struct Case { const char* text; const char* msg; };
  const Case cases[] = {
      {R"({"issuer":5})", "json: cannot unmarshal number into ClientConfig.issuer of type string"},
      {R"({"redirect_port":"80"})", "json: cannot unmarshal string into ClientConfig.redirect_port of type int"},
      {R"({"redirect_port":1.5})", "json: cannot unmarshal number into ClientConfig.redirect_port of type int"},
      {R"({"redirect_port":99999999999})", "json: cannot unmarshal number into ClientConfig.redirect_port of type int"},
      {R"({"scopes":"openid"})", "json: cannot unmarshal string into ClientConfig.scopes of type array"},
      {R"({"scopes":[1]})", "json: cannot unmarshal number into ClientConfig.scopes of type string"},
      {R"(["issuer"])", "json: cannot unmarshal array into ClientConfig"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    ClientConfig c;
    Error e = UnmarshalJSON(cases[i].text, c);
    // An empty Error has an empty message, so a text that was wrongly accepted fails here as well.
    EXPECT_EQ(e.Message(), cases[i].msg);
  }
  EnrollResponse e;
  // rfind with position 0 can match only at the start, so this is a prefix test; the wording after
  // the colon is left open.
  EXPECT_EQ(UnmarshalJSON(R"({"expires_at":"tomorrow"})", e).Message().rfind("parsing time \"tomorrow\": ", 0), 0u);
  // Nothing, blanks, a cut-off object, a missing value and a cut-off literal must all fail; their
  // messages are not pinned.
  for (const char* bad : {"", "   ", "{", "{\"a\":}", "nul"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(UnmarshalJSON(bad, e));
  }
}

}  // namespace
}  // namespace tovek
