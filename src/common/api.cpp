/*
 * Turns API records into JSON text and back. On the way out, a ToJSON overload builds an ordered
 * object and MarshalJSON or MarshalJSONIndent prints it. On the way in, ParseJSON yields a Json
 * value and a FromJSON overload reads it field by field through a JsonReader. The reader holds the
 * error state for one record: after a failure the later field lookups find nothing, so a FromJSON
 * can list its reads without checks and ask for Err() once at the end.
 */
#include "common/api.h"

#include "common/json_escape.h"

#include <limits>
#include <sstream>

namespace tovek {

namespace {

// Gives the word used for a value in type errors. The three number kinds share one word because
// the sender of the JSON can't tell them apart; null and binary fall to "value".
std::string_view kindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

// nlohmann prefixes its messages with "[json.exception.parse_error.101] "; the rest reads well.
std::string jsonMessage(const std::exception& e) {
  std::string_view m = e.what();
  if (!m.empty() && m.front() == '[') {
    auto close = m.find("] ");
    if (close != std::string_view::npos) m.remove_prefix(close + 2);
  }
  return "json: " + std::string(m);
}

OrderedJson strList(const std::vector<std::string>& v) {
  // Starting from an explicit array makes an empty list print as [], where a default-constructed
  // value would print as null.
  OrderedJson a = OrderedJson::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

// The qualified call to api::ToJSON is looked up here, not by argument type later, so an overload
// for T has to be declared in the header before this template; a definition further down is not
// enough.
template <class T>
OrderedJson list(const std::vector<T>& v) {
  OrderedJson a = OrderedJson::array();
  for (const auto& x : v) a.push_back(api::ToJSON(x));
  return a;
}

}  // namespace

// The replace handler swaps invalid UTF-8 for U+FFFD; the default handler would throw from dump.
// Escaping runs on the finished text, so it covers keys and values alike.
std::string MarshalJSON(const OrderedJson& v) {
  return EscapeJSONForHTML(v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

std::string MarshalJSONIndent(const OrderedJson& v) {
  return EscapeJSONForHTML(v.dump(2, ' ', false, OrderedJson::error_handler_t::replace));
}

// Text after the first value is not rejected: `{"a":1} x` yields the object. Empty or truncated
// input throws inside the library, and the catch turns that into an Error.
Result<Json> ParseJSON(std::string_view text) {
  try {
    std::istringstream in{std::string(text)};
    Json j;
    in >> j;  // stream extraction stops after the first value
    return j;
  } catch (const std::exception& e) {
    return Error::New(jsonMessage(e));
  }
}

// Keeps a pointer to j, so j must outlive the reader. A null document is no error: obj_ stays
// unset and the fields read as absent, leaving the outputs as they were.
JsonReader::JsonReader(const Json& j, std::string_view record) : record_(record) {
  if (j.is_object()) {
    obj_ = &j;
  } else if (!j.is_null()) {
    err_ = Errorf("json: cannot unmarshal {} into {}", kindName(j), record_);
  }
}

// Absent, null and already failed look the same to the callers: they get nullptr and leave their
// output untouched. Defaults set in the record before reading therefore survive, and a required
// field has to be checked by whoever uses the record.
const Json* JsonReader::field(std::string_view key) const {
  if (!obj_ || err_) return nullptr;
  auto it = obj_->find(key);
  if (it == obj_->end() || it->is_null()) return nullptr;
  return &*it;
}

void JsonReader::typeError(std::string_view key, const Json& v, std::string_view want) {
  keep(Errorf("json: cannot unmarshal {} into {}.{} of type {}", kindName(v), record_, key, want));
}

void JsonReader::Str(std::string_view key, std::string& out) {
  const Json* v = field(key);
  if (!v) return;
  if (!v->is_string()) return typeError(key, *v, "string");
  out = v->get_ref<const std::string&>();
}

void JsonReader::Int(std::string_view key, int64_t& out) {
  const Json* v = field(key);
  if (!v) return;
  // The parser stores non-negative integers as unsigned, so the range check comes first:
  // 9223372036854775808 would turn negative in the cast. Floats are refused further down, even
  // whole ones such as 5.0.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return typeError(key, *v, "int64");
    out = static_cast<int64_t>(u);
    return;
  }
  if (!v->is_number_integer()) return typeError(key, *v, "int64");
  out = v->get<int64_t>();
}

void JsonReader::Int(std::string_view key, int& out) {
  const Json* v = field(key);
  if (!v) return;
  // is_number_integer is true for signed and unsigned values alike, so this refuses only
  // non-integers; the two branches below check the range in the value's own type. 3000000000 fails
  // here but fits the int64_t overload.
  if (!v->is_number_integer()) return typeError(key, *v, "int");
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int>::max())) return typeError(key, *v, "int");
    out = static_cast<int>(u);
    return;
  }
  auto i = v->get<int64_t>();
  if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max()) return typeError(key, *v, "int");
  out = static_cast<int>(i);
}

void JsonReader::UInt(std::string_view key, uint64_t& out) {
  const Json* v = field(key);
  if (!v) return;
  if (v->is_number_unsigned()) {
    out = v->get<uint64_t>();
    return;
  }
  // Covers a signed value that is not negative, such as one built in code from an int. -1 falls
  // through to the type error instead of wrapping to a huge number.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v->get<int64_t>());
    return;
  }
  typeError(key, *v, "uint64");
}

void JsonReader::Bool(std::string_view key, bool& out) {
  const Json* v = field(key);
  if (!v) return;
  if (!v->is_boolean()) return typeError(key, *v, "bool");
  out = v->get<bool>();
}

void JsonReader::Time(std::string_view key, tovek::Time& out) {
  const Json* v = field(key);
  if (!v) return;
  if (!v->is_string()) return typeError(key, *v, "time");
  auto t = ParseRFC3339(v->get_ref<const std::string&>());
  // A string that is not a valid time keeps the parser's own error, without the record and key
  // that typeError would add.
  if (!t) return keep(t.error());
  out = *t;
}

void JsonReader::StrList(std::string_view key, std::vector<std::string>& out) {
  const Json* v = field(key);
  if (!v) return;
  if (!v->is_array()) return typeError(key, *v, "array");
  // Collected aside so that a bad element leaves out unchanged. On success the old contents are
  // replaced, not appended to, and an empty array clears them.
  std::vector<std::string> items;
  for (const Json& item : *v) {
    if (item.is_null()) {
      // A null element becomes an empty string and keeps its place: ["a", null] gives two items.
      items.emplace_back();
      continue;
    }
    // The error names the element's kind but the list's key: a 5 in scopes reads "cannot unmarshal
    // number into ClientConfig.scopes of type string".
    if (!item.is_string()) return typeError(key, item, "string");
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
}

namespace api {

// Keys print in the order they are assigned, since OrderedJson keeps insertion order. A port of 0
// counts as unset and is left out; reading that back into a fresh record leaves the field at its
// initial value.
OrderedJson ToJSON(const ClientConfig& v) {
  OrderedJson j = OrderedJson::object();
  j["issuer"] = v.Issuer;
  j["client_id"] = v.ClientID;
  j["scopes"] = strList(v.Scopes);
  if (v.RedirectPort != 0) j["redirect_port"] = v.RedirectPort;
  return j;
}

OrderedJson ToJSON(const CreateRoomRequest& v) {
  OrderedJson j = OrderedJson::object();
  j["name"] = v.Name;
  return j;
}

OrderedJson ToJSON(const RoomInfo& v) {
  OrderedJson j = OrderedJson::object();
  j["code"] = v.Code;
  j["name"] = v.Name;
  return j;
}

OrderedJson ToJSON(const ErrorBody& v) {
  OrderedJson j = OrderedJson::object();
  j["error"] = v.Error;
  return j;
}

OrderedJson ToJSON(const EnrollRequest& v) {
  OrderedJson j = OrderedJson::object();
  j["device_id"] = v.DeviceID;
  j["device_name"] = v.DeviceName;
  j["public_key"] = v.PublicKey;
  if (!v.Room.empty()) j["room"] = v.Room;
  return j;
}

OrderedJson ToJSON(const Lighthouse& v) {
  OrderedJson j = OrderedJson::object();
  j["overlay_ip"] = v.OverlayIP;
  j["endpoints"] = strList(v.Endpoints);
  return j;
}

OrderedJson ToJSON(const EnrollResponse& v) {
  OrderedJson j = OrderedJson::object();
  j["name"] = v.Name;
  j["user"] = v.User;
  j["device_name"] = v.DeviceName;
  j["certificate"] = v.Certificate;
  j["ca"] = v.CA;
  j["network"] = v.Network;
  j["overlay_ip"] = v.OverlayIP;
  j["lighthouses"] = list(v.Lighthouses);
  j["relays"] = strList(v.Relays);
  // The key is left out when there is no room, rather than written as null. Both times are written
  // whatever their value.
  if (v.Room) j["room"] = ToJSON(*v.Room);
  j["issued_at"] = FormatRFC3339(v.IssuedAt);
  j["expires_at"] = FormatRFC3339(v.ExpiresAt);
  return j;
}

OrderedJson ToJSON(const Peer& v) {
  OrderedJson j = OrderedJson::object();
  j["name"] = v.Name;
  j["user"] = v.User;
  j["overlay_ip"] = v.OverlayIP;
  return j;
}

OrderedJson ToJSON(const PeersResponse& v) {
  OrderedJson j = OrderedJson::object();
  if (v.Room) j["room"] = ToJSON(*v.Room);
  j["peers"] = list(v.Peers);
  return j;
}

// Only access_token and expiry are written unconditionally; an empty string or a zero expires_in
// drops its key.
OrderedJson ToJSON(const OAuthToken& v) {
  OrderedJson j = OrderedJson::object();
  j["access_token"] = v.AccessToken;
  if (!v.TokenType.empty()) j["token_type"] = v.TokenType;
  if (!v.RefreshToken.empty()) j["refresh_token"] = v.RefreshToken;
  j["expiry"] = FormatRFC3339(v.Expiry);
  if (v.ExpiresIn != 0) j["expires_in"] = v.ExpiresIn;
  return j;
}

// Fields are stored as they are read, so after an error out may be partly filled: a bad client_id
// still leaves the new issuer in place. Use the record only when the returned Error is empty.
Error FromJSON(const Json& j, ClientConfig& out) {
  JsonReader r(j, "ClientConfig");
  r.Str("issuer", out.Issuer);
  r.Str("client_id", out.ClientID);
  r.StrList("scopes", out.Scopes);
  r.Int("redirect_port", out.RedirectPort);
  return r.Err();
}

Error FromJSON(const Json& j, CreateRoomRequest& out) {
  JsonReader r(j, "CreateRoomRequest");
  r.Str("name", out.Name);
  return r.Err();
}

Error FromJSON(const Json& j, RoomInfo& out) {
  JsonReader r(j, "RoomInfo");
  r.Str("code", out.Code);
  r.Str("name", out.Name);
  return r.Err();
}

Error FromJSON(const Json& j, ErrorBody& out) {
  // The name given here only labels error messages, so it can differ from the C++ type.
  JsonReader r(j, "Error");
  r.Str("error", out.Error);
  return r.Err();
}

Error FromJSON(const Json& j, EnrollRequest& out) {
  JsonReader r(j, "EnrollRequest");
  r.Str("device_id", out.DeviceID);
  r.Str("device_name", out.DeviceName);
  r.Str("public_key", out.PublicKey);
  r.Str("room", out.Room);
  return r.Err();
}

Error FromJSON(const Json& j, Lighthouse& out) {
  JsonReader r(j, "Lighthouse");
  r.Str("overlay_ip", out.OverlayIP);
  r.StrList("endpoints", out.Endpoints);
  return r.Err();
}

Error FromJSON(const Json& j, EnrollResponse& out) {
  JsonReader r(j, "EnrollResponse");
  r.Str("name", out.Name);
  r.Str("user", out.User);
  r.Str("device_name", out.DeviceName);
  r.Str("certificate", out.Certificate);
  r.Str("ca", out.CA);
  r.Str("network", out.Network);
  r.Str("overlay_ip", out.OverlayIP);
  r.List("lighthouses", out.Lighthouses);
  r.StrList("relays", out.Relays);
  r.Opt("room", out.Room);
  r.Time("issued_at", out.IssuedAt);
  r.Time("expires_at", out.ExpiresAt);
  return r.Err();
}

Error FromJSON(const Json& j, Peer& out) {
  JsonReader r(j, "Peer");
  r.Str("name", out.Name);
  r.Str("user", out.User);
  r.Str("overlay_ip", out.OverlayIP);
  return r.Err();
}

Error FromJSON(const Json& j, PeersResponse& out) {
  JsonReader r(j, "PeersResponse");
  r.Opt("room", out.Room);
  r.List("peers", out.Peers);
  return r.Err();
}

Error FromJSON(const Json& j, OAuthToken& out) {
  JsonReader r(j, "Token");
  r.Str("access_token", out.AccessToken);
  r.Str("token_type", out.TokenType);
  r.Str("refresh_token", out.RefreshToken);
  r.Time("expiry", out.Expiry);
  r.Int("expires_in", out.ExpiresIn);
  return r.Err();
}

}  // namespace api

}  // namespace tovek
