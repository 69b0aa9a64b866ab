// The one HTTP request this library makes: GET of a provider's JSON document (discovery, key set).
// libcurl, one easy handle per call, any thread. The answer is bounded in size and time because it
// comes from a server that may be hostile or broken; cancelling the context aborts the transfer.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "common/context.h"
#include "common/error.h"

namespace tovek::oidc {

struct Fetched {
  long status = 0;
  std::string statusLine;  // code and reason phrase, "404 Not Found"
  std::string body;
};

inline constexpr size_t kMaxDocumentBytes = 1 << 20;
inline constexpr std::chrono::seconds kFetchTimeout{15};

// GET `url` accepting JSON; redirects are followed (http and https only). A transport failure,
// a time limit, a body over kMaxDocumentBytes or a cancelled context reads `GET "<url>": <reason>`.
// Any HTTP status is a successful answer.
Result<Fetched> GetJSON(const Context& ctx, const std::string& url);

}  // namespace tovek::oidc
