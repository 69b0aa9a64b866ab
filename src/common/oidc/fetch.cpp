// The transfer runs through the shared Context-bound driver, so cancelling the context aborts it
// at once.
#include "common/oidc/fetch.h"

#include <curl/curl.h>

#include <memory>

#include "common/curl/transfer.h"
#include "common/http_status.h"

namespace tovek::oidc {
namespace {

// State shared between GetJSON and the write callback; the flag records why the callback stopped
// the transfer.
struct sink {
  std::string body;
  bool tooLarge = false;
};

// libcurl may deliver one body in many pieces, so the limit is tested against the running total
// before appending. With 1,048,000 bytes held, a piece of 576 still fits and one of 577 ends the
// transfer.
size_t appendBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<sink*>(user);
  if (s->body.size() + size * n > kMaxDocumentBytes) {
    s->tooLarge = true;
    return 0;  // makes libcurl fail the transfer
  }
  s->body.append(data, size * n);
  return size * n;
}

}  // namespace

Result<Fetched> GetJSON(const Context& ctx, const std::string& url) {
  auto fail = [&](std::string_view reason) { return Errorf("GET {}: {}", Quote(url), reason); };
  if (ctx.Done()) return fail(ctx.Err().Message());
  if (Error err = curl::GlobalInit()) return fail(err.Message());

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return fail("cannot create HTTP transfer");
  // libcurl keeps only the pointer to this list, so the list has to stay alive until the transfer
  // is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Accept: application/json"), curl_slist_free_all);
  char errbuf[CURL_ERROR_SIZE] = {0};
  sink out;
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &out);
  // Keeps libcurl from using signals for its timeouts, since signals act on the whole process and
  // other threads may be running.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::milliseconds(kFetchTimeout).count()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  // Two layers of failure: an error here comes from the driver, while a libcurl failure arrives as
  // the CURLcode inside a successful result.
  auto performed = curl::Perform(ctx, e);
  if (!performed) return fail(performed.error().Message());
  CURLcode rc = *performed;
  // Tested before rc, because the aborted write also sets rc and would otherwise be reported as a
  // plain write error.
  if (out.tooLarge) return fail(fmt::format("document larger than {} bytes", kMaxDocumentBytes));
  if (rc != CURLE_OK) {
    std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (rc == CURLE_OPERATION_TIMEDOUT) reason = "time limit exceeded (" + reason + ")";
    return fail(reason);
  }
  Fetched f;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &f.status);
  std::string_view phrase = HttpReasonPhrase(f.status);
  // A code without a known phrase repeats itself, as in "599 status code 599", so the line is
  // never a bare number.
  f.statusLine = phrase.empty() ? fmt::format("{} status code {}", f.status, f.status)
                                : fmt::format("{} {}", f.status, phrase);
  f.body = std::move(out.body);
  return f;
}

}  // namespace tovek::oidc
