// The engine document from enrollments: rendered, loaded into the engine's configuration store,
// and compared as a tree; the listen errors; stable rendering for reloads; and texts from the
// server that must stay texts.
#include "tovekd/mesh/velmor_options.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "velmor/config/config.h"

namespace tovek::velmor::config {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to live in Value's own
// namespace. With it, a failed comparison of two trees prints their String() text instead of raw
// bytes.
void PrintTo(const Value& v, std::ostream* os) { *os << v.String(); }
}  // namespace tovek::velmor::config

namespace tovek::tovekd::mesh {
namespace {

using velmor::config::Value;
using json = nlohmann::json;

// The store's value for a JSON literal: objects are maps, arrays lists, numbers integers.
Value fromJSON(const json& j) {
  switch (j.type()) {
    case json::value_t::boolean:
      return Value::Bool(j.get<bool>());
    // nlohmann tags a C++ int literal as signed and a parsed non-negative number as unsigned. Both
    // become Int, so the comparison does not depend on how a number was written.
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return Value::Int(j.get<int64_t>());
    case json::value_t::string:
      return Value::String(j.get<std::string>());
    case json::value_t::array: {
      velmor::config::List l;
      for (const auto& e : j) l.push_back(fromJSON(e));
      return Value::FromList(std::move(l));
    }
    case json::value_t::object: {
      velmor::config::Map m;
      for (const auto& [k, v] : j.items()) m.emplace(k, fromJSON(v));
      return Value::FromMap(std::move(m));
    }
    // Null and floating-point literals end up here as a default Value; neither occurs in the
    // expected trees.
    default:
      return Value();
  }
}

// The texts span several lines and end in a newline, and the tests compare them whole, so a
// rendering that folded lines or lost the last newline would show.
const char* kCA = "-----BEGIN VELMOR CERTIFICATE V2-----\nY2E=\n-----END VELMOR CERTIFICATE V2-----\n";
const char* kCert = "-----BEGIN VELMOR CERTIFICATE V2-----\nbm9kZQ==\n-----END VELMOR CERTIFICATE V2-----\n";
const char* kKey = "-----BEGIN VELMOR X25519 PRIVATE KEY-----\nAAAA\n-----END VELMOR X25519 PRIVATE KEY-----\n";

// Room and Relays stay unset, which is why baseTree() has empty firewall and relay lists. A value
// changed here has to change in baseTree() as well.
api::EnrollResponse enrollment() {
  api::EnrollResponse e;
  e.Name = "alice-laptop";
  e.Certificate = kCert;
  e.CA = kCA;
  e.Network = "10.42.0.0/16";
  e.OverlayIP = "10.42.0.7";
  e.Lighthouses = {{"10.42.0.1", {"203.0.113.5:4242"}}};
  return e;
}

// The document for enrollment() with no room: every fixed value of the tree.
json baseTree() {
  return {
      {"pki", {{"ca", kCA}, {"cert", kCert}, {"key", kKey}}},
      {"static_host_map", {{"10.42.0.1", {"203.0.113.5:4242"}}}},
      {"lighthouse", {{"am_lighthouse", false}, {"interval", 60}, {"hosts", {"10.42.0.1"}}}},
      {"listen", {{"host", "0.0.0.0"}, {"port", 0}}},
      {"punchy", {{"punch", true}, {"respond", true}}},
      {"relay", {{"am_relay", false}, {"use_relays", true}, {"relays", json::array()}}},
      {"tun",
       {{"disabled", false}, {"dev", "tovek0"}, {"mtu", 1300}, {"drop_local_broadcast", false},
        {"drop_multicast", false}, {"mode", "tap"}}},
      {"routines", 1},
      {"firewall", {{"outbound", json::array()}, {"inbound", json::array()}}},
      {"logging", {{"level", "info"}}},
  };
}

// Renders, loads into the store, and returns the store's tree.
Value load(const Options& o, velmor::config::C& c) {
  // GoogleTest's ASSERT macros return void and cannot be used in a function with a result.
  // Failures are therefore recorded with EXPECT, and a failed rendering returns a default Value.
  auto doc = o.YAML();
  EXPECT_TRUE(doc) << doc.error().Message();
  if (!doc) return Value();
  auto err = c.LoadString(*doc);
  EXPECT_FALSE(err) << err.Message() << "\n" << *doc;
  return Value::FromMap(*c.Settings());
}

// Each case changes the enrollment before meshOptions, the options after it, and the expected tree
// to match. A null function leaves its part alone, so an all-null case expects exactly baseTree().
TEST(VelmorOptions, DocumentTreeForEnrollments) {
  struct Case {
    const char* what;
    std::function<void(api::EnrollResponse&)> enroll;
    std::function<void(Options&)> options;  // after meshOptions
    std::function<void(json&)> want;
  };
  // A list holding one rule object with three keys. The group is "room-" followed by the room
  // code.
  const json roomRule = json::array({{{"port", "any"}, {"proto", "any"}, {"group", "room-K7QM-X2PA"}}});
  const Case cases[] = {
      {"no room", nullptr, nullptr, nullptr},
      {"room",
       [](api::EnrollResponse& e) { e.Room = api::RoomInfo{"K7QM-X2PA", "Friday"}; }, nullptr,
       [&](json& t) { t["firewall"] = {{"inbound", roomRule}, {"outbound", roomRule}}; }},
      {"two lighthouses and relays, in enrollment order",
       [](api::EnrollResponse& e) {
         e.Room = api::RoomInfo{"K7QM-X2PA", ""};
         e.Lighthouses = {{"10.42.0.9", {"198.51.100.1:4242", "[2001:db8::1]:4242"}},
                          {"10.42.0.1", {"203.0.113.5:4242"}}};
         // One relay is also a lighthouse and the other is not, so the relay list cannot pass by
         // being taken from the lighthouses.
         e.Relays = {"10.42.0.9", "10.42.0.2"};
       },
       nullptr,
       [&](json& t) {
         t["static_host_map"] = {{"10.42.0.9", {"198.51.100.1:4242", "[2001:db8::1]:4242"}},
                                 {"10.42.0.1", {"203.0.113.5:4242"}}};
         t["lighthouse"]["hosts"] = {"10.42.0.9", "10.42.0.1"};
         t["relay"]["relays"] = {"10.42.0.9", "10.42.0.2"};
         t["firewall"] = {{"inbound", roomRule}, {"outbound", roomRule}};
       }},
      {"a later lighthouse with the same address replaces the earlier one",
       [](api::EnrollResponse& e) {
         e.Lighthouses = {{"10.42.0.1", {"192.0.2.1:1"}}, {"10.42.0.1", {"192.0.2.2:2"}}};
       },
       nullptr,
       [](json& t) {
         t["static_host_map"] = {{"10.42.0.1", {"192.0.2.2:2"}}};
         // Only the map merges duplicates. The hosts list gets one entry per lighthouse, so the
         // shared address appears twice.
         t["lighthouse"]["hosts"] = {"10.42.0.1", "10.42.0.1"};
       }},
      {"no lighthouses",
       [](api::EnrollResponse& e) { e.Lighthouses.clear(); }, nullptr,
       [](json& t) {
         // With nothing to list, both keys must still be there, as an empty map and an empty list.
         t["static_host_map"] = json::object();
         t["lighthouse"]["hosts"] = json::array();
       }},
      {"a room with an empty code is no room",
       [](api::EnrollResponse& e) { e.Room = api::RoomInfo{"", "x"}; }, nullptr, nullptr},
      {"lighthouse: no hosts, no relays key",
       [](api::EnrollResponse& e) { e.Relays = {"10.42.0.2"}; },
       [](Options& o) {
         // Both flags are on, so the case does not tell which of them drops the relays key.
         // static_host_map keeps its entry even though the hosts list becomes empty.
         o.AmLighthouse = true;
         o.AmRelay = true;
       },
       [](json& t) {
         t["lighthouse"]["am_lighthouse"] = true;
         t["lighthouse"]["hosts"] = json::array();
         // The key itself must be absent; the empty list that baseTree() puts there would not
         // compare equal.
         t["relay"].erase("relays");
         t["relay"]["am_relay"] = true;
       }},
      {"open firewall wins over the group, other listen and device",
       [](api::EnrollResponse& e) { e.Room = api::RoomInfo{"K7QM-X2PA", ""}; },
       [](Options& o) {
         o.OpenFirewall = true;
         // The brackets only separate the IPv6 host from the port: the document gets host "::"
         // without them and port 4242 as an integer.
         o.Listen = "[::]:4242";
         o.Dev = "tovek9";
         o.TunDisabled = true;
       },
       [](json& t) {
         const json open = json::array({{{"port", "any"}, {"proto", "any"}, {"host", "any"}}});
         t["firewall"] = {{"inbound", open}, {"outbound", open}};
         t["listen"] = {{"host", "::"}, {"port", 4242}};
         t["tun"]["dev"] = "tovek9";
         t["tun"]["disabled"] = true;
       }},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1 << ": " << cases[i].what);
    api::EnrollResponse e = enrollment();
    if (cases[i].enroll) cases[i].enroll(e);
    Options o = meshOptions(e, kKey);
    if (cases[i].options) cases[i].options(o);
    json want = baseTree();
    if (cases[i].want) cases[i].want(want);
    // A new store for each case, so that no key from the previous document can survive into the
    // comparison.
    velmor::config::C c{Logger()};
    EXPECT_EQ(load(o, c), fromJSON(want)) << o.YAML().value();
  }
}

// The engine reads the document through the store's getters; spot-check the typed reads.
TEST(VelmorOptions, StoreReadsTheDocument) {
  api::EnrollResponse e = enrollment();
  e.Room = api::RoomInfo{"K7QM-X2PA", ""};
  e.Relays = {"10.42.0.2"};
  Options o = meshOptions(e, kKey);
  velmor::config::C c{Logger()};
  load(o, c);
  // The fallbacks differ from the expected values, so a missing key cannot pass: listen.port would
  // read -1 instead of 0, and am_lighthouse true instead of false.
  EXPECT_EQ(c.GetString("pki.key", ""), kKey);
  EXPECT_EQ(c.GetString("pki.ca", ""), kCA);
  EXPECT_EQ(c.GetInt("listen.port", -1), 0);
  EXPECT_EQ(c.GetString("listen.host", ""), "0.0.0.0");
  EXPECT_EQ(c.GetInt("tun.mtu", 0), 1300);
  EXPECT_EQ(c.GetInt("routines", 0), 1);
  EXPECT_EQ(c.GetInt("lighthouse.interval", 0), 60);
  EXPECT_FALSE(c.GetBool("lighthouse.am_lighthouse", true));
  EXPECT_TRUE(c.GetBool("punchy.punch", false));
  EXPECT_EQ(c.GetStringSlice("lighthouse.hosts", {}), std::vector<std::string>{"10.42.0.1"});
  EXPECT_EQ(c.GetStringSlice("relay.relays", {}), std::vector<std::string>{"10.42.0.2"});
  auto shm = c.GetMap("static_host_map", {});
  ASSERT_EQ(shm.count("10.42.0.1"), 1u);
  // The endpoints form a list, and the square brackets come from printing that list, not from the
  // address.
  EXPECT_EQ(shm.at("10.42.0.1").String(), "[203.0.113.5:4242]");
}

TEST(VelmorOptions, ListenErrors) {
  struct Case {
    std::string listen;
    std::string want;
  };
  const Case cases[] = {
      {"0.0.0.0", "listen \"0.0.0.0\": address 0.0.0.0: missing port in address"},
      {"::1:4242", "listen \"::1:4242\": address ::1:4242: too many colons in address"},
      {"[::1", "listen \"[::1\": address [::1: missing ']' in address"},
      {"0.0.0.0:http", "listen port \"http\": parsing \"http\": invalid syntax"},
      {"0.0.0.0:", "listen port \"\": parsing \"\": invalid syntax"},
      {"0.0.0.0:99999999999999999999", "listen port \"99999999999999999999\": parsing \"99999999999999999999\": "
                                       "value out of range"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(testing::Message() << "case " << i + 1);
    Options o = meshOptions(enrollment(), kKey);
    o.Listen = cases[i].listen;
    // meshOptions does not see the changed Listen; the text is parsed while rendering, so the
    // error comes out of YAML().
    auto doc = o.YAML();
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().Message(), cases[i].want);
  }
}

TEST(VelmorOptions, SameOptionsRenderTheSameTextAndReloadChangesNothing) {
  api::EnrollResponse e = enrollment();
  e.Room = api::RoomInfo{"K7QM-X2PA", ""};
  // A second lighthouse gives static_host_map two keys, so an unstable key order could show up in
  // the text.
  e.Lighthouses.push_back({"10.42.0.3", {"192.0.2.9:4242"}});
  Options o = meshOptions(e, kKey);
  auto a = o.YAML();
  // Built from the enrollment again, so the conversion has to be repeatable as well as the
  // rendering.
  auto b = meshOptions(e, kKey).YAML();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);

  velmor::config::C c{Logger()};
  // The load sets the baseline that the reload is compared with, so it has to come first.
  ASSERT_FALSE(c.LoadString(*a));
  ASSERT_FALSE(c.ReloadConfigString(*b));
  EXPECT_FALSE(c.HasChanged(""));

  // A room switch changes the firewall and nothing else.
  e.Room = api::RoomInfo{"ABCD-EFGH", ""};
  auto switched = meshOptions(e, kKey).YAML();
  ASSERT_TRUE(switched);
  ASSERT_FALSE(c.ReloadConfigString(*switched));
  EXPECT_TRUE(c.HasChanged("firewall"));
  for (const char* k : {"pki", "lighthouse", "static_host_map", "relay", "tun", "listen"}) {
    EXPECT_FALSE(c.HasChanged(k)) << k;
  }
}

// Texts come from the coordination server: whatever they hold, they stay the same texts and
// cannot add keys or change the document's shape.
TEST(VelmorOptions, ServerTextsStayTexts) {
  // Unquoted, the first ones would read as booleans, nulls or numbers, and the next as YAML
  // syntax: list, mapping, comment, anchor, alias, tag. The rest test quotes, escapes, line
  // breaks, outer spaces, non-ASCII letters and the empty text.
  const std::vector<std::string> texts = {
      "yes", "true", "null", "~", "123", "0x10", "1e3", "- item", "a: b", "{x: 1}", "[1]", "#c", "&a", "*a", "!t",
      "'q'", "\"dq\"", "back\\slash", "line\nbreak", "tab\tx", "  padded  ", "ünïcode ✓", "",
  };
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(testing::Message() << "text " << i + 1 << ": " << json(texts[i]).dump());
    api::EnrollResponse e = enrollment();
    e.Room = api::RoomInfo{texts[i], ""};
    e.CA = texts[i];
    // The text serves as both map key and endpoint. For the empty text the key becomes "x", while
    // the endpoint stays empty.
    e.Lighthouses = {{texts[i].empty() ? "x" : texts[i], {texts[i]}}};
    e.Relays = {texts[i]};
    Options o = meshOptions(e, texts[i]);
    velmor::config::C c{Logger()};
    Value tree = load(o, c);
    ASSERT_TRUE(tree.IsMap());
    // A text that broke out of its value could add a top-level key, so the count must stay at the
    // ten of baseTree().
    EXPECT_EQ(tree.AsMap().size(), baseTree().size());
    // The "<unset>" fallback tells an empty text that was stored from a key that is missing.
    EXPECT_EQ(c.GetString("pki.ca", "<unset>"), texts[i]);
    EXPECT_EQ(c.GetString("pki.key", "<unset>"), texts[i]);
    EXPECT_EQ(c.GetStringSlice("relay.relays", {}), std::vector<std::string>{texts[i]});
    auto rules = c.Get("firewall.inbound");
    ASSERT_TRUE(rules && rules->IsList());
    // An empty code counts as no room, so no rule is expected for it, though the list itself must
    // exist.
    if (!texts[i].empty()) {
      ASSERT_EQ(rules->AsList().size(), 1u);
      EXPECT_EQ(rules->AsList()[0].Find("group")->ScalarText(), "room-" + texts[i]);
    }
  }
}

}  // namespace
}  // namespace tovek::tovekd::mesh
