// The coordination API without the transport: one parsed request in, one status and JSON body
// out. Runs on a worker thread with that worker's own `Store`.
//
// Routes:
//   GET    /v1/config                  the identity provider's client settings (no sign-in)
//   POST   /v1/enroll                  EnrollRequest -> EnrollResponse
//   POST   /v1/rooms                   CreateRoomRequest -> RoomInfo (201)
//   DELETE /v1/rooms/XXXX-XXXX         closes the room; only its creator may (204)
//   GET    /v1/peers?device_id=ID      PeersResponse, for the device's own user only
// Errors answer with an `Error` body: 400 malformed input (nothing changed), 401 token not
// accepted, 403 another user's device or room, 404 unknown or closed room / unknown device,
// 405 wrong method, 503 provider or database unavailable, 500 anything else (details logged).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/logger.h"
#include "coord/auth.h"
#include "coord/ca.h"
#include "coord/config.h"
#include "coord/store/store.h"

namespace tovek::coord {

struct ApiRequest {
  std::string method;
  std::string target;  // path and query
  std::string authorization;
  std::string body;
};

struct ApiResponse {
  int status = 200;
  std::string body;  // JSON, empty for 204
  std::vector<std::pair<std::string, std::string>> headers;
};

class Service {
 public:
  Service(const Config& cfg, const CA& ca, Authenticator& auth, Logger log);

  // Whether the request needs a worker (database or provider); GET /v1/config and unknown
  // routes are answered on the I/O thread.
  bool NeedsWorker(const ApiRequest& req) const;
  ApiResponse Handle(const Context& ctx, store::Store* st, const ApiRequest& req);

  // The store's view of the network (first/last address, reserved lighthouse and relay addresses).
  static Result<store::AddressPlan> Plan(const Config& cfg);

 private:
  ApiResponse enroll(const Context& ctx, store::Store& st, const ApiRequest& req);
  ApiResponse createRoom(const Context& ctx, store::Store& st, const ApiRequest& req);
  ApiResponse closeRoom(const Context& ctx, store::Store& st, const ApiRequest& req, std::string_view code);
  ApiResponse peers(const Context& ctx, store::Store& st, const ApiRequest& req, std::string_view query);
  ApiResponse fail(const Error& e, std::string_view op);

  const Config& cfg_;
  const CA& ca_;
  Authenticator& auth_;
  const Logger log_;
  std::string network_;     // masked CIDR
  std::string configBody_;  // GET /v1/config, fixed
  std::vector<api::Lighthouse> lighthouses_;  // named in every enrollment
  std::vector<std::string> relays_;
};

// An `Error` body answer.
ApiResponse ErrorResponse(int status, std::string_view msg);

}  // namespace tovek::coord
