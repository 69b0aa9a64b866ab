// A small blocking HTTP client for the sign-in flow: GET and form POST on libcurl, bound to a
// Context so that a cancelled sign-in aborts its outstanding request at once.
//
// Each call uses its own easy handle; calls may run on any thread at the same time.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace tovek::auth {

struct HttpResponse {
  long status = 0;
  std::string statusLine;  // code and reason, "404 Not Found"
  std::string body;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> form;  // sent url-encoded when non-empty
  std::vector<std::string> headers;                       // "Name: value"
  std::chrono::milliseconds timeout{0};                   // overall limit; 0 for none
};

// Sends the request. A transport failure (no connection, time limit, cancelled context) is
// returned as `<METHOD> "<url>": <reason>`; any HTTP status is a successful response.
Result<HttpResponse> HttpDo(const Context& ctx, const HttpRequest& req);

// GET `url` accepting JSON, within `timeout` (0: only the context limits it).
Result<HttpResponse> HttpGetJSON(const Context& ctx, const std::string& url,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(0));
// POST an url-encoded form to `url` accepting JSON.
Result<HttpResponse> HttpPostForm(const Context& ctx, const std::string& url,
                                  std::vector<std::pair<std::string, std::string>> form);

// Percent-encodes everything but the unreserved characters of RFC 3986.
std::string PercentEncode(std::string_view s);

}  // namespace tovek::auth
