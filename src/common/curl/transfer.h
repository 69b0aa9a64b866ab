// Ties a Context to one blocking libcurl transfer: the one way every HTTP client of the programs
// runs a request, so that cancelling the caller's context aborts the transfer at once instead of
// at curl's next progress tick.
//
// `Perform` drives a configured easy handle through a private multi handle on the caller's
// thread. The context's cancel callback only wakes the multi handle's wait; the handle is released
// (waiting for a callback in flight) before the multi handle goes, so nothing the callback touches
// can be freed under it. Any thread may call it, each call with its own easy handle.
#pragma once

#include <curl/curl.h>

#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace tovek::curl {

// libcurl's process-wide initialisation, done once on first use (thread-safe). Nil on success;
// the same error on every call when libcurl could not initialise.
Error GlobalInit();

// Runs `easy` until the transfer ends, `ctx` is done or the multi interface fails. Returns the
// easy handle's result (CURLE_OK, or the transport failure for the caller to word); an error when
// the transfer did not end: the context's own error (`Is(Canceled())` / `Is(DeadlineExceeded())`
// hold) or the multi interface's failure text. `easy` is detached again before returning.
Result<CURLcode> Perform(const Context& ctx, CURL* easy);

// The reason phrase of a status line "HTTP/1.1 404 Not Found\r\n" ("Not Found"); empty for a
// line that is no status line or has no reason (HTTP/2).
std::string_view ReasonPhrase(std::string_view headerLine);

}  // namespace tovek::curl
