/*
 * Maps each API request to a response, independent of sockets. `Handle` picks the route; the
 * database routes authenticate the caller, check the input, call the store and turn its result
 * into JSON. Errors from those calls go through `fail`, which decides the status and what the
 * client may read. Values that are the same for every response are built once in the constructor
 * and only read afterwards, because I/O threads and workers use one `Service` together.
 * `NeedsWorker` must be asked first, since it decides whether the caller has to supply a store.
 */
#include "coord/service.h"

#include "common/room_code.h"
#include "coord/validate.h"
#include "velmor/util/netip.h"

namespace tovek::coord {
namespace {

using velmor::Addr;
using velmor::Prefix;

// Bounds the draws in `createRoom`, so that repeated collisions end in an error instead of an
// endless loop.
constexpr int kRoomCodeAttempts = 16;

ApiResponse jsonResponse(int status, const OrderedJson& j) { return ApiResponse{status, MarshalJSON(j), {}}; }

// A 400 for input that does not decode or validate.
ApiResponse badRequest(std::string_view msg) { return ErrorResponse(400, msg); }

// Fills `out` from a JSON object. Arrays and bare values are refused before the field decoder sees
// them.
template <class T>
Error decodeBody(const std::string& body, T& out) {
  auto j = ParseJSON(body);
  if (!j) return Error::New("request body is not JSON");
  if (!j->is_object()) return Error::New("request body must be a JSON object");
  return api::FromJSON(*j, out);
}

Time unixTime(velmor::cert::Time t) { return Time::FromUnix(t.time_since_epoch().count(), 0, 0); }

}  // namespace

ApiResponse ErrorResponse(int status, std::string_view msg) {
  return jsonResponse(status, api::ToJSON(api::ErrorBody{std::string(msg)}));
}

Result<store::AddressPlan> Service::Plan(const Config& cfg) {
  auto net = Prefix::Parse(cfg.network);
  if (!net) return net.error();
  Prefix m = net->Masked();
  uint32_t base = m.addr().V4Uint32();
  uint32_t size = m.bits() == 0 ? 0 : (uint32_t{1} << (32 - m.bits()));
  store::AddressPlan p;
  p.network = m.String();
  p.first = base + 1;         // not the network address
  p.last = base + size - 2;   // not the broadcast address
  // Advertised lighthouses and relays lie outside the pool even if their addresses fall in the
  // range. The set absorbs a node listed as both.
  for (const auto& lh : AdvertisedLighthouses(cfg)) p.reserved.insert(Addr::MustParse(lh.OverlayIP).V4Uint32());
  for (const auto& r : AdvertisedRelays(cfg)) p.reserved.insert(Addr::MustParse(r).V4Uint32());
  return p;
}

Service::Service(const Config& cfg, const CA& ca, Authenticator& auth, Logger log)
    : cfg_(cfg), ca_(ca), auth_(auth), log_(std::move(log)) {
  network_ = Prefix::MustParse(cfg.network).Masked().String();
  // The public client settings are serialized once, so `/v1/config` costs no more than a copy of
  // this string.
  configBody_ = MarshalJSON(api::ToJSON(cfg.oidc));
  lighthouses_ = AdvertisedLighthouses(cfg);
  relays_ = AdvertisedRelays(cfg);
}

// Must list the same database routes as `Handle`. A route missing here would run on the I/O thread
// with a null store and be answered with 404. The query is cut off first, so
// "/v1/peers?device_id=..." matches "/v1/peers".
bool Service::NeedsWorker(const ApiRequest& req) const {
  std::string_view path = std::string_view(req.target).substr(0, req.target.find('?'));
  return path == "/v1/enroll" || path == "/v1/rooms" || path == "/v1/peers" || path.starts_with("/v1/rooms/");
}

// `st` may be null for requests that `NeedsWorker` declines. Path and query are views into `req`,
// which must outlive the call.
ApiResponse Service::Handle(const Context& ctx, store::Store* st, const ApiRequest& req) {
  std::string_view target = req.target;
  size_t q = target.find('?');
  std::string_view path = target.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view() : target.substr(q + 1);
  // Gives nothing when the method matches, otherwise a finished 405 whose Allow header names the
  // accepted method.
  auto only = [&](std::string_view method) -> std::optional<ApiResponse> {
    if (req.method == method) return std::nullopt;
    ApiResponse r = ErrorResponse(405, "method not allowed");
    r.headers.emplace_back("Allow", std::string(method));
    return r;
  };
  if (path == "/v1/config") {
    if (auto r = only("GET")) return *r;
    return ApiResponse{200, configBody_, {}};
  }
  // From here on the store is present and the path is one of the database routes.
  if (!st || !NeedsWorker(req)) return ErrorResponse(404, "not found");
  if (path == "/v1/enroll") {
    if (auto r = only("POST")) return *r;
    return enroll(ctx, *st, req);
  }
  if (path == "/v1/rooms") {
    if (auto r = only("POST")) return *r;
    return createRoom(ctx, *st, req);
  }
  if (path == "/v1/peers") {
    if (auto r = only("GET")) return *r;
    return peers(ctx, *st, req, query);
  }
  // What remains starts with "/v1/rooms/"; the rest of the path is the code, which `closeRoom`
  // checks.
  if (auto r = only("DELETE")) return *r;
  return closeRoom(ctx, *st, req, path.substr(std::string_view("/v1/rooms/").size()));
}

// Known errors get a fixed status and, except for 401, fixed text. Anything unknown is logged with
// `op` and its cause, while the client sees just "internal error", so internal details stay in the
// log.
ApiResponse Service::fail(const Error& e, std::string_view op) {
  if (e.Is(ErrUnauthorized())) {
    ApiResponse r = ErrorResponse(401, e.Message());
    r.headers.emplace_back("WWW-Authenticate", "Bearer");
    return r;
  }
  if (e.Is(ErrProviderUnavailable())) return ErrorResponse(503, "identity provider unavailable, try again later");
  if (e.Is(store::ErrRoomNotFound())) return ErrorResponse(404, "room not found or closed");
  if (e.Is(store::ErrUnknownDevice())) return ErrorResponse(404, "unknown device");
  if (e.Is(store::ErrNotOwner())) return ErrorResponse(403, "belongs to another user");
  if (e.Is(store::ErrPoolExhausted())) {
    log_.Error("address pool exhausted", {{"network", network_}});
    return ErrorResponse(503, "no overlay address left");
  }
  if (e.Is(store::ErrRetry())) return ErrorResponse(503, "server busy, try again");
  log_.Error("request failed", {{"op", op}, {"err", e}});
  return ErrorResponse(500, "internal error");
}

// Authentication comes before the body is decoded, and all input is checked before the store is
// called, so a rejected request changes nothing in the database.
ApiResponse Service::enroll(const Context& ctx, store::Store& st, const ApiRequest& req) {
  auto user = auth_.Authenticate(ctx, req.authorization);
  if (!user) return fail(user.error(), "enroll");
  api::EnrollRequest in;
  if (Error e = decodeBody(req.body, in)) return badRequest(e.Message());
  auto id = CanonicalDeviceID(in.DeviceID);
  if (!id) return badRequest("device_id must be 32 hexadecimal digits");
  auto key = ParseDevicePublicKey(in.PublicKey);
  if (!key) return badRequest(key.error().Message());
  auto name = CleanName(in.DeviceName, kMaxNameCodePoints, false);
  if (!name) return badRequest("device_name: " + name.error().Message());
  // A device without a display name or host name still needs a certificate name.
  std::string deviceName = name->empty() ? "device-" + id->substr(0, 8) : *name;
  std::string room;
  // An empty room means none was asked for; text that does not normalize to a code is an error,
  // not treated as absent.
  if (!in.Room.empty()) {
    room = NormalizeRoomCode(in.Room);
    if (room.empty()) return badRequest("room is not a room code");
  }

  // One instant serves both the database record and the certificate, so the two agree.
  auto now = std::chrono::system_clock::now();
  auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(cfg_.certLifetime);
  store::EnrollInput ei{*id, user->ref, user->name, deviceName, std::string(in.PublicKey), room,
                        std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count()};
  DeviceCert issued;
  // The store picks the address and calls back for the certificate, which must contain that
  // address and the room's group. A signing error is returned through the store, so enrollment
  // reports it like any other failure.
  auto out = st.Enroll(ei, [&](uint32_t address, const std::optional<store::RoomRow>& r) -> Result<store::Issued> {
    std::vector<std::string> groups;
    if (r) groups.push_back(RoomGroup(r->code));
    auto c = ca_.Sign(deviceName, Addr::FromV4Uint32(address), groups, *key, now, lifetime);
    if (!c) return c.error();
    // Kept outside the callback for the response's times; if the callback runs again, the later
    // certificate replaces this one.
    issued = *c;
    return store::Issued{c->notBefore.time_since_epoch().count(), c->notAfter.time_since_epoch().count(), c->pem};
  });
  if (!out) return fail(out.error(), "enroll");
  api::EnrollResponse resp;
  resp.Name = deviceName;
  resp.User = user->name;
  resp.DeviceName = deviceName;
  resp.Certificate = out->issued.certificate;
  resp.CA = ca_.BundlePEM();
  resp.Network = network_;
  resp.OverlayIP = Addr::FromV4Uint32(out->address).String();
  resp.Lighthouses = lighthouses_;
  resp.Relays = relays_;
  if (out->room) resp.Room = api::RoomInfo{out->room->code, out->room->name};
  resp.IssuedAt = unixTime(issued.notBefore);
  resp.ExpiresAt = unixTime(issued.notAfter);
  log_.Info("enrolled", {{"device_id", *id}, {"name", deviceName}, {"user", user->name},
                         {"overlay_ip", resp.OverlayIP}, {"room", room}});
  return jsonResponse(200, api::ToJSON(resp));
}

ApiResponse Service::createRoom(const Context& ctx, store::Store& st, const ApiRequest& req) {
  auto user = auth_.Authenticate(ctx, req.authorization);
  if (!user) return fail(user.error(), "create room");
  api::CreateRoomRequest in;
  if (Error e = decodeBody(req.body, in)) return badRequest(e.Message());
  auto name = CleanName(in.Name, kMaxNameCodePoints, true);
  if (!name) return badRequest("name: " + name.error().Message());
  // The code is filled in by the loop below; a blank name gets a generated one.
  store::RoomRow room{"", name->empty() ? FriendlyRoomName() : *name};
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (int attempt = 0; attempt < kRoomCodeAttempts; ++attempt) {
    room.code = NewRoomCode();
    auto made = st.CreateRoom(room, user->ref, now);
    if (!made) return fail(made.error(), "create room");
    // False means the code is already taken, so another is drawn. An error ends the loop at once.
    if (*made) {
      log_.Info("room created", {{"room", room.code}, {"user", user->name}});
      return jsonResponse(201, api::ToJSON(api::RoomInfo{room.code, room.name}));
    }
  }
  // Not one of the errors `fail` knows, so it is logged and answered with 500.
  return fail(Error::New("no free room code after repeated draws"), "create room");
}

ApiResponse Service::closeRoom(const Context& ctx, store::Store& st, const ApiRequest& req, std::string_view code) {
  auto user = auth_.Authenticate(ctx, req.authorization);
  if (!user) return fail(user.error(), "close room");
  std::string canonical = NormalizeRoomCode(code);
  // The path must hold the code exactly in its normalized form, whereas `enroll` accepts any
  // spelling that normalizes.
  if (canonical.empty() || canonical != code) return badRequest("not a room code");
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The user's reference goes along so that the store can refuse someone else's room, which
  // becomes a 403.
  if (Error e = st.CloseRoom(canonical, user->ref, now)) return fail(e, "close room");
  log_.Info("room closed", {{"room", canonical}, {"user", user->name}});
  return ApiResponse{204, "", {}};
}

ApiResponse Service::peers(const Context& ctx, store::Store& st, const ApiRequest& req, std::string_view query) {
  auto user = auth_.Authenticate(ctx, req.authorization);
  if (!user) return fail(user.error(), "peers");
  auto raw = QueryParam(query, "device_id");
  // A missing parameter and a malformed one both end as no id and get the same 400.
  auto id = raw ? CanonicalDeviceID(*raw) : std::nullopt;
  if (!id) return badRequest("device_id must be 32 hexadecimal digits");
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The caller's reference is passed with the device id, so knowing another user's id is not
  // enough by itself; `fail` maps an ownership error to 403.
  auto out = st.Peers(*id, user->ref, now);
  if (!out) return fail(out.error(), "peers");
  api::PeersResponse resp;
  if (out->room) resp.Room = api::RoomInfo{out->room->code, out->room->name};
  resp.Peers.reserve(out->peers.size());
  for (const auto& p : out->peers) {
    resp.Peers.push_back(api::Peer{p.deviceName, p.userName, Addr::FromV4Uint32(p.address).String()});
  }
  return jsonResponse(200, api::ToJSON(resp));
}

}  // namespace tovek::coord
