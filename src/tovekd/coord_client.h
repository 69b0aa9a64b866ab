// Client of the coordination server's HTTPS API, and the HTTP transport the service's other
// outbound calls (identity provider discovery and token refresh) share with it.
//
// A `coordClient` is made per operation (one per roster loop) and is used by one thread at a time.
// The transport is libcurl: every request gets its own easy handle, while connections, DNS answers
// and TLS sessions are shared process-wide so that back-to-back requests to one server reuse a
// connection. Requests honour the caller's `Context`: cancelling it aborts the transfer at once.
//
// Bearer tokens go into request headers only; no error text built here contains one.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/api.h"
#include "common/context.h"
#include "common/duration.h"
#include "common/error.h"

namespace tovek::tovekd {

// ---- transport --------------------------------------------------------------------------------

struct httpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // HTTP Basic credentials (user, password), sent as given; the caller encodes them if the
  // protocol requires it.
  std::optional<std::pair<std::string, std::string>> basicAuth;
};

struct httpResponse {
  int status = 0;
  std::string statusLine;  // code and reason phrase: "404 Not Found"
  std::string body;
};

// The transport's default total time limit for one request.
inline constexpr std::chrono::seconds kHTTPTimeout{20};

// Sends one request and reads the whole answer. Trusted roots are the system's, or the file named
// by SSL_CERT_FILE (else CURL_CA_BUNDLE) and the directory named by SSL_CERT_DIR; proxies come from
// the usual environment variables (never used for loopback hosts). Redirects are not followed.
// A transport failure (no connection, TLS failure, time limit, cancelled context) reads
// `POST "https://host/path": cause`; a cancelled or expired context is kept as the cause, so
// `err.Is(Canceled())` holds.
Result<httpResponse> sendHTTP(const Context& ctx, const httpRequest& req, Duration timeout = kHTTPTimeout);

// Go-style query escaping: unreserved characters stay, blank becomes "+", the rest "%XX".
std::string queryEscape(std::string_view s);

// ---- coordination server ----------------------------------------------------------------------

// The fixed answer to a 401 from the coordination server and to a refused token refresh. Compare
// with `Is`, never by text.
const Error& errSignInRejected();

// A non-success answer of the coordination server: "server: " followed by the server's reason.
class statusError : public ErrorBase {
 public:
  statusError(int status, std::string msg) : status(status), msg(std::move(msg)) {}
  std::string Message() const override { return "server: " + msg; }

  int status;
  std::string msg;
};

// True when `err` is, or wraps at any depth, a statusError with status 404.
bool isNotFound(const Error& err);

// Accepts https URLs, and http only for the hosts localhost and 127.0.0.1. Fails with
// "invalid server URL %q" or "server URL must use https".
Error checkServerURL(std::string_view text);

class coordClient {
 public:
  // `serverURL` may carry a path prefix; trailing slashes are dropped.
  explicit coordClient(std::string_view serverURL);

  // One request to baseURL + path with the bearer token. `request`, when given, is sent as JSON
  // followed by a newline; a 2xx answer is decoded into `answer` when given (a body that is no JSON
  // is an error). 401 yields errSignInRejected(); any other non-2xx a statusError carrying the
  // answer's `Error` text, or the status line when there is none.
  Error doRequest(const Context& ctx, std::string_view method, std::string_view path, std::string_view token,
                  const OrderedJson* request, Json* answer);

  // POST /v1/enroll.
  Result<api::EnrollResponse> enroll(const Context& ctx, std::string_view token, const api::EnrollRequest& req);
  // POST /v1/rooms with {"name": name}.
  Result<api::RoomInfo> createRoom(const Context& ctx, std::string_view token, std::string_view name);
  // GET /v1/peers?device_id=ID.
  Result<api::PeersResponse> peers(const Context& ctx, std::string_view token, std::string_view deviceID);

  const std::string& baseURL() const { return baseURL_; }
  // Total time limit per request; tests shorten it.
  void setTimeout(Duration d) { timeout_ = d; }

 private:
  // doRequest decoding the answer into a record with its FromJSON (unknown keys ignored).
  template <class Ans>
  Result<Ans> call(const Context& ctx, std::string_view method, std::string_view path, std::string_view token,
                   const OrderedJson* request);

  std::string baseURL_;
  Duration timeout_ = kHTTPTimeout;
};

// Builds a client for the server URL given at login.
inline coordClient newCoordClient(std::string_view serverURL) { return coordClient(serverURL); }

}  // namespace tovek::tovekd
