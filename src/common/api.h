// JSON records of the coordination server API, shared by the service (which also keeps
// `ClientConfig`, `EnrollResponse` and the OAuth token in its state file) and the desktop app.
//
// Each record has `ToJSON` (keys in the order the wire and the state file use, omission rules
// applied) and `FromJSON` (unknown keys ignored, missing keys and null leave a field empty, a
// value of the wrong type is an error). `Marshal` and `Parse` turn JSON values into text and
// back; `JsonReader` is the field decoder the records (and the control-socket records) share.
// Plain values; thread-safe as any value.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/rfc3339.h"

namespace tovek {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact JSON as the programs send it: no blanks, '<', '>', '&', U+2028 and U+2029 inside
// strings written as \u escapes, invalid UTF-8 replaced by U+FFFD. Never fails.
std::string MarshalJSON(const OrderedJson& v);
// The same with one key per line and two spaces per level (the state file's layout).
std::string MarshalJSONIndent(const OrderedJson& v);
// Decodes the first JSON value of `text`; whatever follows it is not examined. Empty or
// malformed text is an error.
Result<Json> ParseJSON(std::string_view text);

// Decodes the fields of one JSON object, keeping the first error. A null value (or a null
// object) leaves the field as it was; a value of the wrong type is an error.
class JsonReader {
 public:
  // `record` names the record in error messages.
  JsonReader(const Json& j, std::string_view record);

  void Str(std::string_view key, std::string& out);
  void Int(std::string_view key, int64_t& out);
  void Int(std::string_view key, int& out);
  void UInt(std::string_view key, uint64_t& out);
  void Bool(std::string_view key, bool& out);
  void Time(std::string_view key, tovek::Time& out);
  void StrList(std::string_view key, std::vector<std::string>& out);

  // Nested records, decoded with their FromJSON overload.
  template <class T>
  void Obj(std::string_view key, T& out) {
    if (const Json* v = field(key)) keep(FromJSON(*v, out));
  }
  template <class T>
  void Opt(std::string_view key, std::optional<T>& out) {
    if (const Json* v = field(key)) {
      T t = out.value_or(T{});
      if (Error e = FromJSON(*v, t)) {
        keep(e);
      } else {
        out = std::move(t);
      }
    }
  }
  template <class T>
  void List(std::string_view key, std::vector<T>& out) {
    const Json* v = field(key);
    if (!v) return;
    if (!v->is_array()) return typeError(key, *v, "array");
    std::vector<T> items;
    for (const Json& item : *v) {
      T t{};
      if (Error e = FromJSON(item, t)) return keep(e);
      items.push_back(std::move(t));
    }
    out = std::move(items);
  }

  // Nil when every field decoded.
  Error Err() const { return err_; }

 private:
  // The non-null value of `key`, or nullptr when missing, null or after an earlier error.
  const Json* field(std::string_view key) const;
  void typeError(std::string_view key, const Json& v, std::string_view want);
  void keep(const Error& e) {
    if (!err_) err_ = e;
  }

  const Json* obj_ = nullptr;
  std::string record_;
  Error err_;
};

// Decodes `text` (first JSON value, see ParseJSON) into a record with its FromJSON overload.
template <class T>
Error UnmarshalJSON(std::string_view text, T& out) {
  auto j = ParseJSON(text);
  if (!j) return j.error();
  return FromJSON(*j, out);
}

namespace api {

// Identity-provider settings for sign-in, as GET /v1/config answers them.
struct ClientConfig {
  std::string Issuer;
  std::string ClientID;
  std::vector<std::string> Scopes;
  int RedirectPort = 0;  // 0: any free loopback port
  friend bool operator==(const ClientConfig&, const ClientConfig&) = default;
};

struct CreateRoomRequest {
  std::string Name;
  friend bool operator==(const CreateRoomRequest&, const CreateRoomRequest&) = default;
};

struct RoomInfo {
  std::string Code;  // XXXX-XXXX
  std::string Name;
  friend bool operator==(const RoomInfo&, const RoomInfo&) = default;
};

// The error body of the coordination server and of the control socket.
struct ErrorBody {
  std::string Error;
  friend bool operator==(const ErrorBody&, const ErrorBody&) = default;
};

struct EnrollRequest {
  std::string DeviceID;
  std::string DeviceName;
  std::string PublicKey;  // PEM
  std::string Room;       // empty: no room
  friend bool operator==(const EnrollRequest&, const EnrollRequest&) = default;
};

struct Lighthouse {
  std::string OverlayIP;
  std::vector<std::string> Endpoints;  // host:port
  friend bool operator==(const Lighthouse&, const Lighthouse&) = default;
};

struct EnrollResponse {
  std::string Name;
  std::string User;
  std::string DeviceName;
  std::string Certificate;  // PEM
  std::string CA;           // PEM
  std::string Network;      // CIDR
  std::string OverlayIP;
  std::vector<Lighthouse> Lighthouses;
  std::vector<std::string> Relays;
  std::optional<RoomInfo> Room;
  tovek::Time IssuedAt;
  tovek::Time ExpiresAt;
  friend bool operator==(const EnrollResponse&, const EnrollResponse&) = default;
};

struct Peer {
  std::string Name;
  std::string User;
  std::string OverlayIP;
  friend bool operator==(const Peer&, const Peer&) = default;
};

struct PeersResponse {
  std::optional<RoomInfo> Room;
  std::vector<Peer> Peers;
  friend bool operator==(const PeersResponse&, const PeersResponse&) = default;
};

// The OAuth 2.0 token as the state file keeps it.
struct OAuthToken {
  std::string AccessToken;
  std::string TokenType;  // "Bearer" after a login
  std::string RefreshToken;
  tovek::Time Expiry;     // zero when unknown
  int64_t ExpiresIn = 0;  // seconds, as last reported by the token endpoint
  friend bool operator==(const OAuthToken&, const OAuthToken&) = default;
};

OrderedJson ToJSON(const ClientConfig& v);
OrderedJson ToJSON(const CreateRoomRequest& v);
OrderedJson ToJSON(const RoomInfo& v);
OrderedJson ToJSON(const ErrorBody& v);
OrderedJson ToJSON(const EnrollRequest& v);
OrderedJson ToJSON(const Lighthouse& v);
OrderedJson ToJSON(const EnrollResponse& v);
OrderedJson ToJSON(const Peer& v);
OrderedJson ToJSON(const PeersResponse& v);
OrderedJson ToJSON(const OAuthToken& v);

Error FromJSON(const Json& j, ClientConfig& out);
Error FromJSON(const Json& j, CreateRoomRequest& out);
Error FromJSON(const Json& j, RoomInfo& out);
Error FromJSON(const Json& j, ErrorBody& out);
Error FromJSON(const Json& j, EnrollRequest& out);
Error FromJSON(const Json& j, Lighthouse& out);
Error FromJSON(const Json& j, EnrollResponse& out);
Error FromJSON(const Json& j, Peer& out);
Error FromJSON(const Json& j, PeersResponse& out);
Error FromJSON(const Json& j, OAuthToken& out);

}  // namespace api

}  // namespace tovek
